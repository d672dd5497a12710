#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# The include-order check: the tree as it stands passes; a tree with
# includes planted against the order fails and names each of them, and
# only them.
set -euo pipefail
source_dir=$2
check=$source_dir/scripts/check-include-order

"$check" "$source_dir"

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
plant() { mkdir -p "$tree/$(dirname "$1")"; printf '#include "%s"\n' "$2" >>"$tree/$1"; }
plant platform/clock.cpp console/console.h      # platform/ is the bottom
plant serial/serial.cpp control/mainscreen.h    # nothing reads control/ from below
plant store/blocks.cpp console/console.h        # store/ and console/ stand side by side
plant sim/simmodem.cpp download/handshake.h        # sim/ includes none of the program
plant sim/simmodem.cpp port/portio.h               #   but may use the port layer
plant serial/serial.cpp platform/debuglog.h     # the options and debug log are the bottom's
plant screen/window.cpp console/console.h
plant download/download.cpp frontend/frontend.h
plant control/main.cpp sim/simline.h
plant tests/x_test.cpp control/portcheck.h
plant modem/identify.cpp modem/modem.h

if out=$("$check" "$tree" 2>&1); then
    echo "planted upward includes passed the check"
    exit 1
fi
expected='platform/clock.cpp:1: platform/ includes console/console.h
serial/serial.cpp:1: serial/ includes control/mainscreen.h
sim/simmodem.cpp:1: sim/ includes download/handshake.h
store/blocks.cpp:1: store/ includes console/console.h'
listed=$(grep ' includes ' <<<"$out" | sort)
if [ "$listed" != "$expected" ]; then
    printf 'listed:\n%s\nexpected:\n%s\n' "$listed" "$expected"
    exit 1
fi

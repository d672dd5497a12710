#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# The include-order check: the tree as it stands passes; a tree with
# includes planted against the order fails and names each of them, and
# only them.
set -euo pipefail
source_dir=$2
check=$source_dir/tools/check-include-order

"$check" "$source_dir"

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
plant() { mkdir -p "$tree/$(dirname "$1")"; printf '#include "%s"\n' "$2" >>"$tree/$1"; }
plant platform/clock.cpp control/options.h      # platform/ reads no control/ header
plant serial/serial.cpp control/mainscreen.h    # only options.h and debuglog.h are open
plant serial/serial.cpp control/debuglog.h      #   like this one
plant store/blocks.cpp serial/serial.h          # store/ and serial/ stand side by side
plant sim/simmodem.cpp download/handshake.h        # sim/ includes none of the program
plant sim/simmodem.cpp platform/clock.h            #   but may use the platform
plant screen/window.cpp platform/console.h
plant download/download.cpp modem/modem.h
plant control/main.cpp sim/simline.h
plant tests/x_test.cpp control/portcheck.h
plant modem/identify.cpp modem/modem.h

if out=$("$check" "$tree" 2>&1); then
    echo "planted upward includes passed the check"
    exit 1
fi
expected='platform/clock.cpp:1: platform/ includes control/options.h
serial/serial.cpp:1: serial/ includes control/mainscreen.h
sim/simmodem.cpp:1: sim/ includes download/handshake.h
store/blocks.cpp:1: store/ includes serial/serial.h'
listed=$(grep ' includes ' <<<"$out" | sort)
if [ "$listed" != "$expected" ]; then
    printf 'listed:\n%s\nexpected:\n%s\n' "$listed" "$expected"
    exit 1
fi

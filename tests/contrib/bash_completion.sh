#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# The bash completion of the five programs, called as bash calls it: the
# words of the line as bash splits them ("=" and ":" break words), the
# last one being completed.
set -uo pipefail
build_dir=$1 source_dir=$2
# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion || { echo "bash-completion is not installed"; exit 1; }
# shellcheck source=../../contrib/bash-completion/torvane
source "$source_dir/contrib/bash-completion/torvane"
PATH=$build_dir:$build_dir/tools:$PATH
dev=$(mktemp -d)
trap 'rm -rf "$dev"' EXIT
touch "$dev/payload.hex"
failed=0

expect() {   # "expected candidates" words...
    local want=$1
    shift
    COMP_WORDS=("$@") COMP_CWORD=$(($# - 1)) COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE} COMPREPLY=()
    _torvane "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    local got="${COMPREPLY[*]}"
    if [ "$got" != "$want" ]; then
        echo "FAIL: [$*]: got \"$got\", want \"$want\""
        failed=1
    fi
}
# The devices of this machine differ from run to run: a fixed list stands in.
_torvane_devices() { printf '%s\n' /dev/ttyS0 /dev/pts/7 "$dev/x"; }

expect "mono" torvane mo
expect "com1= com2= com3= com4=" torvane co
expect "/dev/ttyS0 /dev/pts/7 $dev/x" torvane com2 =
expect "/dev/pts/7" torvane com2 = /dev/pts
expect "--help --version" torvane --
expect "gettywait=" torvane get
expect "" torvane gettywait =
expect "--firmware --jobs --force --dry-run --log-dir --json --getty-wait --list --help --version" torvane-batch --
expect "" torvane-batch --getty-wait ""
expect "sim:1 sim:2 sim:3" torvane-batch si
expect "1 2 3" torvane-batch sim:
expect "/dev/ttyS0" torvane-batch --dry-run /dev/ttyS
expect "" torvane-batch --jobs ""
expect "0x1300 0x1301" torvane-pack --block 0x13
expect "" torvane-pack --block 0x1301 V
expect "$dev/payload.hex" torvane-pack --block 0x1301 V3.20 "$dev/pay"
expect "--image --out --force --block --list --models --help --version" torvane-pack --block 0x1301 V3 x --
expect "no-cts no-flash no-handshake no-restart noise" torvane-modem --fault no
expect "0x2200 0x2201" torvane-modem --model 0x22
expect "--flash-mode --firmware-version --fault" torvane-modem --f
expect "--image-size --unmarked --help --version" make-demo-firmware --
[ "$failed" = 0 ] && echo PASS
exit "$failed"

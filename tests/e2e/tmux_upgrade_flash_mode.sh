#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# The program in tmux with COM2 on a simulated modem stuck in flash mode:
# recognised by its boot loader, reflashed at 9600, back in command mode.
# shellcheck source=tmux_lib.bash
source "$(dirname "$0")/tmux_lib.bash" "$1"

pack_demo 256
start_modem --model 0x0301 --flash-mode --received "$WORK/received.hex"
start_torvane "com2=$MODEM_PTY" debug

wait_for "COM2 - io addr \$2F8" 30
keys 2 Enter
wait_for "Upgrade version: V3.20" 90
shows "Modem type:      HalvoFax T28c " || fail "modem type not shown"
shows "Current version: Modem in FLASH mode, no version" || fail "flash mode not shown"
keys u Enter
wait_for "Modem upgraded successfully" 300
keys Enter
wait_for "COM2 - io addr \$2F8" 30
keys q Enter
given_back 0

cmp -s "$WORK/received.hex" "$WORK/fw/demo-0301.hex" || fail "the modem did not receive the plain payload"
log_has "R>HalvoFax R34c"
log_has "*** Modem in FLASH mode*** Downloading"
log_has "*** Download completed!"
log_has "T>AT *NC22 Z"
log_has "*** End of run ***"
echo "PASS"

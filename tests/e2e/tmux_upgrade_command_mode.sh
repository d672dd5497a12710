#!/bin/bash
# The program in tmux with COM1 on a simulated modem in command mode: from
# the main menu to "Modem upgraded successfully", then Quit.
# shellcheck source=tmux_lib.bash
source "$(dirname "$0")/tmux_lib.bash" "$1"

pack_demo 1024
start_modem --model "HalvoFax T28c International" --version V3.10 --country 49 \
    --received "$WORK/received.hex"
start_torvane "com1=$MODEM_PTY" debug

wait_for "COM1 - io addr \$3F8" 30
keys 1 Enter
wait_for "Upgrade version: V3.20" 60
shows "Modem type:      HalvoFax T28c International" || fail "modem type not shown"
shows "Current version: V3.10" || fail "current version not shown"
shows "Upgrade modem" || fail "upgrade menu not shown"
keys u Enter
wait_for "Modem upgraded successfully" 240
keys Enter
wait_for "COM1 - io addr \$3F8" 30
shows "Modem type:" && fail "the info window is still open"
keys q Enter
given_back 0

cmp -s "$WORK/received.hex" "$WORK/fw/demo-1301.hex" || fail "the modem did not receive the plain payload"
log_has "*** Country code is: 49"
log_has "*** Download completed!"
log_has "R>V3.20 R34"
log_has "T>AT*NC49Z"
log_has "*** End of run ***"
echo "PASS"

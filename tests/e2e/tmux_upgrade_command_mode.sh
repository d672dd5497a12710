#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# The program in tmux with COM1 on a simulated modem in command mode: from
# the main menu to "Modem upgraded successfully", then Quit. The terminal is
# resized during the download.
# shellcheck source=tmux_lib.bash
source "$(dirname "$0")/tmux_lib.bash" "$1"

# Big enough that the download lasts a few seconds.
pack_demo 8192
start_modem --model "HalvoFax T28c International" --firmware-version V3.10 --country 49 \
    --received "$WORK/received.hex"
start_torvane "com1=$MODEM_PTY" debug

wait_for "COM1 - io addr \$3F8" 30
keys 1 Enter
wait_for "Upgrade version: V3.20" 60
shows "Modem type:      HalvoFax T28c International" || fail "modem type not shown"
shows "Current version: V3.10" || fail "current version not shown"
shows "Upgrade modem" || fail "upgrade menu not shown"
keys u Enter

# Cut to 60x20 during the download and back: once the program has drawn at
# each size (a star more), the right-hand columns must be back while the
# download still runs.
frame="     ┌$(printf '─%.0s' $(seq 68))┐"
wait_for "$frame" 60
stars() { screen | tr -cd '*' | wc -c; }
drawn_since() { [ "$(stars)" -gt "$1" ]; }
T resize-window -t e2e -x 60 -y 20
within 60 drawn_since "$(stars)" || fail "no progress at 60x20"
T resize-window -t e2e -x 80 -y 25
within 60 drawn_since "$(stars)" || fail "no progress after the resize back"
shows "$frame" || fail "not repainted during the download after a resize"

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

#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# A network port whose link goes silent in the middle of the download
# stream: the delaying proxy between the program and ser2net stops
# forwarding either way, the connection stays open. The program must end the
# stream with the port lost and report the upgrade as failed, never as
# completed: the kernel's socket buffers, ours and the server's, would take
# the rest of the stream without a word, so only what the server answered
# counts as delivered.
# shellcheck source=rfc2217_lib.bash
source "$(dirname "$0")/rfc2217_lib.bash" "$1"
# shellcheck source=../lib/proxy_lib.bash
source "$(dirname "$0")/../lib/proxy_lib.bash"

pack_demo 8192
start_modem --model "HalvoFax T28c International" --firmware-version V3.10 --country 49
start_ser2net "$MODEM_PTY"
# Half the payload towards the modem, then silence (the dialogue before the
# stream is a few hundred bytes).
cut=$(($(stat -c %s "$WORK/fw/demo-1301.hex") / 2))
start_proxy "${S2N_PORTS[0]}" 20 --silent-after "$cut"
start_torvane "com1=rfc2217://127.0.0.1:$PROXY_PORT?nocts" debug
wait_for "COM1 - io addr \$3F8" 30
keys 1 Enter
wait_for "Upgrade version: V3.20" 120
keys u Enter
wait_for "Modem failed to upgrade" 300
grep -q "silent after" "$WORK/proxy1.log" || fail "the link never went silent"
log_has "*** Port lost"
debug_log | grep -qF "*** Download completed!" && fail "the log calls the cut-off download completed"
shows "Modem upgraded successfully" && fail "success shown"
keys Enter
menu_up
keys q Enter
given_back 0
echo "PASS"

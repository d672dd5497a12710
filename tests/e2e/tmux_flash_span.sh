#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# Keys typed ahead and keys that would be signals, in tmux against a
# simulated modem on a pseudo-terminal: "u Enter" typed while the modem is
# identified does not start the flash; Ctrl-C, Ctrl-\, Ctrl-Z, Ctrl-S,
# Ctrl-Q and Enter in the stream neither stop it nor close the notice; a
# hang-up in the stream lets the upgrade finish, then ends the run with 129.
# Demo firmware as ./demo packs it is not sent over the pty, a real port.
# shellcheck source=tmux_lib.bash
source "$(dirname "$0")/tmux_lib.bash" "$1"

streaming() { screen | sed -n 15p | grep -qE '│ *\*'; }
received_whole() { cmp -s "$WORK/received.hex" "$WORK/fw/demo-1301.hex"; }

pack_demo 1024
start_modem --model "HalvoFax T28c International" --firmware-version V3.10 --country 49 \
    --received "$WORK/received.hex"
start_torvane "com1=$MODEM_PTY" debug

wait_for "COM1 - io addr \$3F8" 30
keys 1 Enter u Enter
wait_for "Upgrade version: V3.20" 60
wait_for "Upgrade modem" 60
within 60 awaiting_key || fail "the program did not come to wait for a key at the upgrade menu"
shows "Upgrade modem" || fail "the typed-ahead keys answered the upgrade menu"
debug_log | grep -qF "AT*F" && fail "the typed-ahead keys started the flash"
keys u Enter
within 60 streaming || fail "the stream did not start"
keys C-c 'C-\' C-z C-s Enter
keys C-q Enter
wait_for "Modem upgraded successfully" 120
within 60 awaiting_key || fail "the program did not come to wait for a key at the notice"
shows "Modem upgraded successfully" || fail "a key typed in the stream closed the notice"
running || fail "the program ended"
keys Enter
wait_for "COM1 - io addr \$3F8" 30
keys q Enter
given_back 0
received_whole || fail "the modem did not receive the plain payload"

# A hang-up in the stream: the upgrade finishes without a screen.
rm -f "$WORK/received.hex"
start_modem --model "HalvoFax T28c International" --firmware-version V3.10 --country 49 \
    --received "$WORK/received.hex"
start hang-up "$WORK/torvane" "com1=$MODEM_PTY" debug
wait_for "COM1 - io addr \$3F8" 30
keys 1 Enter
wait_for "Upgrade version: V3.20" 60
keys u Enter
within 60 streaming || fail "the stream did not start"
kill -HUP "$(pid)"
eventually finished || fail "the program did not end after the upgrade"
[ "$(exit_code)" = 129 ] || fail "exit code $(exit_code), want 129"
received_whole || fail "the modem did not receive the plain payload after the hang-up"
log_has "*** Download completed!"
log_has "T>AT&F2&W0&W1"
[ "$(debug_log | tail -n 1)" = "*** Run ended by SIGHUP after the upgrade: Modem upgraded successfully" ] ||
    fail "the log ends with '$(debug_log | tail -n 1)'"
# The demo firmware with its mark, over the same kind of port.
"$BUILD_DIR/tools/make-demo-firmware" --image-size 1024 "$WORK/marked" >"$WORK/marked.txt" ||
    fail "make-demo-firmware failed"
# shellcheck disable=SC2046
"$BUILD_DIR/tools/torvane-pack" --image "$BUILD_DIR/torvane" --out "$WORK/torvane-demo" \
    $(cat "$WORK/marked.txt") >/dev/null || fail "torvane-pack failed"
start_modem --model "HalvoFax T28c International" --firmware-version V3.10 --country 49
start demo "$WORK/torvane-demo" "com1=$MODEM_PTY" debug
wait_for "COM1 - io addr \$3F8" 30
keys 1 Enter
wait_for "Demo firmware V3.20: for the simulated line only." 60
shows "Can't upgrade modem" || fail "no refusal notice"
keys Enter
wait_for "COM1 - io addr \$3F8" 30
keys q Enter
given_back 0
debug_log | grep -qF "AT*F" && fail "demo firmware was flashed over a real port"
echo "PASS"

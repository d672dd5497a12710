#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# torvane-batch leaves alone a line that another program holds open: that
# port's result is "busy", its reason names the program, and its modem hears
# nothing; the port beside it is checked as usual. The modem emulator
# serving each line holds its pty's slave too, and is no competitor.
# shellcheck source=../e2e/tmux_lib.bash
source "$(dirname "$0")/../e2e/tmux_lib.bash" "$1"
BATCH=$BUILD_DIR/torvane-batch
[ -x "$BATCH" ] || fail "$BATCH not built"

pack_demo 1024
start_modem --model 0x1301 --firmware-version V3.10 --country 49 --events "$WORK/held.events"
HELD=$MODEM_PTY
start_modem --model 0x1301 --firmware-version V3.20 --country 49
FREE=$MODEM_PTY
# A program that has the line open and locks nothing, as a terminal
# program or a getty may.
sleep 600 <"$HELD" &
holder=$!
PIDS+=("$holder")
# Asked anew each time: the holder may not have opened the line yet.
holds_line() { ls -l "/proc/$holder/fd" 2>/dev/null | grep -q -- "-> $HELD\$"; }
within 15 holds_line || fail "the holder did not open $HELD"

rc=0
"$BATCH" --firmware "$WORK/torvane" --json "$WORK/out.json" "$HELD" "$FREE" >"$WORK/batch.out" 2>&1 || rc=$?
out() { cat "$WORK/batch.out"; }
[ "$rc" = 1 ] || { out; fail "exit status $rc, want 1 for the busy port"; }
grep -qE "^$HELD +busy +[0-9.]+ s +sleep \(pid $holder\)\$" "$WORK/batch.out" || { out; fail "the held port is not busy"; }
grep -qE "^$FREE +HalvoFax T28c International +V3\.20 +current " "$WORK/batch.out" ||
    { out; fail "the free port was not checked"; }
grep -qF "\"result\": \"busy\", \"reason\": \"sleep (pid $holder)\"" "$WORK/out.json" ||
    { cat "$WORK/out.json"; fail "the JSON does not say busy"; }
# The batch has ended, and every exchange its port process had with it.
[ ! -s "$WORK/held.events" ] || fail "the held line's modem heard: $(cat "$WORK/held.events")"
echo "ok: busy port left alone"

#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# torvane-batch on the simulated line: sim:1 to sim:3 in one run on a
# terminal (live lines, then the table), a dry run on one job that sends no flash
# command, and the exit status of usage errors (its own terminal among them).
# shellcheck source=../e2e/tmux_lib.bash
source "$(dirname "$0")/../e2e/tmux_lib.bash" "$1"
BATCH=$BUILD_DIR/torvane-batch
[ -x "$BATCH" ] || fail "$BATCH not built"
pack_demo 256

rc=0
"$BATCH" --firmware "$WORK/torvane" sim:1 sim:1 >/dev/null 2>"$WORK/usage.err" || rc=$?
[ "$rc" = 2 ] || fail "a port given twice: exit status $rc, want 2"
grep -q "the same port twice: sim:1" "$WORK/usage.err" || fail "no reason for the usage error"

rc=0
"$BATCH" --firmware "$WORK/torvane" --dry-run --jobs 1 --log-dir "$WORK/dry" --json "$WORK/dry.json" \
    sim:1 sim:2 >"$WORK/dry.out" 2>&1 || rc=$?
[ "$rc" = 0 ] || { cat "$WORK/dry.out"; fail "dry run: exit status $rc, want 0"; }
# One job: sim:2 starts once sim:1 has its result.
[ "$(grep -nE '^sim:(1: would-upgrade|2: testing the port)$' "$WORK/dry.out" | cut -d: -f3)" = "1
2" ] || { cat "$WORK/dry.out"; fail "dry run: sim:2 started before sim:1 ended"; }
grep -qE '^sim:1 .* V3\.10 +would-upgrade ' "$WORK/dry.out" || { cat "$WORK/dry.out"; fail "dry run: sim:1"; }
grep -qE '^sim:2 .* flash mode +would-reflash ' "$WORK/dry.out" || { cat "$WORK/dry.out"; fail "dry run: sim:2"; }
for log in "$WORK/dry/sim-1.log" "$WORK/dry/sim-2.log"; do
    grep -q 'UART: good' "$log" || fail "dry run: $log shows no port check"
    grep -qE 'AT\*F|AT_D|Downloading' "$log" && fail "dry run: $log shows a flash command"
done

# No firmware because of the file itself: the reason names it.
for firmware in "$BUILD_DIR/torvane" "$WORK/fw/demo-1301.hex"; do
    rc=0
    "$BATCH" --firmware "$firmware" --json "$WORK/none.json" sim:1 >"$WORK/none.out" 2>&1 || rc=$?
    [ "$rc" = 1 ] || { cat "$WORK/none.out"; fail "$firmware: exit status $rc, want 1"; }
    case $firmware in
    *.hex) why="$firmware is not a Torvane program file" ;;
    *) why="$firmware carries no firmware blocks" ;;
    esac
    grep -qF "no-firmware" "$WORK/none.out" && grep -qF "$why" "$WORK/none.out" ||
        { cat "$WORK/none.out"; fail "no reason: $why"; }
    grep -qF "\"result\": \"no-firmware\", \"reason\": \"$why\"" "$WORK/none.json" ||
        { cat "$WORK/none.json"; fail "the JSON lacks the reason $why"; }
done

# A program file cut inside its first block's payload: the port fails with
# the break, not with no-firmware.
first=$("$BUILD_DIR/tools/torvane-pack" --list "$WORK/torvane" | head -n 1 | cut -d' ' -f1)
head -c $((first + 100)) "$WORK/torvane" >"$WORK/broken"
rc=0
"$BATCH" --firmware "$WORK/broken" sim:1 >"$WORK/broken.out" 2>&1 || rc=$?
[ "$rc" = 1 ] || { cat "$WORK/broken.out"; fail "broken chain: exit status $rc, want 1"; }
grep -q "^sim:1: failed: firmware blocks damaged: block payload runs past the end of the file at offset $first$" \
    "$WORK/broken.out" || { cat "$WORK/broken.out"; fail "broken chain: the break is not the reason"; }

# Its own terminal is no modem: refused before anything is opened.
start own "$BATCH" --firmware "$WORK/torvane" /dev/tty
eventually finished || fail "batch on its own terminal did not end"
[ "$(exit_code)" = 2 ] || fail "its own terminal as a port: exit status $(exit_code), want 2"
shows "/dev/tty is this program's own terminal" || fail "no reason for refusing its own terminal"

start batch "$BATCH" --firmware "$WORK/torvane" --json "$WORK/sim.json" sim:1 sim:2 sim:3
wait_for "RESULT" 120
eventually finished || fail "batch did not end"
[ "$(exit_code)" = 1 ] || fail "exit status $(exit_code), want 1 for sim:3's missing modem"
# Each port's live line was redrawn in place: one line above the table,
# showing its result, and one row in the table.
for port in sim:1 sim:2 sim:3; do
    [ "$(screen | grep -c "^$port ")" = 2 ] || fail "$port: not one live line and one table row"
done
shows "sim:1  HalvoFax T28c International  V3.10       V3.20  upgraded" || fail "sim:1 not upgraded"
shows "sim:2  HalvoFax T28c                flash mode  V3.20  reflashed" || fail "sim:2 not reflashed"
screen | grep -qE '^sim:3 +no-modem' || fail "sim:3 not shown without a modem"
grep -q '"port": "sim:3", "model": "", "version_before": "", "version_after": "", "result": "no-modem"' \
    "$WORK/sim.json" || fail "the JSON lacks sim:3"
echo "PASS"

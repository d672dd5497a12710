#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# mgetty waits for calls on the line of a simulated modem: torvane takes the
# line's lock, waits (and says so) until mgetty has let go, upgrades the
# modem, and gives the line back; mgetty, started again as init would, takes
# it and sets the modem up once more. torvane-batch does the same. mgetty
# looks for a lock only when the modem says something, so this modem rings
# every few seconds. A getty that keeps the line is given up with Esc, or
# when the batch's time runs out; mgetty killed leaves a stale lock, which
# the batch removes. As root, as a fax server runs mgetty.
# shellcheck source=tmux_lib.bash
source "$(dirname "$0")/tmux_lib.bash" "$1"
[ "$(id -u)" = 0 ] || { echo "SKIP: mgetty runs as root"; exit 0; }
MGETTY=$(command -v mgetty || echo /sbin/mgetty)
[ -x "$MGETTY" ] || fail "mgetty is not installed"

pack_demo 1024
start_modem --model 0x1301 --firmware-version V3.10 --country 49 --fault talk=3000000 --events "$WORK/events"
N=${MODEM_PTY#/dev/pts/}
MGLOG=/var/log/mgetty/mg_pts-$N.log
LINES_USED=("$N")   # their mgetty logs and stale locks go on the way out
# mgetty started again whenever it ends, as init would.
touch "$WORK/respawn"
(
    while [ -e "$WORK/respawn" ]; do
        "$MGETTY" "pts/$N" &
        echo $! >"$WORK/mgetty.pid"
        wait $!
    done
) &
respawner=$!
stop_mgetty() {
    rm -f "$WORK/respawn"
    kill "$(cat "$WORK/mgetty.pid" 2>/dev/null)" 2>/dev/null
    kill "$respawner" 2>/dev/null
    wait "$respawner" 2>/dev/null
    local n
    for n in "${LINES_USED[@]}"; do
        rm -f "/var/log/mgetty/mg_pts-$n.log"
    done
    # Locks left by whoever ended here.
    remove_dead_locks "${LINES_USED[@]}"
    cleanup
}
trap stop_mgetty EXIT

commands() { awk '$2 == "command" {print $3}' "$WORK/events"; }
mgetty_waits() { grep -q 'waiting\.\.\.$' "$MGLOG" 2>/dev/null; }
# mgetty's set-up, heard after torvane's last command.
set_up_again_after() {   # torvane's last command
    commands | awk -v last="$1" '$0 == last {seen = 1; next} seen && $0 == "ATQ0V1H0" {found = 1} END {exit !found}'
}
# None of mgetty's commands among torvane's, from its first to its last.
no_getty_among_torvane() {   # last command
    commands | awk -v last="$1" '$0 == "AT&F" {in_run = 1} in_run && /^AT(Q0V1H0|\+F)/ {bad = 1}
        $0 == last {in_run = 0} END {exit bad}'
}

# A getty that never lets go (a program of mgetty's name holding the line):
# Esc gives the wait up on the screen, the batch's time runs out; the port
# is in use, and nothing reached the modem.
GETTY_PTY=$MODEM_PTY
start_modem --model 0x1301 --firmware-version V3.10 --country 49 --events "$WORK/stuck.events"
STUCK_PTY=$MODEM_PTY
LINES_USED+=("${STUCK_PTY#/dev/pts/}")
MODEM_PTY=$GETTY_PTY
cp "$(command -v sleep)" "$WORK/mgetty"
"$WORK/mgetty" 600 <"$STUCK_PTY" &
stuck=$!
PIDS+=("$stuck")
# shellcheck disable=SC2010 # the links' targets
holds() { ls -l "/proc/$stuck/fd" 2>/dev/null | grep -q -- "-> $STUCK_PTY\$"; }
within 15 holds || fail "the stuck getty did not open its line"
start e2e-stuck "$WORK/torvane" "com1=$STUCK_PTY"
wait_for "COM1 - io addr \$3F8" 30
keys 1 Enter
wait_for "Waiting for mgetty (pid $stuck)" 30
keys Escape
wait_for "in use by mgetty (pid $stuck)" 30
keys Enter
menu_up
keys q Enter
given_back 0
"$BUILD_DIR/torvane-batch" --getty-wait 2 --firmware "$WORK/torvane" "$STUCK_PTY" >"$WORK/stuck.out" 2>&1 &&
    fail "the batch took a line the getty keeps"
grep -qE "^$STUCK_PTY +busy +[0-9.]+ s +mgetty \(pid $stuck\)" "$WORK/stuck.out" ||
    { cat "$WORK/stuck.out"; fail "the batch's port is not busy by the stuck getty"; }
[ ! -s "$WORK/stuck.events" ] || fail "the stuck getty's modem heard: $(cat "$WORK/stuck.events")"
for lock in "/var/lock/LCK..${STUCK_PTY#/dev/pts/}" "/var/lock/LCK..pts_${STUCK_PTY#/dev/pts/}"; do
    [ ! -e "$lock" ] || fail "a lock is left on the stuck getty's line: $lock"
done

within 30 mgetty_waits || fail "mgetty did not come to wait for calls"
start_torvane "com1=$MODEM_PTY" debug
wait_for "COM1 - io addr \$3F8" 30
keys 1 Enter
wait_for "Waiting for mgetty (pid" 30
shows "to let go of $MODEM_PTY. Esc gives" || fail "the wait does not say what for"
wait_for "Upgrade version: V3.20" 60
keys u Enter
wait_for "Modem upgraded successfully" 120
keys Enter
menu_up
keys q Enter
given_back 0
log_has "*** Waiting for mgetty (pid"
no_getty_among_torvane "AT&F2&W0&W1" || fail "mgetty spoke during torvane's run: $(commands | tr '\n' ' ')"
within 60 set_up_again_after "AT&F2&W0&W1" || fail "mgetty did not set the modem up again: $(commands | tr '\n' ' ')"

# The batch, on the modem now upgraded.
within 30 mgetty_waits || fail "mgetty did not come back to wait for calls"
heard=$(commands | wc -l)
"$BUILD_DIR/torvane-batch" --firmware "$WORK/torvane" "$MODEM_PTY" >"$WORK/batch.out" 2>&1 ||
    { cat "$WORK/batch.out"; fail "torvane-batch failed"; }
grep -qF "$MODEM_PTY: waiting for mgetty (pid" "$WORK/batch.out" || { cat "$WORK/batch.out"; fail "no wait shown"; }
grep -qE "^$MODEM_PTY +HalvoFax T28c International +V3\.20 +current " "$WORK/batch.out" ||
    { cat "$WORK/batch.out"; fail "the modem was not checked"; }
commands | tail -n +"$((heard + 1))" | grep -qx "AT&F" || fail "the batch did not talk to the modem"
within 60 set_up_again_after "ATI6" || fail "mgetty did not take the line back after the batch"

# mgetty killed with SIGKILL while it holds its lock (setting the modem up):
# the lock is stale, and the batch removes it and checks the modem.
start_modem --model 0x1301 --firmware-version V3.20 --country 49
KILLED_PTY=$MODEM_PTY
KILLED_LOCK=/var/lock/LCK..pts_${KILLED_PTY#/dev/pts/}
LINES_USED+=("${KILLED_PTY#/dev/pts/}")
"$MGETTY" "pts/${KILLED_PTY#/dev/pts/}" &
killed=$!
PIDS+=("$killed")
locked_by_mgetty() { [ "$( { tr -d ' \n' <"$KILLED_LOCK"; } 2>/dev/null)" = "$killed" ]; }
within 30 locked_by_mgetty || fail "mgetty made no lock $KILLED_LOCK"
kill -KILL "$killed"
wait "$killed" 2>/dev/null
[ -s "$KILLED_LOCK" ] || fail "mgetty left no lock"
mkdir "$WORK/logs"
"$BUILD_DIR/torvane-batch" --firmware "$WORK/torvane" --log-dir "$WORK/logs" "$KILLED_PTY" >"$WORK/killed.out" 2>&1 ||
    { cat "$WORK/killed.out"; fail "the batch did not check the line of the killed mgetty"; }
grep -qF "*** Removed the stale lock $KILLED_LOCK of pid $killed" "$WORK/logs/"*.log ||
    fail "the stale lock of mgetty is not removed in the log"
[ ! -e "$KILLED_LOCK" ] || fail "a lock is left: $KILLED_LOCK"
echo "PASS"

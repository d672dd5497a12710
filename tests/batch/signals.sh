#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# What keys and signals do to a batch of pty modems: Ctrl-\, Ctrl-Z and
# Ctrl-S in the downloads harm none of them; SIGKILL of the batch while the
# modems are identified sends no flash command; a hang-up or Ctrl-C in a
# download lets it finish and be reported, and stops a port still
# identifying; SIGTERM in a download says the modem may be in flash mode.
# A Ctrl-C sent to a port's own process after its flash command changes
# nothing, and one after SIGTERM leaves SIGTERM the stop.
# shellcheck source=../e2e/tmux_lib.bash
source "$(dirname "$0")/../e2e/tmux_lib.bash" "$1"
BATCH=$BUILD_DIR/torvane-batch
[ -x "$BATCH" ] || fail "$BATCH not built"
command -v jq >/dev/null || fail "jq not installed"
# Big enough that a download lasts while the keys arrive.
pack_demo 16384
COMMAND=(--model 0x1301 --firmware-version V3.10 --country 49)

whole() { cmp -s "$1" "$WORK/fw/demo-1301.hex"; }
json() {   # file port field
    jq -r --arg p "$2" ".ports[] | select(.port == \$p) | .$3" "$1"
}
expect_json() {   # file port field value
    [ "$(json "$1" "$2" "$3")" = "$4" ] || { cat "$1"; fail "$2: $3 is '$(json "$1" "$2" "$3")', want '$4'"; }
}

# --- Ctrl-\, Ctrl-Z and Ctrl-S during two downloads --------------------------
start_modem "${COMMAND[@]}" --received "$WORK/keys-a.hex"
A=$MODEM_PTY
start_modem "${COMMAND[@]}" --received "$WORK/keys-b.hex"
B=$MODEM_PTY
start keys "$BATCH" --firmware "$WORK/torvane" --json "$WORK/keys.json" "$A" "$B"
within 120 eval '[ "$(screen | grep -c "downloading \[")" = 2 ]' || fail "the two downloads did not start"
keys C-s 'C-\' C-z
wait_for "torvane-batch: Ctrl-\\: stopping the ports before their flash command;" 30
wait_for "torvane-batch: 2 downloads in progress will finish" 30
wait_for "RESULT" 180
keys C-q
given_back 131
for p in "$A" "$B"; do
    expect_json "$WORK/keys.json" "$p" result upgraded
    expect_json "$WORK/keys.json" "$p" version_after V3.20
done
whole "$WORK/keys-a.hex" && whole "$WORK/keys-b.hex" || fail "a modem did not receive the plain payload"
screen | grep -qE "^$A .* V3\.10 +V3\.20 +upgraded " || fail "no table row for $A"

# --- SIGKILL of the batch while the modems are identified --------------------
# Deaf for a while, so identification takes its time.
start_modem "${COMMAND[@]}" --fault deaf=8 --events "$WORK/kill-a.events"
A=$MODEM_PTY
start_modem "${COMMAND[@]}" --fault deaf=8 --events "$WORK/kill-b.events"
B=$MODEM_PTY
"$BATCH" --firmware "$WORK/torvane" --log-dir "$WORK/kill" "$A" "$B" >"$WORK/kill.out" 2>&1 &
batch=$!
within 60 eval '[ "$(grep -c ": identifying$" "$WORK/kill.out")" = 2 ]' || fail "the ports were not identifying"
children=$(pgrep -P "$batch")
[ -n "$children" ] || fail "no port processes"
kill -KILL "$batch"
wait "$batch" 2>/dev/null
gone() { local p; for p in $children; do kill -0 "$p" 2>/dev/null && return 1; done; return 0; }
within 120 gone || fail "the orphaned port processes did not end"
for f in "$WORK/kill-a.events" "$WORK/kill-b.events" "$WORK"/kill/*.log; do
    grep -q 'AT\*F' "$f" && fail "a flash command was sent after the batch died ($f)"
done

# Runs the batch on the ports, sends SIGNAL once the first one downloads, and
# checks the exit status; the JSON goes to $WORK/NAME.json.
signal_in_download() {   # name signal status ports...
    local name=$1 sig=$2 want=$3 rc=0
    shift 3
    "$BATCH" --firmware "$WORK/torvane" --json "$WORK/$name.json" "$@" >"$WORK/$name.out" 2>&1 &
    local batch=$!
    within 120 grep -q "^$1: downloading" "$WORK/$name.out" || fail "$name: the download did not start"
    kill "-$sig" "$batch"
    wait "$batch" || rc=$?
    [ "$rc" = "$want" ] || { cat "$WORK/$name.out"; fail "$name: exit status $rc, want $want"; }
    [ "$(jq .exit_status "$WORK/$name.json")" = "$want" ] || fail "$name: the JSON's exit status is not $want"
}

# --- A hang-up or Ctrl-C during a download -----------------------------------
# One port downloads, one is still identifying its silent modem.
for c in HUP:129 INT:130; do
    start_modem "${COMMAND[@]}" --received "$WORK/${c%:*}.hex"
    A=$MODEM_PTY
    start_modem --fault silent
    B=$MODEM_PTY
    signal_in_download "${c%:*}" "${c%:*}" "${c#*:}" "$A" "$B"
    expect_json "$WORK/${c%:*}.json" "$A" result upgraded
    expect_json "$WORK/${c%:*}.json" "$A" version_after V3.20
    expect_json "$WORK/${c%:*}.json" "$B" result failed
    expect_json "$WORK/${c%:*}.json" "$B" reason stopped
    whole "$WORK/${c%:*}.hex" || fail "SIG${c%:*}: the modem did not receive the plain payload"
done

# --- SIGTERM in a download ---------------------------------------------------
start_modem "${COMMAND[@]}"
A=$MODEM_PTY
signal_in_download term TERM 143 "$A"
expect_json "$WORK/term.json" "$A" result failed
json "$WORK/term.json" "$A" reason | grep -q "after the flash command: the modem may be left in flash mode" ||
    { cat "$WORK/term.json"; fail "the result does not warn of flash mode"; }
expect_json "$WORK/term.json" "$A" version_after ""

# The batch's one port process, once it is there.
port_of() {   # batch-pid
    local pid
    pid=$(pgrep -P "$1")
    [ -n "$pid" ] || fail "no port process"
    echo "$pid"
}

# --- Ctrl-C straight to a port's process after its flash command ------------
# It ignores Ctrl-C from then on, whoever sends it: the download finishes.
start_modem "${COMMAND[@]}" --received "$WORK/own.hex"
A=$MODEM_PTY
rc=0
"$BATCH" --firmware "$WORK/torvane" --json "$WORK/own.json" "$A" >"$WORK/own.out" 2>&1 &
batch=$!
within 120 grep -q "^$A: flash command$" "$WORK/own.out" || fail "own: no flash command"
kill -INT "$(port_of "$batch")"
wait "$batch" || rc=$?
[ "$rc" = 0 ] || { cat "$WORK/own.out"; fail "own: exit status $rc, want 0"; }
expect_json "$WORK/own.json" "$A" result upgraded
whole "$WORK/own.hex" || fail "own: the modem did not receive the plain payload"

# --- Ctrl-C after SIGTERM ----------------------------------------------------
# The port's process is held (SIGSTOP) so that the batch still waits for it
# when the Ctrl-C comes: SIGTERM stays the stop, in the message and the status.
start_modem "${COMMAND[@]}"
A=$MODEM_PTY
rc=0
"$BATCH" --firmware "$WORK/torvane" --json "$WORK/late.json" "$A" >"$WORK/late.out" 2>&1 &
batch=$!
within 120 grep -q "^$A: downloading" "$WORK/late.out" || fail "late: the download did not start"
port=$(port_of "$batch")
kill -STOP "$port"
kill -TERM "$batch"
within 30 grep -q "torvane-batch: SIGTERM: every port stops now," "$WORK/late.out" ||
    { cat "$WORK/late.out"; fail "late: SIGTERM not acknowledged"; }
kill -INT "$batch"
within 30 grep -q "torvane-batch: Ctrl-C: every port stops now," "$WORK/late.out" ||
    { kill -CONT "$port"; cat "$WORK/late.out"; fail "late: the Ctrl-C did not keep SIGTERM's stop"; }
kill -CONT "$port"
wait "$batch" || rc=$?
[ "$rc" = 143 ] || { cat "$WORK/late.out"; fail "late: exit status $rc, want 143"; }
[ "$(jq .exit_status "$WORK/late.json")" = 143 ] || fail "late: the JSON's exit status is not 143"
json "$WORK/late.json" "$A" reason | grep -q "^stopped by SIGTERM after the flash command" ||
    { cat "$WORK/late.json"; fail "late: the result does not say SIGTERM stopped it"; }
echo "PASS"

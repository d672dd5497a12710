#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# A bank of pty modems in one torvane-batch run: one in command mode, one in
# flash mode, one already current, one whose upgrade fails, and one whose
# loader aborts the stream. Each of the first four ports' debug logs must
# equal what torvane writes for the same modem.
# shellcheck source=../e2e/tmux_lib.bash
source "$(dirname "$0")/../e2e/tmux_lib.bash" "$1"
BATCH=$BUILD_DIR/torvane-batch
[ -x "$BATCH" ] || fail "$BATCH not built"

pack_demo 1024
declare -A PROFILE=(
    [command]="--model 0x1301 --firmware-version V3.10 --country 49"
    [flash]="--model 0x0301 --flash-mode"
    [current]="--model 0x1301 --firmware-version V3.20 --country 49"
    [fault]="--model 0x1301 --firmware-version V3.10 --fault wrong-version"
    [abort]="--model 0x1301 --firmware-version V3.10 --fault wrong-hex=500"
    [stuck]="--model 0x1301 --firmware-version V3.10 --fault no-restart"
    [late]="--model 0x1301 --firmware-version V3.10 --fault ready-at=$(($(stat -c %s "$WORK/fw/demo-1301.hex") - 1))"
)
NAMES=(command flash current fault)

declare -A PTY
for n in "${NAMES[@]}" abort stuck late; do
    # shellcheck disable=SC2086
    start_modem ${PROFILE[$n]} --received "$WORK/batch-$n.hex"
    PTY[$n]=$MODEM_PTY
done
rc=0
"$BATCH" --firmware "$WORK/torvane" --log-dir "$WORK/logs" --json "$WORK/out.json" \
    "${PTY[command]}" "${PTY[flash]}" "${PTY[current]}" "${PTY[fault]}" "${PTY[abort]}" "${PTY[stuck]}" "${PTY[late]}" \
    >"$WORK/batch.out" 2>&1 || rc=$?
out() { cat "$WORK/batch.out"; }
[ "$rc" = 1 ] || { out; fail "exit status $rc, want 1 for the failed port"; }

# The plain output: whole lines, each with its port, never two in one line.
grep -vE '^(/dev/pts/[0-9]+: .+|PORT .*|/dev/pts/[0-9]+  .*|)$' "$WORK/batch.out" &&
    fail "a line of the plain output is not one port's"

row() {   # name -> the table's row for that port
    grep -E "^${PTY[$1]} " "$WORK/batch.out"
}
expect_row() {   # name regex
    row "$1" | grep -qE -- "$2" || { out; fail "$1: table row is not /$2/"; }
}
expect_row command 'HalvoFax T28c International +V3\.10 +V3\.20 +upgraded '
expect_row flash 'HalvoFax T28c +flash mode +V3\.20 +reflashed '
expect_row current 'HalvoFax T28c International +V3\.20 +current '
expect_row fault 'HalvoFax T28c International +V3\.10 +V0\.00 +failed +[0-9.]+ s +Modem failed to upgrade$'
expect_row abort 'HalvoFax T28c International +V3\.10 +failed +[0-9.]+ s +download aborted by the modem$'

json_has() {   # text
    grep -qF -- "$1" "$WORK/out.json" || { cat "$WORK/out.json"; fail "the JSON lacks $1"; }
}
json_has "{\"port\": \"${PTY[command]}\", \"model\": \"HalvoFax T28c International\", \"version_before\": \"V3.10\", \"version_after\": \"V3.20\", \"result\": \"upgraded\", \"reason\": \"\""
json_has "{\"port\": \"${PTY[flash]}\", \"model\": \"HalvoFax T28c\", \"version_before\": \"flash mode\", \"version_after\": \"V3.20\", \"result\": \"reflashed\""
json_has "{\"port\": \"${PTY[current]}\", \"model\": \"HalvoFax T28c International\", \"version_before\": \"V3.20\", \"version_after\": \"\", \"result\": \"current\""
json_has "\"version_after\": \"V0.00\", \"result\": \"failed\", \"reason\": \"Modem failed to upgrade\""
json_has '"exit_status": 1'
# Still in its boot loader: no version read after the download, and why.
expect_row stuck 'HalvoFax T28c International +V3\.10 +failed +[0-9.]+ s +no answer after the download'
# The loader starts over at the last byte: its "Ready for" comes after the
# last piece (or, on a machine slow enough, just before the stream's end).
expect_row late 'V3\.10 +failed +[0-9.]+ s +(the modem answered "Ready for Flash download" after the last piece|download aborted by the modem)$'
json_has "{\"port\": \"${PTY[stuck]}\", \"model\": \"HalvoFax T28c International\", \"version_before\": \"V3.10\", \"version_after\": \"\", \"result\": \"failed\", \"reason\": \"no answer after the download"

cmp -s "$WORK/batch-command.hex" "$WORK/fw/demo-1301.hex" || fail "command: payload differs from the plain one"
cmp -s "$WORK/batch-flash.hex" "$WORK/fw/demo-0301.hex" || fail "flash: payload differs from the plain one"
cmp -s "$WORK/batch-fault.hex" "$WORK/fw/demo-1301.hex" || fail "fault: payload differs from the plain one"
[ -e "$WORK/batch-current.hex" ] && fail "current: the modem was sent a payload"
logname() { local p=${1#/dev/}; echo "$WORK/logs/${p//\//_}.log"; }
grep -q 'AT\*F' "$(logname "${PTY[current]}")" && fail "current: a flash command was sent"

# Forced onto the version it runs: upgraded, and flagged.
"$BATCH" --firmware "$WORK/torvane" --force --json "$WORK/force.json" "${PTY[current]}" >"$WORK/forced.out" 2>&1 ||
    { cat "$WORK/forced.out"; fail "the forced upgrade failed"; }
grep -qE "^${PTY[current]} .* V3\.20 +V3\.20 +upgraded .* version unchanged$" "$WORK/forced.out" ||
    { cat "$WORK/forced.out"; fail "the forced upgrade is not flagged in the table"; }
grep -qF '"result": "upgraded", "reason": "version unchanged", "version_unchanged": true' "$WORK/force.json" ||
    { cat "$WORK/force.json"; fail "the forced upgrade is not flagged in the JSON"; }
rm -f "$WORK/batch-current.hex"

# The port lost while its modem restarts: no version after, and why.
start_modem --model 0x1301 --firmware-version V3.10
"$BATCH" --firmware "$WORK/torvane" --json "$WORK/lost.json" "$MODEM_PTY" >"$WORK/lost.out" 2>&1 &
batch=$!
within 120 grep -q ": restarting$" "$WORK/lost.out" || { cat "$WORK/lost.out"; fail "lost: no restart"; }
kill "${PIDS[-1]}"
wait "$batch"
grep -qF '"version_after": "", "result": "failed", "reason": "port lost after the download: ' "$WORK/lost.json" ||
    { cat "$WORK/lost.json"; fail "lost: the JSON does not say the port was lost"; }

# --force takes the current one too (asked in a dry run: nothing is sent).
"$BATCH" --firmware "$WORK/torvane" --dry-run --force "${PTY[current]}" >"$WORK/force.out" 2>&1 ||
    { cat "$WORK/force.out"; fail "--force dry run failed"; }
grep -qE "^${PTY[current]} .* V3\.20 +would-upgrade " "$WORK/force.out" ||
    { cat "$WORK/force.out"; fail "--force: the current modem would not be upgraded"; }

# The same four modems under torvane, side by side, each answered as the
# batch decided: upgrade, except the current one.
for n in "${NAMES[@]}"; do
    # shellcheck disable=SC2086
    start_modem ${PROFILE[$n]}
    start "torvane-$n" "$WORK/torvane" "com1=$MODEM_PTY" debug
done
for n in "${NAMES[@]}"; do
    CURRENT=torvane-$n
    wait_for "COM1 - io addr \$3F8" 30
    keys 1 Enter
done
for n in "${NAMES[@]}"; do
    CURRENT=torvane-$n
    wait_for "Upgrade version: V3.20" 60
    if [ "$n" = current ]; then keys d Enter; else keys u Enter; fi
done
for n in "${NAMES[@]}"; do
    CURRENT=torvane-$n
    case $n in
    command | flash) wait_for "Modem upgraded successfully" 120; keys Enter ;;
    fault) wait_for "Modem failed to upgrade" 120; keys Enter ;;
    esac
    wait_for "COM1 - io addr \$3F8" 30
    keys q Enter
    given_back 0
    # The loader's last XON may come before or after the program stops
    # handling flow control, and so lands in a logged line (as \x11) or
    # not: the two logs are compared without those bytes.
    flow='s/\\x1[13]//g'
    # The batch's log names its device; the rest is torvane's.
    grep -qxF "*** Port: ${PTY[$n]}" <(tr -d '\r' <"$(logname "${PTY[$n]}")") || fail "$n: the log does not name its port"
    diff <(debug_log | sed "$flow") <(tr -d '\r' <"$(logname "${PTY[$n]}")" | grep -v '^\*\*\* Port: ' | sed "$flow") \
        >"$WORK/$n.diff" ||
        { cat -A "$WORK/$n.diff"; fail "$n: the batch's log differs from torvane's"; }
done
echo "PASS"

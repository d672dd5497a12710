#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# Where torvane-batch's report goes: --json targets refused before any port
# is touched, --json - on standard output, a table that cannot be written
# (/dev/full, closed, a broken pipe), log names that would clash, paths in
# UTF-8 and not, 300 ports under a low file limit, and the live line and
# table on an 80-column terminal.
# shellcheck source=../e2e/tmux_lib.bash
source "$(dirname "$0")/../e2e/tmux_lib.bash" "$1"
BATCH=$BUILD_DIR/torvane-batch
[ -x "$BATCH" ] || fail "$BATCH not built"
command -v jq >/dev/null || fail "jq not installed"
pack_demo 4096
FW=$WORK/torvane

# --- --json targets that are refused, each with exit status 2 ----------------
cp "$FW" "$WORK/fwcopy"
mkfifo "$WORK/fifo"
echo old >"$WORK/old.json"
ln -s "$WORK/old.json" "$WORK/link.json"
for target in "$WORK/fwcopy" "$WORK/fifo" /dev/null "$WORK/missing/out.json" "$WORK/link.json" "$WORK"; do
    rc=0
    "$BATCH" --firmware "$WORK/fwcopy" --log-dir "$WORK/refused" --json "$target" sim:1 >"$WORK/refused.out" 2>&1 ||
        rc=$?
    [ "$rc" = 2 ] || { cat "$WORK/refused.out"; fail "--json $target: exit status $rc, want 2"; }
    grep -q "^torvane-batch: --json: " "$WORK/refused.out" || fail "--json $target: no reason given"
    [ -e "$WORK/refused" ] && fail "--json $target: the batch went on to make its log folder"
done
cmp -s "$FW" "$WORK/fwcopy" || fail "the firmware file was changed"
[ "$(cat "$WORK/old.json")" = old ] || fail "the link's target was changed"

# --- --json -: the JSON alone on standard output, the table on standard error
rc=0
"$BATCH" --firmware "$FW" --dry-run --json - sim:1 sim:2 >"$WORK/stdout.json" 2>"$WORK/stderr.txt" || rc=$?
[ "$rc" = 0 ] || { cat "$WORK/stderr.txt"; fail "--json -: exit status $rc, want 0"; }
[ "$(jq -r '[.ports[].result] | join(" ")' "$WORK/stdout.json")" = "would-upgrade would-reflash" ] ||
    { cat "$WORK/stdout.json"; fail "--json -: standard output is not the JSON"; }
grep -qE '^sim:1 .* would-upgrade ' "$WORK/stderr.txt" || fail "--json -: no table on standard error"

# An existing report is replaced whole, through a file beside it.
"$BATCH" --firmware "$FW" --dry-run --json "$WORK/old.json" sim:1 >/dev/null 2>&1 || fail "the dry run failed"
jq -e '.exit_status == 0' "$WORK/old.json" >/dev/null || fail "the report was not written over the old file"
[ -z "$(ls "$WORK" | grep '^old\.json\.')" ] || fail "a temporary file was left beside the report"

# --- A table that cannot be written: exit status 1 and a line on stderr ------
for how in full closed; do
    rc=0
    case $how in
    full) "$BATCH" --firmware "$FW" --dry-run sim:1 >/dev/full 2>"$WORK/$how.err" || rc=$? ;;
    closed) "$BATCH" --firmware "$FW" --dry-run sim:1 >&- 2>"$WORK/$how.err" || rc=$? ;;
    esac
    [ "$rc" = 1 ] || { cat "$WORK/$how.err"; fail "standard output $how: exit status $rc, want 1"; }
    grep -q "^torvane-batch: the table could not be written" "$WORK/$how.err" ||
        { cat "$WORK/$how.err"; fail "standard output $how: no line on stderr"; }
done

# A broken pipe: the pipe's only reader goes once the batch holds it, while
# its silent modem keeps it busy for seconds.
start_modem --fault silent
mkfifo "$WORK/pipe"
exec 7<>"$WORK/pipe"
"$BATCH" --firmware "$FW" "$MODEM_PTY" >"$WORK/pipe" 2>"$WORK/broken.err" 7>&- &
batch=$!
writes_pipe() { [ "$(readlink "/proc/$batch/fd/1")" = "$WORK/pipe" ]; }   # asked anew each time
within 30 writes_pipe || fail "the batch did not open the pipe"
exec 7>&-
rc=0
wait "$batch" || rc=$?
# (1 also for the missing modem: the line on stderr is what tells.)
[ "$rc" = 1 ] || { cat "$WORK/broken.err"; fail "a broken pipe: exit status $rc, want 1"; }
grep -q "^torvane-batch: the table could not be written: Broken pipe" "$WORK/broken.err" ||
    { cat "$WORK/broken.err"; fail "a broken pipe: no line on stderr"; }

# --- Log names that would clash ---------------------------------------------
for pair in "$WORK/a/b $WORK/a_b" "$WORK/x:1 $WORK/x-1"; do
    rc=0
    # shellcheck disable=SC2086
    "$BATCH" --firmware "$FW" --log-dir "$WORK/clash" $pair >"$WORK/clash.out" 2>&1 || rc=$?
    [ "$rc" = 2 ] || { cat "$WORK/clash.out"; fail "$pair: exit status $rc, want 2"; }
    grep -q "would share the log" "$WORK/clash.out" || { cat "$WORK/clash.out"; fail "$pair: no reason given"; }
done

# --- Port names in UTF-8 and in another encoding ----------------------------
start_modem --model 0x1301 --firmware-version V3.10
ln -s "$MODEM_PTY" "$WORK/usb-Café"
start_modem --model 0x1301 --firmware-version V3.10
ln -s "$MODEM_PTY" "$WORK/usb-"$'\xe9'
"$BATCH" --firmware "$FW" --dry-run --json "$WORK/names.json" --log-dir "$WORK/names" \
    "$WORK/usb-Café" "$WORK/usb-"$'\xe9' >"$WORK/names.out" 2>&1 || { cat "$WORK/names.out"; fail "the dry run failed"; }
grep -qF "\"port\": \"$WORK/usb-Café\"" "$WORK/names.json" || { cat "$WORK/names.json"; fail "the UTF-8 name changed"; }
grep -qF "\"port\": \"$WORK/usb-\\udce9\"" "$WORK/names.json" || { cat "$WORK/names.json"; fail "the other byte is not \\udce9"; }
jq -e '.ports | length == 2' "$WORK/names.json" >/dev/null || fail "the JSON does not parse"
grep -qF "*** Port: $WORK/usb-Café" "$WORK/names/${WORK#/}_usb-Café.log" 2>/dev/null ||
    grep -rqF "*** Port: $WORK/usb-Café" "$WORK/names" || fail "the log does not name its port"

# --- 300 ports under a low open-file limit: they wait for a slot -------------
ports=()
for i in $(seq 300); do ports+=("$WORK/none/port$i"); done
rc=0
(
    ulimit -n 64
    exec "$BATCH" --firmware "$FW" --jobs 200 "${ports[@]}"
) >"$WORK/many.out" 2>"$WORK/many.err" || rc=$?
[ "$rc" = 1 ] || fail "300 ports: exit status $rc, want 1 for the missing devices"
grep -qE "^torvane-batch: [0-9]+ ports at once, not 200: the limit of 64 open files" "$WORK/many.err" ||
    { cat "$WORK/many.err"; fail "300 ports: the lower figure of ports at once is not given"; }
grep -q "cannot start" "$WORK/many.out" && fail "300 ports: a port could not start"
[ "$(grep -cE "^$WORK/none/port[0-9]+ +failed .* cannot open" "$WORK/many.out")" = 300 ] || {
    grep -vE "^($WORK/none/port[0-9]+ +failed .* cannot open|$WORK/none/port[0-9]+: .*)" "$WORK/many.out" | head -20
    fail "300 ports: not every port was tried"
}

# Under a limit that leaves no room for one port's pipe: said so, with the
# limit that would do, and each port's failure in the table. (The
# sanitizers' runtime cannot start the program under such a limit.)
if ! grep -q '^TORVANE_SANITIZE:BOOL=ON$' "$BUILD_DIR/CMakeCache.txt"; then
    rc=0
    (
        # What the test's runner left open below the limit would take its room.
        exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-
        ulimit -n 4
        exec "$BATCH" --firmware "$FW" sim:1 sim:2
    ) >"$WORK/starved.out" 2>"$WORK/starved.err" || rc=$?
    [ "$rc" = 1 ] || fail "ulimit -n 4: exit status $rc, want 1"
    grep -qE "^torvane-batch: no port can run under the limit of 4 open files; [0-9]+ would do for one port at a time, [0-9]+ for 2 at once \(ulimit -n\)$" \
        "$WORK/starved.err" || { cat "$WORK/starved.err"; fail "ulimit -n 4: not said that no port can run"; }
    grep -q "ports at once" "$WORK/starved.err" && fail "ulimit -n 4: a figure of ports at once that cannot run"
    [ "$(grep -cE "^sim:[12] +failed .*Too many open files" "$WORK/starved.out")" = 2 ] ||
        { cat "$WORK/starved.out"; fail "ulimit -n 4: the ports' failures are not in the table"; }
fi

# --- 80 columns: the live line keeps its percentage, the table its columns ---
# Named from the session's folder ($WORK/narrow), as short as real ports are.
# A payload of some seconds on the line, so that the live line stays up long
# enough to be read on a loaded machine.
pack_demo 65536
start_modem --model 0x1301 --firmware-version V3.10 --country 49
ln -s "$MODEM_PTY" "$WORK/usb-mod-1"
start_modem --model 0x1301 --firmware-version V3.10 --fault no-restart
ln -s "$MODEM_PTY" "$WORK/usb-mod-2"
# A port of a long name (a terminal server's) that is not there: its name is
# shortened in the middle, on the live line and in the table, and stays.
far=../no-such-port-of-a-terminal-server-far-away-0001
start narrow "$BATCH" --firmware "$FW" ../usb-mod-1 ../usb-mod-2 "$far"
within 120 eval 'screen | grep -qE "^\.\./usb-mod-1 .*downloading.* [0-9]+%$"' || fail "the live line lost its percentage"
screen | grep -qE "^\.\./usb-mod-1 {2,14}HalvoFax T28.* downloading" ||
    { screen; fail "a long name of another port pushed the model out"; }
within 120 eval 'screen | grep -qE "^\.\./no-such.*\.\.\..*-0001 +failed: cannot open"' ||
    { screen; fail "the live line of a long name lost the name or its result"; }
wait_for "RESULT" 180
given_back 1
screen | grep -qE "^\.\./no-s.*\.\.\..*-0001 +failed +[0-9.]+ s$" || { screen; fail "the long name's row does not fit the line"; }
# Each table row is one screen line; the reason goes on its own, indented.
screen | grep -qE "^\.\./usb-mod-1 +HalvoFax T28c International +V3\.10 +V3\.20 +upgraded +[0-9.]+ s$" ||
    fail "the upgraded port's row does not fit the line"
screen | grep -qE "^\.\./usb-mod-2 +HalvoFax T28c International +V3\.10 +failed +[0-9.]+ s$" ||
    fail "the stuck port's row does not fit the line"
screen | grep -qE "^    no answer after the download" || fail "the reason is not under its row"
echo "PASS"

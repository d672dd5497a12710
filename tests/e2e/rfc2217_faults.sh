#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# Network ports that fail, each with a clear reason and never a success:
# refused, an unknown host, a server that never answers the negotiation, a
# Telnet server without the Com Port Control option (in one batch run); a
# port whose modem shows no CTS (a pty behind ser2net, without ?nocts); the
# server closing the connection during the identification and during the
# stream; a connection that goes silent in the middle of the stream; a
# server that suspends the stream (FLOWCONTROL-SUSPEND) and never resumes;
# a server that answers another speed than the download speed asked.
# shellcheck source=rfc2217_lib.bash
source "$(dirname "$0")/rfc2217_lib.bash" "$1"
# shellcheck source=../lib/proxy_lib.bash
source "$(dirname "$0")/../lib/proxy_lib.bash"

# A larger image: the stream lasts long enough to be cut in the middle.
pack_demo 16384
run_batch() {   # name ports...
    local name=$1
    shift
    "$BATCH" --firmware "$WORK/torvane" --log-dir "$WORK/logs-$name" "$@" >"$WORK/$name.out" 2>&1
}
expect_row() {   # name port regex
    grep -F -- "$2 " "$WORK/$1.out" | grep -qE -- "$3" || { cat "$WORK/$1.out"; fail "$2: table row is not /$3/"; }
}

start_modem --model 0x1301 --firmware-version V3.10
PLAIN=1 start_ser2net "$MODEM_PTY"
TELNET="rfc2217://127.0.0.1:${S2N_PORTS[0]}?nocts"
REFUSED="rfc2217://127.0.0.1:$(free_port)"
SILENT_PORT=$(free_port)
socat "TCP-LISTEN:$SILENT_PORT,bind=127.0.0.1,reuseaddr,fork" EXEC:"sleep 600" >/dev/null 2>&1 &
PIDS+=($!)
SERVERS+=($!)
within 15 listening "$SILENT_PORT" || fail "socat does not listen on $SILENT_PORT"
SILENT="rfc2217://127.0.0.1:$SILENT_PORT"
UNKNOWN="rfc2217://nosuch.invalid:2217"
run_batch first "$REFUSED" "$UNKNOWN" "$SILENT" "$TELNET" && fail "the batch succeeded"
expect_row first "$REFUSED" "failed .*connection to ${REFUSED//./\\.} refused"
expect_row first "$UNKNOWN" "failed .*(unknown host nosuch\.invalid|cannot look up nosuch\.invalid)"
expect_row first "$SILENT" "failed .*no answer to the Telnet negotiation from .* within 5 seconds"
expect_row first "$TELNET" "failed .* does not speak the Com Port Control option \(RFC 2217\)"

# A pty behind ser2net reports no CTS: without ?nocts the check says so,
# and what to do, in the batch's reason and under the screen's notice.
start_modem --model 0x1301 --firmware-version V3.10 --events "$WORK/cts.events"
start_ser2net "$MODEM_PTY"
NOCTS="rfc2217://127.0.0.1:${S2N_PORTS[0]}"
CTS_REASON="CTS is off at $NOCTS: the server reports that the modem does not raise it"
run_batch cts "$NOCTS" && fail "no CTS: the batch succeeded"
grep -qF -- "$NOCTS: no-modem" "$WORK/cts.out" 2>/dev/null || grep -qE -- "^$NOCTS +.*no-modem" "$WORK/cts.out" ||
    { cat "$WORK/cts.out"; fail "no CTS: not no-modem"; }
grep -qF -- "$CTS_REASON" "$WORK/cts.out" || { cat "$WORK/cts.out"; fail "no CTS: no reason in the batch"; }
grep -qF -- "$NOCTS?nocts counts CTS as raised" "$WORK/cts.out" || { cat "$WORK/cts.out"; fail "no CTS: ?nocts not named"; }
start cts "$WORK/torvane" "com1=$NOCTS" debug
wait_for "COM1 - io addr \$3F8" 30
keys 1 Enter
wait_for "CTS is off at $NOCTS" 60
wait_for "No UART or Modem found" 5
log_has "UART: bad CTS"
keys Enter
wait_for "COM1 - io addr \$3F8" 30
keys q Enter
given_back 0
event_seen "$WORK/cts.events" "command" && fail "no CTS: the modem was sent a command"

# sredird goes away during the identification: the modem is held still at
# its first command, so the check is surely still asking when it goes.
start_modem --model 0x1301 --firmware-version V3.10 --received "$WORK/ident.hex" --events "$WORK/ident.events"
modem_pid=${PIDS[-1]}
start_sredird "$MODEM_PTY"
PORT="rfc2217://127.0.0.1:$SREDIRD_PORT?nocts"
run_batch ident "$PORT" &
batch=$!
within 30 event_seen "$WORK/ident.events" "command AT&F" || fail "the modem never heard AT&F"
kill -STOP "$modem_pid"
# The connection's own socat and the sredird under it (the listener stays).
kill $(pgrep -P "$SREDIRD_PID")
wait "$batch" && fail "identification: the batch succeeded"
kill -CONT "$modem_pid"
expect_row ident "$PORT" "failed .*connection to .* closed by the server"
grep -q '\*\*\* Port lost: connection to .* closed by the server' "$WORK"/logs-ident/*.log ||
    fail "identification: no \"*** Port lost\" in the log"
[ -e "$WORK/ident.hex" ] && fail "identification: the modem was sent a payload"

# ser2net ends in the middle of the stream, under torvane.
start_modem --model 0x1301 --firmware-version V3.10 --events "$WORK/stream.events"
start_ser2net "$MODEM_PTY"
start_torvane "com1=rfc2217://127.0.0.1:${S2N_PORTS[0]}?nocts" debug
wait_for "COM1 - io addr \$3F8" 30
keys 1 Enter
wait_for "Upgrade version: V3.20" 60
keys u Enter
within 60 event_seen "$WORK/stream.events" " payload" || fail "the stream never began"
kill -KILL "$S2N_PID"
wait_for "Modem failed to upgrade" 120
lacks "Download completed!" || fail "the lost stream was shown as completed"
log_has "*** Port lost: connection to rfc2217://127.0.0.1:${S2N_PORTS[0]} closed by the server"
keys Enter
wait_for "COM1 - io addr \$3F8" 30
keys q Enter
given_back 0

# A relay in front of ser2net stops forwarding in the middle of the stream:
# no close, no reset, just silence.
start_modem --model 0x1301 --firmware-version V3.10 --events "$WORK/quiet.events"
start_ser2net "$MODEM_PTY"
RELAY_PORT=$(free_port)
socat "TCP-LISTEN:$RELAY_PORT,bind=127.0.0.1,reuseaddr" "TCP:127.0.0.1:${S2N_PORTS[0]}" >/dev/null 2>&1 &
relay=$!
PIDS+=("$relay")
SERVERS+=("$relay")
within 15 listening "$RELAY_PORT" || fail "the relay does not listen on $RELAY_PORT"
PORT="rfc2217://127.0.0.1:$RELAY_PORT?nocts"
run_batch quiet "$PORT" &
batch=$!
within 60 event_seen "$WORK/quiet.events" " payload" || fail "the stream never began"
kill -STOP "$relay"
rc=0
wait "$batch" || rc=$?
kill -CONT "$relay"
[ "$rc" = 1 ] || { cat "$WORK/quiet.out"; fail "silence: exit status $rc, want 1"; }
expect_row quiet "$PORT" "failed .*port lost during the download: connection to .* went silent"

# The server suspends the stream in the middle and never resumes: a hold
# like CTS off, with the same bound; past it the port is lost with the
# reason, and the download is never shown as completed.
start_modem --model 0x1301 --firmware-version V3.10 --events "$WORK/suspend.events"
start_ser2net "$MODEM_PTY"
start_proxy "${S2N_PORTS[0]}" 0 --suspend-after 6000
PORT="rfc2217://127.0.0.1:$PROXY_PORT?nocts"
rc=0
run_batch suspend "$PORT" || rc=$?
[ "$rc" = 1 ] || { cat "$WORK/suspend.out"; fail "suspension: exit status $rc, want 1"; }
event_seen "$WORK/suspend.events" " payload" || fail "suspension: the stream never began"
expect_row suspend "$PORT" \
    "failed .*port lost during the download: connection to .*: the server held the line for [0-9]+ s \(FLOWCONTROL-SUSPEND without RESUME\)"
grep -q '\*\*\* Download aborted!' "$WORK"/logs-suspend/*.log || fail "suspension: the download was not aborted"
grep -q 'Download completed!' "$WORK"/logs-suspend/*.log && fail "suspension: the download was shown as completed"

# The server answers 9600 to the download speed: the check ends before the
# flash command, with the reason, and the modem hears no flash command.
start_modem --model 0x1301 --firmware-version V3.10 --events "$WORK/speed.events"
start_ser2net "$MODEM_PTY"
start_proxy "${S2N_PORTS[0]}" 0 --misreport-speed 57600:9600
PORT="rfc2217://127.0.0.1:$PROXY_PORT?nocts"
run_batch speed "$PORT" && fail "another speed: the batch succeeded"
expect_row speed "$PORT" "failed +[0-9.]+ s +connection to .*: the server set 9600 baud, not 57600"
event_seen "$WORK/speed.events" "command AT&F" || fail "another speed: the identification never ran"
event_seen "$WORK/speed.events" "command AT*F" && fail "another speed: the flash command was sent"
event_seen "$WORK/speed.events" " payload" && fail "another speed: a payload was sent"
grep -q '\*\*\* Port lost: connection to .*: the server set 9600 baud, not 57600' "$WORK"/logs-speed/*.log ||
    fail "another speed: no \"*** Port lost\" in the log"
echo "PASS"

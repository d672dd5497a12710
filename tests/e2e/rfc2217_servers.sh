#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# Upgrades through the RFC 2217 servers people run, each in front of a
# torvane-modem on a pty: in one torvane-batch run ser2net (two ports, one
# of them reached by name), sredird (over IPv6 where the machine has it) and
# a local pty beside them; then torvane itself through ser2net. Every modem
# gets the plain payload and hears its dialogue at 9600 baud and the payload
# at the download speed, which only the server can have set on its pty.
# shellcheck source=rfc2217_lib.bash
source "$(dirname "$0")/rfc2217_lib.bash" "$1"

pack_demo 1024
modem() {   # name torvane-modem options...
    local name=$1
    shift
    start_modem "$@" --strict --received "$WORK/$name.hex" --events "$WORK/$name.events"
}
# Nothing but the commands and the payload reached the modem.
clean_line() {   # name
    ! grep -q " stray " "$WORK/$1.events" || { grep " stray " "$WORK/$1.events"; fail "$1: stray bytes on the line"; }
}
modem s2n-a --model 0x1301 --firmware-version V3.10 --country 49
A=$MODEM_PTY
modem s2n-b --model 0x0301 --flash-mode
B=$MODEM_PTY
modem sredird --model 0x1301 --firmware-version V3.10 --country 49
C=$MODEM_PTY
modem local --model 0x1301 --firmware-version V3.10 --country 49
D=$MODEM_PTY

start_ser2net "$A" "$B"
PORT_A="rfc2217://127.0.0.1:${S2N_PORTS[0]}?nocts"
PORT_B="rfc2217://localhost:${S2N_PORTS[1]}?nocts"
BIND=127.0.0.1
grep -q '^0\{31\}1 ' /proc/net/if_inet6 2>/dev/null && BIND='[::1]'
start_sredird "$C"
PORT_C="rfc2217://${BIND}:${SREDIRD_PORT}?nocts"

rc=0
"$BATCH" --firmware "$WORK/torvane" --log-dir "$WORK/logs" "$PORT_A" "$PORT_B" "$PORT_C" "$D" \
    >"$WORK/batch.out" 2>&1 || rc=$?
out() { cat "$WORK/batch.out"; }
[ "$rc" = 0 ] || { out; fail "exit status $rc"; }
expect_row() {   # port regex
    grep -F -- "$1 " "$WORK/batch.out" | grep -qE -- "$2" || { out; fail "$1: table row is not /$2/"; }
}
expect_row "$PORT_A" 'HalvoFax T28c International +V3\.10 +V3\.20 +upgraded '
expect_row "$PORT_B" 'HalvoFax T28c +flash mode +V3\.20 +reflashed '
expect_row "$PORT_C" 'HalvoFax T28c International +V3\.10 +V3\.20 +upgraded '
expect_row "$D" 'HalvoFax T28c International +V3\.10 +V3\.20 +upgraded '
for n in s2n-a sredird local; do
    cmp -s "$WORK/$n.hex" "$WORK/fw/demo-1301.hex" || fail "$n: payload differs from the plain one"
done
cmp -s "$WORK/s2n-b.hex" "$WORK/fw/demo-0301.hex" || fail "s2n-b: payload differs from the plain one"
speeds_seen "$WORK/s2n-a.events" 57600
speeds_seen "$WORK/sredird.events" 57600
# A boot loader listens at 9600 only: the stream goes at that speed.
speeds_seen "$WORK/s2n-b.events" 9600
grep -q '\*\*\* Port lost' "$WORK"/logs/*.log && fail "a port was lost"
for n in s2n-a s2n-b sredird local; do
    clean_line "$n"
done

# torvane on COM2 through ser2net, at the fast speed.
modem s2n-e --model 0x1301 --firmware-version V3.10 --country 49
start_ser2net "$MODEM_PTY"
start_torvane "com2=rfc2217://127.0.0.1:${S2N_PORTS[0]}?nocts" fast debug
wait_for "COM1 - io addr \$3F8" 30
keys 2 Enter
wait_for "Upgrade version: V3.20" 60
keys u Enter
wait_for "Modem upgraded successfully" 120
keys Enter
wait_for "COM1 - io addr \$3F8" 30
keys q Enter
given_back 0
cmp -s "$WORK/s2n-e.hex" "$WORK/fw/demo-1301.hex" || fail "s2n-e: payload differs from the plain one"
speeds_seen "$WORK/s2n-e.events" 115200
clean_line s2n-e
echo "PASS"

#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# The program in tmux with COM1 on a network port: ser2net (RFC 2217, on the
# loopback) in front of a simulated modem on a pty, with the delaying proxy
# between them adding round trips of 0, 20 and 100 ms; and, for comparison,
# the same modem on its pty directly. Each run identifies and upgrades the
# modem; the modem must have received the plain payload, at 9600 for the
# dialogue and the download speed for the stream, and lost no byte: what
# the program sent on after each XOFF stayed within the boot loader's
# buffer. Prints that overshoot for each round trip.
# shellcheck source=rfc2217_lib.bash
source "$(dirname "$0")/rfc2217_lib.bash" "$1"
# shellcheck source=../lib/proxy_lib.bash
source "$(dirname "$0")/../lib/proxy_lib.bash"

pack_demo 8192
headroom=$(modem_headroom)
[ -n "$headroom" ] || fail "torvane-modem --help does not give its buffer"

for rtt in local 0 20 100; do
    events=$WORK/events-$rtt
    start_modem --model "HalvoFax T28c International" --firmware-version V3.10 --country 49 \
        --received "$WORK/received-$rtt.hex" --events "$events"
    modem_port "$rtt"
    start e2e-$rtt "$WORK/torvane" "com1=$MODEM_PORT" debug
    wait_for "COM1 - io addr \$3F8" 30
    keys 1 Enter
    wait_for "Upgrade version: V3.20" 120
    shows "Current version: V3.10" || fail "$rtt: current version not shown"
    keys u Enter
    within 300 eval 'shows "Modem upgraded successfully" || shows "Modem failed to upgrade"' ||
        fail "$rtt: the upgrade did not end"
    shows "Modem upgraded successfully" || fail "$rtt: the upgrade failed ($(modem_flow "$events"))"
    keys Enter
    wait_for "COM1 - io addr \$3F8" 30
    keys q Enter
    given_back 0

    cmp -s "$WORK/received-$rtt.hex" "$WORK/fw/demo-1301.hex" ||
        fail "$rtt: the modem did not receive the plain payload"
    log_has "*** Download completed!"
    speeds_seen "$events" 57600
    read -r holds most lost < <(modem_flow "$events") || fail "$rtt: no flow figures from the modem"
    label="round trip $rtt ms"
    [ "$rtt" = local ] && label="local pty"
    echo "$label: the program ran on $most bytes past an XOFF at most (room: $headroom)," \
        "$holds holds, $lost bytes lost"
    [ "$lost" = 0 ] || fail "$rtt: the modem lost $lost bytes"
    [ "$most" -le "$headroom" ] || fail "$rtt: $most bytes past an XOFF, more than the buffer's $headroom"
done
echo "PASS"

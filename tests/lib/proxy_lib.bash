# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# The delaying proxy (delay-proxy.py) for tests and benches, and what the
# simulated modem says of the flow control. Source it after
# tmux_session.bash (it uses WORK, PIDS, within and fail).
#
#   start_proxy PORT RTT_MS [delay-proxy option...]
#                             the proxy in front of 127.0.0.1:PORT; its own
#                             port goes into PROXY_PORT
#   modem_port local|RTT_MS  the port word for the modem on MODEM_PTY, into
#                             MODEM_PORT: the pty itself, or ser2net in front
#                             of it behind the proxy (needs rfc2217_lib.bash)
#   modem_flow EVENTS         the last "flow HOLDS MOST LOST" of a
#                             torvane-modem event file, as "HOLDS MOST LOST"
#   modem_headroom            the bytes that the modem's boot loader still
#                             takes after its XOFF (torvane-modem --help)
PROXY_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

PROXY_COUNT=0
start_proxy() {   # port rtt-ms [option...]
    local port=$1 rtt=$2 file
    shift 2
    PROXY_COUNT=$((PROXY_COUNT + 1))
    file=$WORK/proxy$PROXY_COUNT.port
    python3 "$PROXY_LIB_DIR/delay-proxy.py" --target "127.0.0.1:$port" --rtt-ms "$rtt" --port-file "$file" \
        --log "$WORK/proxy$PROXY_COUNT.log" "$@" 2>"$WORK/proxy$PROXY_COUNT.err" &
    PIDS+=($!)
    within 15 test -s "$file" || fail "the delaying proxy did not start: $(cat "$WORK/proxy$PROXY_COUNT.err")"
    PROXY_PORT=$(cat "$file")
}

modem_port() {   # local|rtt-ms
    if [ "$1" = local ]; then
        MODEM_PORT=$MODEM_PTY
    else
        start_ser2net "$MODEM_PTY"
        start_proxy "${S2N_PORTS[0]}" "$1"
        MODEM_PORT="rfc2217://127.0.0.1:$PROXY_PORT?nocts"
    fi
}

modem_flow() {   # events-file
    awk '$2 == "flow" { f = $3 " " $4 " " $5 } END { if (f == "") exit 1; print f }' "$1"
}

modem_headroom() {
    "$BUILD_DIR/tools/torvane-modem" --help | tr '\n' ' ' |
        sed -n 's/.*a buffer of \([0-9]*\) bytes and holds *the sender (XOFF) at \([0-9]*\) waiting.*/\1 \2/p' |
        awk 'NF == 2 { print $1 - $2 }'
}

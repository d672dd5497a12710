# Network serial ports for tests and benches: ser2net as an RFC 2217 server
# on the loopback in front of a device, and the delaying proxy in front of
# that. Source it after tmux_session.bash (it uses WORK, PIDS and fail).
#
#   start_ser2net DEVICE      ser2net on 127.0.0.1 at a free port: S2N_PORT
#   start_proxy PORT RTT_MS [delay-proxy option...]
#                             the proxy in front of PORT: PROXY_PORT
#   modem_flow EVENTS         the last "flow HOLDS MOST LOST" of a
#                             torvane-modem event file, as "HOLDS MOST LOST"
NET_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
command -v ser2net >/dev/null || { echo "FAIL: ser2net not installed"; exit 1; }

# A port that nothing listens on now. ser2net binds it a moment later; if
# another program took it meanwhile, start_ser2net tries another.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# True once something listens on 127.0.0.1:PORT (without connecting, which
# ser2net would take as a client and open the device for).
listening() {   # port
    local hex
    hex=$(printf '%04X' "$1")
    grep -q "^ *[0-9]*: 0100007F:$hex 00000000:0000 0A " /proc/net/tcp
}

S2N_COUNT=0
start_ser2net() {   # device
    local device=$1 try conf pid
    for try in 1 2 3 4 5; do
        S2N_COUNT=$((S2N_COUNT + 1))
        S2N_PORT=$(free_port)
        conf=$WORK/ser2net$S2N_COUNT.yaml
        cat >"$conf" <<EOF
%YAML 1.1
---
connection: &modem
  accepter: telnet(rfc2217),tcp,127.0.0.1,$S2N_PORT
  connector: serialdev,$device,9600n81,local
  options:
    kickolduser: true
    mdns: false
EOF
        ser2net -n -u -c "$conf" >"$WORK/ser2net$S2N_COUNT.log" 2>&1 &
        pid=$!
        PIDS+=("$pid")
        within 15 eval "listening $S2N_PORT || ! kill -0 $pid 2>/dev/null"
        listening "$S2N_PORT" && return 0
    done
    fail "ser2net did not listen: $(cat "$WORK/ser2net$S2N_COUNT.log")"
}

PROXY_COUNT=0
start_proxy() {   # port rtt-ms [option...]
    local port=$1 rtt=$2 file
    shift 2
    PROXY_COUNT=$((PROXY_COUNT + 1))
    file=$WORK/proxy$PROXY_COUNT.port
    python3 "$NET_LIB_DIR/delay-proxy.py" --target "127.0.0.1:$port" --rtt-ms "$rtt" --port-file "$file" \
        --log "$WORK/proxy$PROXY_COUNT.log" "$@" 2>"$WORK/proxy$PROXY_COUNT.err" &
    PIDS+=($!)
    within 15 test -s "$file" || fail "the delaying proxy did not start: $(cat "$WORK/proxy$PROXY_COUNT.err")"
    PROXY_PORT=$(cat "$file")
}

modem_flow() {   # events-file
    awk '$2 == "flow" { f = $3 " " $4 " " $5 } END { if (f == "") exit 1; print f }' "$1"
}

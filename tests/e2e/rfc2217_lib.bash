# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# Shared by the network port tests: RFC 2217 servers that nobody here wrote
# (ser2net, and sredird under socat standing in for inetd), each on a free
# port of 127.0.0.1 chosen at run time, in front of torvane-modem on a pty.
#
# usage: source rfc2217_lib.bash BUILD_DIR
# shellcheck source=tmux_lib.bash
source "$(dirname "${BASH_SOURCE[0]}")/tmux_lib.bash" "$1"
for tool in ser2net sredird socat ss; do
    command -v "$tool" >/dev/null || fail "$tool not installed (scripts/packages.sh)"
done
BATCH=$BUILD_DIR/torvane-batch
[ -x "$BATCH" ] || fail "$BATCH not built"

# The servers and what they started (socat's children, the sredird under
# them) go with SIGKILL: a ser2net whose line is stuck may spin on a
# SIGTERM, and a child left behind would hold the test's output open.
SERVERS=()
end_servers() {
    local pid child
    for pid in "${SERVERS[@]}"; do
        for child in $(pgrep -P "$pid"); do
            kill -KILL $(pgrep -P "$child") "$child" 2>/dev/null
        done
        kill -KILL "$pid" 2>/dev/null
        kill -CONT "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    # A sredird whose connection's socat had already gone is init's child
    # now; its lock file in WORK names it.
    pkill -KILL -f "^sredird .* $WORK/sredird-" 2>/dev/null
    cleanup
}
trap end_servers EXIT

listening() {   # port
    [ -n "$(ss -Htln "sport = :$1")" ]
}

# A TCP port nobody listens on now; the server that takes it must then
# show up listening (a race lost to another program fails that wait).
free_port() {
    local p
    while :; do
        p=$((20000 + RANDOM % 40000))
        listening "$p" || { echo "$p"; return; }
    done
}

# ser2net with one RFC 2217 accepter per device given; their ports go into
# S2N_PORTS, in order. PLAIN=1: Telnet without the Com Port Control option.
S2N_COUNT=0
start_ser2net() {   # pty...
    S2N_COUNT=$((S2N_COUNT + 1))
    local conf=$WORK/ser2net$S2N_COUNT.yaml dev n=0 telnet="telnet(rfc2217)"
    [ "${PLAIN:-0}" = 1 ] && telnet=telnet
    S2N_PORTS=()
    : >"$conf"
    for dev in "$@"; do
        S2N_PORTS+=("$(free_port)")
        n=$((n + 1))
        cat >>"$conf" <<EOC
connection: &port$n
  accepter: $telnet,tcp,127.0.0.1,${S2N_PORTS[-1]}
  connector: serialdev,$dev,9600n81,local
EOC
    done
    ser2net -n -u -P "$WORK/ser2net$S2N_COUNT.pid" -c "$conf" >"$WORK/ser2net$S2N_COUNT.err" 2>&1 &
    S2N_PID=$!
    PIDS+=("$S2N_PID")
    SERVERS+=("$S2N_PID")
    for p in "${S2N_PORTS[@]}"; do
        within 15 listening "$p" || fail "ser2net does not listen on $p"
    done
}

# sredird as inetd would run it, one server per connection; the port goes
# into SREDIRD_PORT. BIND may name another address (for IPv6: [::1]).
start_sredird() {   # pty
    SREDIRD_PORT=$(free_port)
    local listen="TCP-LISTEN:$SREDIRD_PORT,bind=${BIND:-127.0.0.1},reuseaddr,fork"
    [[ "${BIND:-}" == \[* ]] && listen="TCP6-LISTEN:$SREDIRD_PORT,bind=$BIND,reuseaddr,fork"
    socat "$listen" EXEC:"sredird 5 $1 $WORK/sredird-$SREDIRD_PORT.lock" >/dev/null 2>"$WORK/socat-$SREDIRD_PORT.err" &
    SREDIRD_PID=$!
    PIDS+=("$SREDIRD_PID")
    SERVERS+=("$SREDIRD_PID")
    within 15 listening "$SREDIRD_PORT" || fail "socat does not listen on $SREDIRD_PORT"
}

# The line speed at each command the modem heard and at its payload, one
# "WHAT RATE" line each, from its --events file.
heard_at() {   # events-file
    awk '$2 == "rate" { rate = $3 } $2 == "command" { print $3, rate } $2 == "payload" { print "payload", rate }' "$1"
}

# The modem heard each speed the program sets: the dialogue at 9600 baud,
# the flash handshake and the payload at `speed`, the restored profiles at
# 38400.
speeds_seen() {   # events-file speed
    local got
    got=$(heard_at "$1" | awk -v s="$2" '
        $1 == "payload" { after = 1; want = s }
        $1 != "payload" { want = 9600 }
        !after && ($1 ~ /^AT_D/ || $1 ~ /^AT\*F/ || $1 == "ATI98") { want = s }
        after && $1 == "AT&F2&W0&W1" { want = 38400 }
        $2 != want { print }')
    [ -z "$got" ] && grep -q " payload" "$1" || { heard_at "$1"; fail "$1: a speed the program set was not heard"; }
}

event_seen() {   # events-file text
    grep -qF -- "$2" "$1" 2>/dev/null
}

# Shared by the tmux upgrade tests: the real program in tmux at 80x25 on the
# pseudo-terminal of a simulated modem (torvane-modem), carrying the demo
# firmware. Everything started here is ended on the way out, pass or fail.
#
# usage: source tmux_lib.bash BUILD_DIR
set -u
BUILD_DIR=$(cd "$1" && pwd)
command -v tmux >/dev/null || { echo "FAIL: tmux not installed"; exit 1; }
for program in torvane tools/torvane-pack tools/torvane-modem tools/make-demo-firmware; do
    [ -x "$BUILD_DIR/$program" ] || { echo "FAIL: $BUILD_DIR/$program not built"; exit 1; }
done

SOCKET=torvane-e2e-$$-$RANDOM
WORK=$(mktemp -d)
PIDS=()
SESSION=e2e

cleanup() {
    tmux -L "$SOCKET" kill-server 2>/dev/null
    rm -f "${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)/$SOCKET"
    local pid
    for pid in "${PIDS[@]}"; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$WORK"
}
trap cleanup EXIT

T() { tmux -L "$SOCKET" "$@"; }
screen() { T capture-pane -p -t "$SESSION" 2>/dev/null; }

fail() {
    echo "FAIL: $*"
    echo "--- screen:"
    screen
    if [ -f "$WORK/torvane.log" ]; then
        echo "--- end of the debug log:"
        tail -n 30 "$WORK/torvane.log" | tr -d '\r'
    fi
    for f in "$WORK"/modem*.err; do
        [ -s "$f" ] && { echo "--- $f:"; cat "$f"; }
    done
    exit 1
}

shows() { screen | grep -qF -- "$1"; }

# Polls the pane until TEXT shows, for at most SECONDS.
wait_for() {   # text seconds
    local end=$((SECONDS + $2))
    until shows "$1"; do
        [ $SECONDS -lt $end ] || fail "\"$1\" not shown within $2 s"
        sleep 0.05
    done
}

finished() { [ -f "$WORK/torvane.rc" ]; }

wait_finished() {   # seconds
    local end=$((SECONDS + $1))
    until finished; do
        [ $SECONDS -lt $end ] || fail "the program did not end within $1 s"
        sleep 0.05
    done
}

# The demo firmware, packed into a copy of the program; the modem reads at
# the line's real speed, so a small image keeps the test short.
pack_demo() {   # image size
    "$BUILD_DIR/tools/make-demo-firmware" --image-size "$1" "$WORK/fw" >"$WORK/blocks.txt" ||
        fail "make-demo-firmware failed"
    # shellcheck disable=SC2046
    "$BUILD_DIR/tools/torvane-pack" --image "$BUILD_DIR/torvane" --out "$WORK/torvane" \
        $(cat "$WORK/blocks.txt") >/dev/null || fail "torvane-pack failed"
}

# Starts a simulated modem; its terminal's path goes into MODEM_PTY.
MODEM_COUNT=0
start_modem() {   # torvane-modem options...
    MODEM_COUNT=$((MODEM_COUNT + 1))
    local out=$WORK/modem$MODEM_COUNT.out
    "$BUILD_DIR/tools/torvane-modem" "$@" >"$out" 2>"$WORK/modem$MODEM_COUNT.err" &
    PIDS+=($!)
    local end=$((SECONDS + 15))
    until [ -s "$out" ]; do
        [ $SECONDS -lt $end ] || fail "torvane-modem gave no terminal"
        sleep 0.05
    done
    MODEM_PTY=$(head -n 1 "$out")
    [ -e "$MODEM_PTY" ] || fail "torvane-modem's terminal $MODEM_PTY does not exist"
}

# Runs the packed program in the work directory; its exit code goes to
# torvane.rc and the pane stays so that its last screen can be read.
start_torvane() {   # words...
    cat >"$WORK/tmux.conf" <<'EOF'
set -g status off
set -g default-terminal tmux-256color
set -sg escape-time 0
EOF
    cat >"$WORK/run.sh" <<'EOF'
./torvane "$@"
echo $? >torvane.rc.tmp && mv torvane.rc.tmp torvane.rc
exec cat >/dev/null
EOF
    T -f "$WORK/tmux.conf" new-session -d -s "$SESSION" -x 80 -y 25 -c "$WORK" \
        "env LC_ALL=C.UTF-8 sh run.sh $*" || fail "tmux did not start"
}

keys() { T send-keys -t "$SESSION" "$@"; }

log_has() {   # text
    tr -d '\r' <"$WORK/torvane.log" | grep -qF -- "$1" || fail "the debug log lacks \"$1\""
}

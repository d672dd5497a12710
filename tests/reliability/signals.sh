#!/bin/bash
# SIGINT, SIGTERM, SIGHUP and SIGQUIT to the real program in a real terminal
# (tmux at 80x25), at the main menu and in the middle of a download to a
# simulated modem on a pseudo-terminal, and a crash signal in the stream:
# each time the terminal is given back as it was, the debug log holds every
# line written before the signal, and the exit status is 128 + the signal.
# (That the modem lines drop on a signal is tested on the simulated line,
# where they can be seen: a pseudo-terminal has none.)
set -u
BUILD_DIR=$(cd "$1" && pwd)
BIN=$BUILD_DIR/torvane
MODEM=$BUILD_DIR/tools/torvane-modem
PACK=$BUILD_DIR/tools/torvane-pack
FIRMWARE=$BUILD_DIR/tools/make-demo-firmware
for p in "$BIN" "$MODEM" "$PACK" "$FIRMWARE"; do
    [ -x "$p" ] || { echo "FAIL: $p not built"; exit 1; }
done
command -v tmux >/dev/null || { echo "FAIL: tmux not installed"; exit 1; }

SOCKET=torvane-signals-$$-$RANDOM
WORK=$(mktemp -d)
MODEM_PID=
cleanup() {
    tmux -L "$SOCKET" kill-server 2>/dev/null
    [ -n "$MODEM_PID" ] && kill "$MODEM_PID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

T() { tmux -L "$SOCKET" "$@"; }

CURRENT=""
fail() {
    echo "FAIL: $*"
    if [ -n "$CURRENT" ]; then
        echo "--- screen of $CURRENT:"
        T capture-pane -p -t "$CURRENT" 2>/dev/null
        echo "--- log of $CURRENT:"
        tail -n 20 "$WORK/$CURRENT/torvane.log" 2>/dev/null
    fi
    exit 1
}

DEADLINE_SECONDS=30
eventually() {
    local end=$((SECONDS + DEADLINE_SECONDS))
    while ! "$@"; do
        [ $SECONDS -lt $end ] || return 1
        sleep 0.02
    done
}
screen() { T capture-pane -p -t "$CURRENT"; }
shows() { screen | grep -qF -- "$1"; }
lacks() { ! screen | grep -qF -- "$1"; }
finished() { [ -f "$WORK/$CURRENT.rc" ]; }
running() { [ -s "$WORK/$CURRENT.pid" ]; }
# A star in the progress bar (screen row 15, inside the window's frame).
streaming() { screen | sed -n 15p | grep -qE '│ *\*'; }

# The program's own file with the demo firmware behind it.
mkdir -p "$WORK/fw"
blocks=$("$FIRMWARE" "$WORK/fw") || fail "demo firmware not made"
# shellcheck disable=SC2086
"$PACK" --image "$BIN" --out "$WORK/torvane" $blocks >/dev/null || fail "firmware not packed"
PAYLOAD=$(stat -c %s "$WORK/fw/demo-1301.hex")

cat >"$WORK/tmux.conf" <<'EOF'
set -g status off
set -g default-terminal tmux-256color
set -sg escape-time 0
EOF

# Runs the program in a pane of its own and a directory of its own (for its
# log), framed by the terminal settings before and the exit code and
# settings after.
cat >"$WORK/run.sh" <<'EOF'
name=$1; shift
stty -g >"$name.before"
echo "MARKER-$name"
# Ctrl-C and Ctrl-\ reach the whole process group; this shell lives on.
trap : INT QUIT
(cd "$name" && exec sh -c 'echo $$ >"../$0.pid.tmp" && mv "../$0.pid.tmp" "../$0.pid" && exec "$@"' "$name" "$@")
echo $? >"$name.rc.tmp" && mv "$name.rc.tmp" "$name.rc"
stty -g >"$name.after"
exec cat >/dev/null
EOF

# A fresh simulated modem on a pseudo-terminal: a T28c International whose
# firmware is older than the demo firmware.
start_modem() {
    [ -n "$MODEM_PID" ] && kill "$MODEM_PID" 2>/dev/null
    rm -f "$WORK/modem.out"
    "$MODEM" --model 0x1301 --version V3.10 --country 49 >"$WORK/modem.out" 2>"$WORK/modem.err" &
    MODEM_PID=$!
    local end=$((SECONDS + DEADLINE_SECONDS))
    until [ -n "$(head -n 1 "$WORK/modem.out" 2>/dev/null)" ]; do
        [ $SECONDS -lt $end ] || fail "torvane-modem did not start: $(cat "$WORK/modem.err")"
        sleep 0.02
    done
    PTY=$(head -n 1 "$WORK/modem.out")
    [ -c "$PTY" ] || fail "torvane-modem gave no terminal: $PTY"
}

start() {   # name
    CURRENT=$1
    mkdir -p "$WORK/$CURRENT"
    local cmd="env LC_ALL=C.UTF-8 sh run.sh $CURRENT $WORK/torvane debug com1=$PTY"
    if [ -z "$(T list-sessions 2>/dev/null)" ]; then
        T -f "$WORK/tmux.conf" new-session -d -s "$CURRENT" -x 80 -y 25 -c "$WORK" "$cmd" ||
            fail "tmux did not start"
    else
        T new-session -d -s "$CURRENT" -x 80 -y 25 -c "$WORK" "$cmd" || fail "tmux session $CURRENT did not start"
    fi
    eventually running || fail "$CURRENT: program did not start"
    eventually shows " Quit                " || fail "$CURRENT: main menu not shown"
}

pid() { cat "$WORK/$CURRENT.pid"; }

# The terminal as it was: same settings, the user's screen back, the cursor
# shown, no keypad mode; the exit code that tells the signal.
given_back() {   # exit-code
    eventually finished || fail "$CURRENT: program did not end"
    [ "$(cat "$WORK/$CURRENT.rc")" = "$1" ] || fail "$CURRENT: exit code $(cat "$WORK/$CURRENT.rc"), want $1"
    cmp -s "$WORK/$CURRENT.before" "$WORK/$CURRENT.after" ||
        fail "$CURRENT: terminal settings changed: $(cat "$WORK/$CURRENT.before") -> $(cat "$WORK/$CURRENT.after")"
    eventually shows "MARKER-$CURRENT" || fail "$CURRENT: the user's screen was not restored"
    lacks "Halvo FLASH Downloader" || fail "$CURRENT: the program's screen is still shown"
    local flags
    flags=$(T display -p -t "$CURRENT" '#{alternate_on} #{cursor_flag} #{keypad_cursor_flag}')
    [ "$flags" = "0 1 0" ] || fail "$CURRENT: alternate screen, cursor, keypad flags are '$flags', want '0 1 0'"
}

log_ends_with() {   # last line
    local last
    last=$(tr -d '\r' <"$WORK/$CURRENT/torvane.log" | tail -n 1)
    [ "$last" = "$1" ] || fail "$CURRENT: log ends with '$last', want '$1'"
}

send() {   # how (key:NAME or kill:SIGNAL)
    case $1 in
        key:*) T send-keys -t "$CURRENT" "${1#key:}" ;;
        kill:*) kill -s "${1#kill:}" "$(pid)" ;;
    esac
}

# --- At the main menu: the log holds the inventory ----------------------------
n=0
for c in key:C-c:130 kill:TERM:143 kill:HUP:129 'key:C-\:131' kill:QUIT:131; do
    how=${c%:*}
    n=$((n + 1))
    start_modem
    start "menu-$n"
    send "$how"
    given_back "${c##*:}"
    log_ends_with "T28 Internal: V3.20"
done

# --- In the middle of the stream: every line up to the stream's start is in
# the log, and the load never completes ---------------------------------------
for c in kill:INT:130 kill:TERM:143 kill:HUP:129 kill:QUIT:131 kill:SEGV:139; do
    how=${c%:*}
    start_modem
    start "stream-${how#kill:}"
    T send-keys -t "$CURRENT" 1 Enter
    eventually shows "Upgrade version: V3.20" || fail "$CURRENT: no upgrade offer"
    T send-keys -t "$CURRENT" u Enter
    eventually streaming || fail "$CURRENT: the stream did not start"
    send "$how"
    given_back "${c##*:}"
    log_ends_with "*** Downloading $PAYLOAD byte to modem."
done

echo "PASS"

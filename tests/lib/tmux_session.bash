# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# The real program in real terminals: each session is a tmux pane on a
# private server, with a directory of its own under WORK (for its debug
# log). The pane records the terminal settings before and after, a marker
# line, the program's pid and its exit code, and stays open afterwards so
# that its last screen and modes can still be read. Everything started here
# is ended on the way out, pass or fail.
#
# usage: source tmux_session.bash NAME BUILD_DIR [PROGRAM...]
#   NAME names the tmux server; BUILD_DIR/torvane and each BUILD_DIR/PROGRAM
#   must be built. The sourcing script sets DEADLINE_SECONDS for eventually.
set -u
BUILD_DIR=$(cd "$2" && pwd)
BIN=$BUILD_DIR/torvane
for program in torvane "${@:3}"; do
    [ -x "$BUILD_DIR/$program" ] || { echo "FAIL: $BUILD_DIR/$program not built"; exit 1; }
done
command -v tmux >/dev/null || { echo "FAIL: tmux not installed"; exit 1; }

SOCKET=torvane-$1-$$-$RANDOM
WORK=$(mktemp -d)
PIDS=()   # helpers in the background, such as simulated modems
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

CURRENT=""   # the session the checks look at
fail() {
    echo "FAIL: $*"
    if [ -n "$CURRENT" ]; then
        echo "--- screen of $CURRENT:"
        T capture-pane -p -t "$CURRENT" 2>/dev/null
        if [ -f "$WORK/$CURRENT/torvane.log" ]; then
            echo "--- end of the debug log of $CURRENT:"
            tail -n 30 "$WORK/$CURRENT/torvane.log" | tr -d '\r'
        fi
    fi
    local f
    for f in "$WORK"/*.err; do
        [ -s "$f" ] && { echo "--- $f:"; cat "$f"; }
    done
    exit 1
}

# Polls until the check succeeds, for at most SECONDS, and never for less
# than DEADLINE_SECONDS: the deadlines are for a loaded machine.
within() {   # seconds check...
    local end=$((SECONDS + ($1 > ${DEADLINE_SECONDS:-0} ? $1 : ${DEADLINE_SECONDS:-0})))
    shift
    while ! "$@"; do
        [ $SECONDS -lt $end ] || return 1
        sleep 0.02
    done
}
eventually() { within "$DEADLINE_SECONDS" "$@"; }

screen() { T capture-pane -p -t "$CURRENT"; }
coloured() { T capture-pane -p -e -t "$CURRENT"; }
shows() { screen | grep -qF -- "$1"; }
lacks() { ! screen | grep -qF -- "$1"; }
shows_coloured() { coloured | grep -qE -- "$1"; }
finished() { [ -f "$WORK/$CURRENT.rc" ]; }
running() { [ -s "$WORK/$CURRENT.pid" ]; }
pid() { cat "$WORK/$CURRENT.pid"; }
exit_code() { cat "$WORK/$CURRENT.rc"; }
keys() { T send-keys -t "$CURRENT" "$@"; }
debug_log() { tr -d '\r' <"$WORK/$CURRENT/torvane.log"; }
# Whether the program sits in its key wait: poll on the terminal (the serial
# waits use ppoll). There it has taken, or dropped, every key typed before:
# the barrier for a check that earlier keys did nothing. (x86-64's number.)
awaiting_key() {
    local call
    [ "$(uname -m)" = x86_64 ] || fail "awaiting_key knows x86-64's system call numbers only"
    read -r call _ 2>/dev/null <"/proc/$(pid)/syscall" || return 1
    [ "$call" = 7 ]
}
menu_up() { eventually shows " Quit                " || fail "$CURRENT: main menu not shown"; }

cat >"$WORK/tmux.conf" <<'EOF'
set -g status off
set -g default-terminal tmux-256color
set -sg escape-time 0
EOF

cat >"$WORK/run.sh" <<'EOF'
name=$1; shift
stty -g >"$name.before"
echo "MARKER-$name"
# Ctrl-C and Ctrl-\ reach the whole process group; this shell lives on to report.
trap : INT QUIT
(cd "$name" && exec sh -c 'echo $$ >"../$0.pid.tmp" && mv "../$0.pid.tmp" "../$0.pid" && exec "$@"' "$name" "$@")
rc=$?
# The settings after are written before the exit code, which the test waits for.
stty -g >"$name.after"
echo $rc >"$name.rc.tmp" && mv "$name.rc.tmp" "$name.rc"
exec cat >/dev/null
EOF

# Starts a session and makes it the current one; SIZE (80x25) and LOCALE
# (C.UTF-8) may be set for the call, and ALTSCREEN=off for a terminal that
# ignores the alternate screen (GNU screen as it comes).
start() {   # name program-words...
    local name=$1 size=${SIZE:-80x25}
    shift
    CURRENT=$name
    mkdir -p "$WORK/$name"
    local cmd="env LC_ALL=${LOCALE:-C.UTF-8} sh run.sh $name $*"
    # In the same command as the session, so before the program's output.
    local options=(";" set-option -w -t "$name" alternate-screen "${ALTSCREEN:-on}")
    if [ -z "$(T list-sessions 2>/dev/null)" ]; then
        T -f "$WORK/tmux.conf" new-session -d -s "$name" -x "${size%x*}" -y "${size#*x}" -c "$WORK" "$cmd" \
            "${options[@]}" || fail "tmux did not start"
    else
        T new-session -d -s "$name" -x "${size%x*}" -y "${size#*x}" -c "$WORK" "$cmd" "${options[@]}" ||
            fail "tmux session $name did not start"
    fi
    eventually running || fail "$name: program did not start"
}

# The program ended with the exit code and gave the terminal back as it was:
# same settings, the user's screen back, the cursor shown, no keypad mode.
given_back() {   # exit-code
    eventually finished || fail "$CURRENT: program did not end"
    [ "$(exit_code)" = "$1" ] || fail "$CURRENT: exit code $(exit_code), want $1"
    cmp -s "$WORK/$CURRENT.before" "$WORK/$CURRENT.after" ||
        fail "$CURRENT: terminal settings changed: $(cat "$WORK/$CURRENT.before") -> $(cat "$WORK/$CURRENT.after")"
    eventually shows "MARKER-$CURRENT" || fail "$CURRENT: the user's screen was not restored"
    lacks "Halvo FLASH Downloader" || fail "$CURRENT: the program's screen is still shown"
    local flags
    flags=$(T display -p -t "$CURRENT" '#{alternate_on} #{cursor_flag} #{keypad_cursor_flag}')
    [ "$flags" = "0 1 0" ] || fail "$CURRENT: alternate screen, cursor, keypad flags are '$flags', want '0 1 0'"
}

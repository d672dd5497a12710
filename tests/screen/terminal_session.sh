#!/bin/bash
# The real program in a real terminal (tmux at 80x25): the title window and
# main menu, keys, help, the address box, and the terminal given back as it
# was after Esc, Ctrl-C, SIGTERM and a crash signal; a small terminal and a
# missing terminal are refused.
set -u
BUILD_DIR=$(cd "$1" && pwd)
BIN=$BUILD_DIR/torvane
[ -x "$BIN" ] || { echo "FAIL: $BIN not built"; exit 1; }
command -v tmux >/dev/null || { echo "FAIL: tmux not installed"; exit 1; }

SOCKET=torvane-screen-$$-$RANDOM
WORK=$(mktemp -d)
cleanup() {
    tmux -L "$SOCKET" kill-server 2>/dev/null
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
    fi
    exit 1
}

screen() { T capture-pane -p -t "$CURRENT"; }
coloured() { T capture-pane -p -e -t "$CURRENT"; }

# Polls until the check succeeds or the deadline passes.
DEADLINE_SECONDS=15
eventually() {
    local end=$((SECONDS + DEADLINE_SECONDS))
    while ! "$@"; do
        [ $SECONDS -lt $end ] || return 1
        sleep 0.02
    done
}
shows() { screen | grep -qF -- "$1"; }
lacks() { ! screen | grep -qF -- "$1"; }
shows_coloured() { coloured | grep -qE -- "$1"; }
finished() { [ -f "$WORK/$CURRENT.rc" ]; }
running() { [ -s "$WORK/$CURRENT.pid" ]; }

cat >"$WORK/tmux.conf" <<'EOF'
set -g status off
set -g default-terminal tmux-256color
set -sg escape-time 0
EOF

# Runs the program in a pane of its own, framed by the terminal settings and
# a marker line before and the exit code and settings after.
cat >"$WORK/run.sh" <<'EOF'
name=$1; shift
stty -g >"$name.before"
echo "MARKER-$name"
# Ctrl-C reaches the whole process group; this shell must live on to report.
trap : INT QUIT
sh -c 'echo $$ >"$0.pid.tmp" && mv "$0.pid.tmp" "$0.pid" && exec "$@"' "$name" "$@"
echo $? >"$name.rc.tmp" && mv "$name.rc.tmp" "$name.rc"
stty -g >"$name.after"
# Keep the pane alive so that its screen and modes can still be read.
exec cat >/dev/null
EOF

start() {   # name width height program-words...
    local name=$1 width=$2 height=$3
    shift 3
    CURRENT=$name
    if [ -z "$(T list-sessions 2>/dev/null)" ]; then
        T -f "$WORK/tmux.conf" new-session -d -s "$name" -x "$width" -y "$height" -c "$WORK" \
            "env LC_ALL=${LOCALE:-C.UTF-8} sh run.sh $name $*" || fail "tmux did not start"
    else
        T new-session -d -s "$name" -x "$width" -y "$height" -c "$WORK" \
            "env LC_ALL=${LOCALE:-C.UTF-8} sh run.sh $name $*" || fail "tmux session $name did not start"
    fi
    eventually running || fail "$name: program did not start"
}

exit_code() { cat "$WORK/$CURRENT.rc"; }

# The terminal as it was: same settings, the user's screen back, the cursor
# shown, no keypad mode.
terminal_given_back() {
    eventually finished || fail "$CURRENT: program did not end"
    cmp -s "$WORK/$CURRENT.before" "$WORK/$CURRENT.after" ||
        fail "$CURRENT: terminal settings changed: $(cat "$WORK/$CURRENT.before") -> $(cat "$WORK/$CURRENT.after")"
    eventually shows "MARKER-$CURRENT" || fail "$CURRENT: the user's screen was not restored"
    lacks "Halvo FLASH Downloader" || fail "$CURRENT: the program's screen is still shown"
    local flags
    flags=$(T display -p -t "$CURRENT" '#{alternate_on} #{cursor_flag} #{keypad_cursor_flag}')
    [ "$flags" = "0 1 0" ] || fail "$CURRENT: alternate screen, cursor, keypad flags are '$flags', want '0 1 0'"
}

menu_up() { eventually shows " Quit                " || fail "$CURRENT: main menu not shown"; }

# --- A whole session in colour, with the debug log --------------------------
start main 80 25 "$BIN" debug sim
menu_up
screen | grep -qF "╔══════════════════════════════════════════════════════════════════════════════╗" ||
    fail "title frame missing"
shows "║                        Halvo FLASH Downloader v1.28                          ║" || fail "banner missing"
shows "                           ╔═════════════════════╗" || fail "menu frame missing"
shows "║ Help on Torvane     ║" || fail "menu row missing"
eventually shows_coloured '47mHelp on Torvane' || fail "first row not highlighted"

T send-keys -t main Down
eventually shows_coloured '47mCOM1 - io addr \$3F8' || fail "Down did not move the highlight"
T send-keys -t main Up
eventually shows_coloured '47mHelp on Torvane' || fail "Up did not move the highlight back"

T send-keys -t main Enter
eventually shows "Torvane allows you to upgrade your HalvoFax to the current" || fail "help screen did not open"
shows "a question mark at 9600 baud while in \"Flash\" mode." || fail "help screen's last line missing"
T send-keys -t main x
eventually lacks "Torvane allows you to upgrade" || fail "help screen did not close"
menu_up
eventually shows_coloured '47mHelp on Torvane' || fail "menu not back on its first row"

T send-keys -t main o
eventually shows_coloured '47mOther COM port' || fail "hot letter o did not move the highlight"
T send-keys -t main Enter
eventually shows "Enter the IO address for the UART in hex" || fail "address box did not open"
T send-keys -t main -l -- "-1"
eventually shows "║ -1" || fail "typed address not shown"
T send-keys -t main Enter
# No device at 0xFFFF: the port check says so, or the menu comes straight back.
eventually shows "No UART or Modem found" || fail "no notice after the port check"
T send-keys -t main Enter
eventually lacks "No UART or Modem found" || fail "notice did not close"
menu_up

# A resize redraws; the screen is whole again at 80x25.
T resize-window -t main -x 60 -y 20
T resize-window -t main -x 80 -y 25
eventually shows "║     Copyright (c) 1995-1997 Halvo Communications. All rights reserved.       ║" ||
    fail "title not whole after a resize"
menu_up

T send-keys -t main Escape
terminal_given_back
[ "$(exit_code)" = 0 ] || fail "Esc: exit code $(exit_code), want 0"
log=$(tr -d '\r' <"$WORK/torvane.log")
grep -qF "*** Check COM Other -- IO address: ffff" <<<"$log" || fail "log lacks the port choice: $log"
[ "$(tail -n 1 <<<"$log")" = "*** End of run ***" ] || fail "log does not end with the last line: $log"

# --- Monochrome, through the BIOS path, without UTF-8: no colour, the frames
# in the terminal's own line drawing characters ---------------------------------
LOCALE=C start mono 80 25 "$BIN" mono bios
menu_up
shows "x                        Halvo FLASH Downloader v1.28                          x" ||
    fail "mono: banner or its frame missing"
shows "lqqqqqqqqqqqqqqqqqqqqqk" || fail "mono: menu frame not in line drawing characters"
! coloured | grep -qE $'\e\\[(3[0-7]|4[0-7])m' || fail "mono: colours were used"
shows_coloured $'\e\\[7mHelp on Torvane' || fail "mono: highlight is not reverse video"
T send-keys -t mono q Enter
terminal_given_back
[ "$(exit_code)" = 0 ] || fail "mono: Quit gave exit code $(exit_code)"

# --- Signals: the terminal comes back, the exit status tells the signal ------
start interrupt 80 25 "$BIN"
menu_up
T send-keys -t interrupt C-c
terminal_given_back
[ "$(exit_code)" = 130 ] || fail "Ctrl-C: exit code $(exit_code), want 130"

for signal in TERM:143 HUP:129 SEGV:139; do
    start "sig${signal%%:*}" 80 25 "$BIN"
    menu_up
    kill -s "${signal%%:*}" "$(cat "$WORK/$CURRENT.pid")"
    terminal_given_back
    [ "$(exit_code)" = "${signal##*:}" ] || fail "SIG${signal%%:*}: exit code $(exit_code), want ${signal##*:}"
done

# --- Refusals -----------------------------------------------------------------
start small 70 20 "$BIN"
eventually finished || fail "small terminal: program did not end"
[ "$(exit_code)" = 1 ] || fail "small terminal: exit code $(exit_code), want 1"
shows "needs a terminal of at least 80x25" || fail "small terminal: no message"
cmp -s "$WORK/small.before" "$WORK/small.after" || fail "small terminal: settings changed"

CURRENT=""
message=$("$BIN" </dev/null 2>&1 >/dev/null)
code=$?
[ $code = 1 ] || fail "no terminal: exit code $code, want 1"
grep -q "needs a terminal" <<<"$message" || fail "no terminal: message was '$message'"

echo "PASS"

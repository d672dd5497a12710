#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# The real program in a real terminal (tmux at 80x25): the title window and
# main menu, keys, help, the address box, and the terminal given back as it
# was after Esc, Ctrl-C, SIGTERM and a crash signal, and cleared where there
# is no alternate screen; the PC's colours on 256 colours, the eight-colour
# mapping on eight; the cursor out of the way where it cannot be hidden; the
# picture centred on a larger terminal; a small terminal, a terminal type that
# cannot position the cursor and a missing terminal are refused.
# shellcheck source=../lib/tmux_session.bash
source "$(dirname "$0")/../lib/tmux_session.bash" screen "$1"
DEADLINE_SECONDS=120

# --- A whole session in colour, with the debug log --------------------------
# tmux-256color: the PC's colours as 256-colour indices (black on light grey
# 16 on 248, the title's blue 19 on cyan 37, the help's brown 130).
highlight='48;5;248m'
start main "$BIN" debug sim
menu_up
shows_coloured $'\e\\[38;5;19m\e\\[48;5;37m╔═' || fail "title frame not blue on cyan (19 on 37)"
screen | grep -qF "╔══════════════════════════════════════════════════════════════════════════════╗" ||
    fail "title frame missing"
shows "║                        Halvo FLASH Downloader v1.28                          ║" || fail "banner missing"
shows "                           ╔═════════════════════╗" || fail "menu frame missing"
shows "║ Help on Torvane     ║" || fail "menu row missing"
eventually shows_coloured "$highlight"'Help on Torvane' || fail "first row not highlighted"

keys Down
eventually shows_coloured "$highlight"'COM1 - io addr \$3F8' || fail "Down did not move the highlight"
keys Up
eventually shows_coloured "$highlight"'Help on Torvane' || fail "Up did not move the highlight back"

keys Enter
eventually shows "Torvane allows you to upgrade your HalvoFax to the current" || fail "help screen did not open"
shows "a question mark at 9600 baud while in \"Flash\" mode." || fail "help screen's last line missing"
help_colours() {   # frame-pattern text-pattern
    shows_coloured "$1╔═══" || fail "help frame not in $1: $(coloured | sed -n 8p | cat -v)"
    shows_coloured "║$2       Torvane allows you" || fail "help text not in $2: $(coloured | sed -n 9p | cat -v)"
}
help_colours $'\e\\[38;5;19m\e\\[48;5;130m' $'\e\\[38;5;248m'   # blue on brown; light grey
keys x
eventually lacks "Torvane allows you to upgrade" || fail "help screen did not close"
menu_up
eventually shows_coloured "$highlight"'Help on Torvane' || fail "menu not back on its first row"

keys o
eventually shows_coloured "$highlight"'Other COM port' || fail "hot letter o did not move the highlight"
keys Enter
eventually shows "Enter the IO address for the UART in hex" || fail "address box did not open"
keys -l -- "-1"
eventually shows "║ -1" || fail "typed address not shown"
keys Enter
# No device at 0xFFFF: the port check says so, or the menu comes straight back.
eventually shows "No UART or Modem found" || fail "no notice after the port check"
keys Enter
eventually lacks "No UART or Modem found" || fail "notice did not close"
menu_up

# A resize redraws; the screen is whole again at 80x25.
T resize-window -t main -x 60 -y 20
T resize-window -t main -x 80 -y 25
eventually shows "║     Copyright (c) 1995-1997 Halvo Communications. All rights reserved.       ║" ||
    fail "title not whole after a resize"
menu_up

keys Escape
given_back 0
log=$(debug_log)
grep -qF "*** Check COM Other -- IO address: ffff" <<<"$log" || fail "log lacks the port choice: $log"
[ "$(tail -n 1 <<<"$log")" = "*** End of run ***" ] || fail "log does not end with the last line: $log"

# --- Monochrome, through the BIOS path, without UTF-8: no colour, the frames
# in the terminal's own line drawing characters ---------------------------------
LOCALE=C start mono "$BIN" mono bios
menu_up
shows "x                        Halvo FLASH Downloader v1.28                          x" ||
    fail "mono: banner or its frame missing"
shows "lqqqqqqqqqqqqqqqqqqqqqk" || fail "mono: menu frame not in line drawing characters"
! coloured | grep -qE $'\e\\[(3[0-7]|4[0-7])m' || fail "mono: colours were used"
shows_coloured $'\e\\[7mHelp on Torvane' || fail "mono: highlight is not reverse video"
keys q Enter
given_back 0

# --- Eight colours: the terminal's own eight, as before ----------------------
highlight='47m'
start eight env TERM=screen "$BIN"
menu_up
eventually shows_coloured "$highlight"'Help on Torvane' || fail "eight colours: highlight not on white"
keys Enter
eventually shows "Torvane allows you to upgrade" || fail "eight colours: help screen did not open"
help_colours $'\e\\[34m\e\\[43m' $'\e\\[37m'   # blue on yellow; white
! coloured | grep -qF '8;5;' || fail "eight colours: a 256-colour index was used"
keys x Escape
given_back 0

# --- No alternate screen (vt100, linux; a terminal that ignores it): nothing
# of the picture stays after Quit, Ctrl-C or SIGTERM --------------------------
cleared() {   # exit-code
    eventually finished || fail "$CURRENT: program did not end"
    [ "$(exit_code)" = "$1" ] || fail "$CURRENT: exit code $(exit_code), want $1"
    cmp -s "$WORK/$CURRENT.before" "$WORK/$CURRENT.after" || fail "$CURRENT: terminal settings changed"
    [ -z "$(screen | tr -d ' \n')" ] || fail "$CURRENT: the screen was not cleared"
    [ "$(T display -p -t "$CURRENT" '#{cursor_flag}')" = 1 ] || fail "$CURRENT: cursor not shown"
}
for terminal in vt100:on linux:on screen:off; do
    for how in Escape C-c TERM; do
        ALTSCREEN=${terminal#*:} start "clear-${terminal%:*}-$how" env TERM="${terminal%:*}" "$BIN"
        menu_up
        case $how in
        TERM) kill -s TERM "$(pid)" && cleared 143 ;;
        C-c) keys C-c && cleared 130 ;;
        *) keys "$how" && cleared 0 ;;
        esac
    done
done

# --- vt100 cannot hide the cursor: it waits in the bottom-right corner, and
# stands in the address box when that shows it ------------------------------
cursor_at() { [ "$(T display -p -t "$CURRENT" '#{cursor_x},#{cursor_y}')" = "$1" ]; }
start vt100 env TERM=vt100 "$BIN"
menu_up
eventually cursor_at 79,24 || fail "vt100: cursor not parked: $(T display -p -t vt100 '#{cursor_x},#{cursor_y}')"
keys Down
eventually shows_coloured '7mCOM1 - io addr' || fail "vt100: Down did not move the highlight"
cursor_at 79,24 || fail "vt100: cursor left the corner after Down"
keys o Enter
eventually shows "Enter the IO address for the UART in hex" || fail "vt100: address box did not open"
keys 3
eventually cursor_at 20,11 || fail "vt100: cursor not after the typed digit in the address box"
keys Escape
menu_up
keys Escape
cleared 0

# --- Signals: the terminal comes back, the exit status tells the signal ------
start interrupt "$BIN"
menu_up
keys C-c
given_back 130

for signal in TERM:143 HUP:129 SEGV:139; do
    start "sig${signal%%:*}" "$BIN"
    menu_up
    kill -s "${signal%%:*}" "$(pid)"
    given_back "${signal##*:}"
done

# --- Centred on a larger terminal, and again after a resize -------------------
SIZE=100x30 start large "$BIN"
menu_up
title_top="╔$(printf '═%.0s' $(seq 78))╗"
title_at() {   # row margin: the title's top frame on that row, that far in
    [ "$(screen | sed -n "$1p")" = "$2$title_top" ]
}
eventually title_at 3 "          " || fail "large terminal: title not centred at 100x30"
T resize-window -t large -x 90 -y 27
eventually title_at 2 "     " || fail "large terminal: title not centred again at 90x27"
keys Escape
given_back 0

# --- Refusals: the reason and how to mend it, the terminal untouched ----------
refused() {   # what-is-checked text...
    eventually finished || fail "$1: program did not end"
    [ "$(exit_code)" = 1 ] || fail "$1: exit code $(exit_code), want 1"
    local text
    for text in "${@:2}"; do
        shows "$text" || fail "$1: no \"$text\""
    done
    lacks "═" || fail "$1: the screen was drawn on"
    cmp -s "$WORK/$CURRENT.before" "$WORK/$CURRENT.after" || fail "$1: settings changed"
}
SIZE=70x20 start small "$BIN"
refused "small terminal" "needs a terminal of at least 80x25 characters (this one is 70x"   # wraps at 70
SIZE=80x24 start usual "$BIN"
refused "80x24 terminal" "(this one is 80x24)" "in an xterm, run: resize -s 25 80" \
    "In tmux or screen, make the window itself that large"
start dumb env TERM=dumb "$BIN"
refused "TERM=dumb" "needs a terminal that can position the cursor (TERM is dumb)" "Set TERM to the type"
start unknown env TERM=no-such-terminal "$BIN"
refused "unknown TERM" "needs a known terminal type (TERM is no-such-terminal)"

CURRENT=""
message=$("$BIN" </dev/null 2>&1 >/dev/null)
code=$?
[ $code = 1 ] || fail "no terminal: exit code $code, want 1"
grep -q "needs a terminal" <<<"$message" || fail "no terminal: message was '$message'"

echo "PASS"

#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# The signals that end a run, sent to the real program in a real terminal
# (tmux at 80x25), at the main menu and in the middle of a download to a
# simulated modem on a pseudo-terminal, and a crash signal in the stream:
# each time the terminal is given back as it was, the debug log holds every
# line written before the signal, and the exit status is 128 + the signal.
# SIGPIPE and SIGXFSZ are ignored.
# (That the modem lines drop on a signal is tested on the simulated line,
# where they can be seen: a pseudo-terminal has none.)
# shellcheck source=../lib/tmux_session.bash
source "$(dirname "$0")/../lib/tmux_session.bash" signals "$1" \
    tools/torvane-modem tools/torvane-pack tools/make-demo-firmware
DEADLINE_SECONDS=120
MODEM=$BUILD_DIR/tools/torvane-modem
PACK=$BUILD_DIR/tools/torvane-pack
FIRMWARE=$BUILD_DIR/tools/make-demo-firmware

# A star in the progress bar (screen row 15, inside the window's frame).
streaming() { screen | sed -n 15p | grep -qE '│ *\*'; }

# The program's own file with the demo firmware behind it, unmarked: the
# pty leads to a simulated modem.
mkdir -p "$WORK/fw"
blocks=$("$FIRMWARE" --unmarked "$WORK/fw") || fail "demo firmware not made"
# shellcheck disable=SC2086
"$PACK" --image "$BIN" --out "$WORK/torvane" $blocks >/dev/null || fail "firmware not packed"
PAYLOAD=$(stat -c %s "$WORK/fw/demo-1301.hex")

# A fresh simulated modem on a pseudo-terminal: a T28c International whose
# firmware is older than the demo firmware.
modem_up() { [ -n "$(head -n 1 "$WORK/modem.out" 2>/dev/null)" ]; }
start_modem() {
    [ ${#PIDS[@]} = 0 ] || { kill "${PIDS[-1]}" 2>/dev/null; wait "${PIDS[-1]}" 2>/dev/null; }
    rm -f "$WORK/modem.out"
    "$MODEM" --model 0x1301 --firmware-version V3.10 --country 49 >"$WORK/modem.out" 2>"$WORK/modem.err" &
    PIDS+=($!)
    eventually modem_up || fail "torvane-modem did not start: $(cat "$WORK/modem.err")"
    PTY=$(head -n 1 "$WORK/modem.out")
    [ -c "$PTY" ] || fail "torvane-modem gave no terminal: $PTY"
}

start_at_menu() {   # name
    start "$1" "$WORK/torvane" debug "com1=$PTY"
    menu_up
}

log_ends_with() {   # last lines...
    local last want
    last=$(debug_log | tail -n $#)
    want=$(printf '%s\n' "$@")
    [ "$last" = "$want" ] || fail "$CURRENT: log ends with '$last', want '$want'"
}

screen_moved_from() { finished || [ "$(coloured)" != "$1" ]; }

send() {   # how (key:NAME or kill:SIGNAL)
    case $1 in
        key:*) keys "${1#key:}" ;;
        kill:*) kill -s "${1#kill:}" "$(pid)" ;;
    esac
}

# --- At the main menu: the log holds the inventory ----------------------------
n=0
for c in key:C-c:130 kill:TERM:143 kill:HUP:129 'key:C-\:131' kill:QUIT:131 \
    kill:USR1:138 kill:USR2:140 kill:ALRM:142 kill:VTALRM:154 kill:PROF:155; do
    how=${c%:*}
    n=$((n + 1))
    start_modem
    start_at_menu "menu-$n"
    send "$how"
    given_back "${c##*:}"
    log_ends_with "T28 Internal: V3.20"
done

# --- SIGPIPE and SIGXFSZ: ignored, the program goes on ------------------------
for sig in PIPE XFSZ; do
    start_modem
    start_at_menu "ignored-$sig"
    eventually awaiting_key || fail "$CURRENT: the program does not wait for a key at the menu"
    before=$(coloured)
    kill -s "$sig" "$(pid)"
    # The key after the signal moves the highlight: the program went on.
    keys Down
    eventually screen_moved_from "$before" || fail "$CURRENT: no answer to a key after SIG$sig"
    finished && fail "$CURRENT: SIG$sig ended the run"
    keys q Enter
    given_back 0
done

# --- Under a file-size limit of 0: the log header's first write fails and is
# reported at the end like any other write failure; SIGXFSZ ends nothing. ---
printf 'ulimit -f 0\nexec "$@"\n' >"$WORK/no-file-size.sh"
start "file-size-0" sh "$WORK/no-file-size.sh" "$WORK/torvane" debug sim
menu_up
keys q Enter
given_back 0
eventually shows "torvane: the debug log torvane.log is incomplete: File too large" ||
    fail "$CURRENT: the failed write was not reported"
[ -f "$WORK/$CURRENT/torvane.log" ] && [ ! -s "$WORK/$CURRENT/torvane.log" ] ||
    fail "$CURRENT: the log should be there and empty"

# --- In the middle of the stream: every line up to the stream's start is in
# the log, then the signal that ended it; the load never completes. (A
# hang-up lets the upgrade finish: tests/e2e.) --------------------------------
for c in kill:INT:130:SIGINT kill:TERM:143:SIGTERM kill:QUIT:131:SIGQUIT kill:USR1:138:SIGUSR1 \
    'kill:SEGV:139:a crash'; do
    how=${c%%:[0-9]*}
    rest=${c#"$how":}
    start_modem
    start_at_menu "stream-${how#kill:}"
    keys 1 Enter
    eventually shows "Upgrade version: V3.20" || fail "$CURRENT: no upgrade offer"
    keys u Enter
    eventually streaming || fail "$CURRENT: the stream did not start"
    send "$how"
    given_back "${rest%%:*}"
    log_ends_with "*** Downloading $PAYLOAD byte to modem." "*** Run ended by ${rest#*:} during the upgrade"
done

echo "PASS"

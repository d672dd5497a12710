# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# Shared by the tmux upgrade tests: the real program in tmux at 80x25 on the
# pseudo-terminal of a simulated modem (torvane-modem), carrying the demo
# firmware.
#
# usage: source tmux_lib.bash BUILD_DIR
# shellcheck source=../lib/tmux_session.bash
source "$(dirname "${BASH_SOURCE[0]}")/../lib/tmux_session.bash" e2e "$1" \
    tools/torvane-pack tools/torvane-modem tools/make-demo-firmware
DEADLINE_SECONDS=120

# The steps of an upgrade take their own times, so each wait says its own;
# none is shorter than DEADLINE_SECONDS, for a loaded machine.
wait_for() {   # text seconds
    local secs=$(($2 > DEADLINE_SECONDS ? $2 : DEADLINE_SECONDS))
    within "$secs" shows "$1" || fail "\"$1\" not shown within $secs s"
}

# The demo firmware, packed into a copy of the program; the modem reads at
# the line's real speed, so a small image keeps the test short. Unmarked:
# the real port it goes to (a pty) leads to a simulated modem.
pack_demo() {   # image size
    "$BUILD_DIR/tools/make-demo-firmware" --unmarked --image-size "$1" "$WORK/fw" >"$WORK/blocks.txt" ||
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
    within 15 test -s "$out" || fail "torvane-modem gave no terminal"
    MODEM_PTY=$(head -n 1 "$out")
    [ -e "$MODEM_PTY" ] || fail "torvane-modem's terminal $MODEM_PTY does not exist"
}

# The packed program, in a session of its own.
start_torvane() {   # words...
    start e2e "$WORK/torvane" "$@"
}

log_has() {   # text
    debug_log | grep -qF -- "$1" || fail "the debug log lacks \"$1\""
}

# The UUCP locks of the ptys /dev/pts/N..., under both names peers give
# them, that no living process holds: a test's own peers leave none behind.
remove_dead_locks() {   # N...
    local n lock pid
    for n in "$@"; do
        for lock in "/var/lock/LCK..$n" "/var/lock/LCK..pts_$n"; do
            pid=$( { tr -d ' \n' <"$lock"; } 2>/dev/null) || continue
            kill -0 "$pid" 2>/dev/null || rm -f "$lock"
        done
    done
}

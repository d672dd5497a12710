# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# Sourced by a test's /guest.sh inside the guest (busybox sh).
#
# run_program ARG...: runs /bin/torvane ARG... on the console and, for every
# line TEXT that guest_mark sends meanwhile, writes "MARK TEXT UPTIME TICKS"
# to the output channel: the guest's uptime and the user plus system clock
# ticks that torvane has used so far (from /proc). Then "TORVANE-RC N" and
# the debug log between LOG-BEGIN and LOG-END.
run_program() {
    # A command run with & gets /dev/null for its input unless told
    # otherwise: keep the console.
    exec 5<&0
    /bin/torvane "$@" <&5 5<&- &
    pid=$!
    exec 5<&-
    [ -n "${GUEST_CTL:-}" ] && [ -e "$GUEST_CTL" ] || echo "NO-CTL-PORT '${GUEST_CTL:-}': marks go unanswered" >&3
    (
        while read -r mark; do
            set -- $(cut -d' ' -f14,15 /proc/$pid/stat 2>/dev/null)
            echo "MARK $mark $(cut -d' ' -f1 /proc/uptime) $((${1:-0} + ${2:-0}))" >&3
        done <"$GUEST_CTL"
    ) &
    reader=$!
    wait $pid
    echo "TORVANE-RC $?" >&3
    kill $reader 2>/dev/null
    echo "LOG-BEGIN" >&3
    cat torvane.log >&3
    echo "LOG-END" >&3
}

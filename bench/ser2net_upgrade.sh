#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# The real path through a terminal server: the built torvane, in tmux at
# 80x25, upgrades torvane-modem at 57600 baud through ser2net (RFC 2217 on
# the loopback) with the delaying proxy adding round trips of 0, 20 and
# 100 ms, and the same modem on its local pty, in the same run. For each it
# prints the medians of REPS runs: the stream time (first payload byte to
# the last, as the modem timed them) and its ratio to the local pty's, the
# program's CPU time from the upgrade's start to its end and its ratio to
# the local pty's, and the most bytes
# the program sent on past one of the boot loader's XOFFs. Goals beside.
#
# usage: bench/ser2net_upgrade.sh BUILD_DIR [REPS [torvane-modem option...]]
#   e.g. REPS 5, or 3 --rx-buffer 1024 to see a modem with a bigger buffer
set -u
build=$1
reps=${2:-3}
shift $(($# < 2 ? $# : 2))
modem_options=("$@")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../tests/e2e/rfc2217_lib.bash
source "$here/../tests/e2e/rfc2217_lib.bash" "$build"
# shellcheck source=../tests/lib/proxy_lib.bash
source "$here/../tests/lib/proxy_lib.bash"

ratio_goal=1.02   # stream time at 20 ms over the local pty's
pack_demo 16384
headroom=$(modem_headroom)

cpu_ns() { awk '{ print $1 }' "/proc/$1/schedstat" 2>/dev/null || echo 0; }

# One upgrade; RESULT is "STREAM_S CPU_S OVERSHOOT LOST" or "failed: ...".
upgrade_once() {   # local|rtt-ms run-number
    local rtt=$1 n=$2 events name cpu0 cpu1
    name=b$rtt-$n
    events=$WORK/events-$name
    start_modem --model 0x1301 --firmware-version V3.10 --country 49 --events "$events" "${modem_options[@]}"
    modem_port "$rtt"
    start "$name" "$WORK/torvane" "com1=$MODEM_PORT"
    RESULT="failed: no offer"
    within 30 shows "COM1 - io addr" && keys 1 Enter && within 120 shows "Upgrade version:" || return
    cpu0=$(cpu_ns "$(pid)")
    keys u Enter
    within 600 eval 'shows "upgraded successfully" || shows "failed to upgrade"'
    cpu1=$(cpu_ns "$(pid)")
    local flow
    flow=$(modem_flow "$events" || echo "? ? ?")
    if shows "upgraded successfully"; then
        RESULT=$(awk -v c0="$cpu0" -v c1="$cpu1" -v flow="$flow" '$2 == "load" { s = ($5 - $4) / 1e6 }
            END { split(flow, f, " "); printf "%.3f %.4f %s %s\n", s, (c1 - c0) / 1e9, f[2], f[3] }' "$events")
    else
        RESULT="failed: $flow"
    fi
    keys Enter
    within 30 shows "COM1 - io addr"
    keys q Enter
    within 30 finished
    local p
    for p in "${PIDS[@]}"; do
        kill "$p" 2>/dev/null
        wait "$p" 2>/dev/null
    done
    PIDS=()
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

echo "torvane upgrading torvane-modem at 57600 through ser2net and a delaying proxy, against the local pty;"
echo "medians of $reps runs; CPU is the program's own from the upgrade's start to its end;"
echo "the modem's boot loader takes $headroom bytes past its XOFF${modem_options[*]:+ (modem: ${modem_options[*]})}."
echo "goals: stream time at 20 ms <= $ratio_goal x the local pty's; CPU <= 1.0 x the local pty's; overshoot <= $headroom"
declare -A stream cpu over failures
for n in $(seq "$reps"); do
    for rtt in local 0 20 100; do
        upgrade_once "$rtt" "$n"
        read -r s c o l _ <<<"$RESULT"
        if [ "$s" = failed: ]; then
            failures[$rtt]="${failures[$rtt]:-}[$c $o $l]"
            continue
        fi
        stream[$rtt]="${stream[$rtt]:-} $s"
        cpu[$rtt]="${cpu[$rtt]:-} $c"
        over[$rtt]="${over[$rtt]:-} $o"
    done
done
local_s=$(tr ' ' '\n' <<<"${stream[local]:-}" | median)
local_c=$(tr ' ' '\n' <<<"${cpu[local]:-}" | median)
printf "%-10s %10s %8s %10s %9s %10s  %s\n" "path" "stream s" "ratio" "CPU s" "CPU ratio" "overshoot" "judged"
for rtt in local 0 20 100; do
    label=$rtt
    [ "$rtt" = local ] || label="$rtt ms"
    s=$(tr ' ' '\n' <<<"${stream[$rtt]:-}" | median)
    c=$(tr ' ' '\n' <<<"${cpu[$rtt]:-}" | median)
    o=$(tr ' ' '\n' <<<"${over[$rtt]:-}" | sort -g | tail -1)
    if [ -z "$s" ]; then
        printf "%-10s every run failed (holds, most past an XOFF, lost): %s\n" "$label" "${failures[$rtt]:-}"
        continue
    fi
    ratio=$(awk -v a="$s" -v b="$local_s" 'BEGIN { printf "%.4f", (b > 0 ? a / b : 0) }')
    cratio=$(awk -v a="$c" -v b="$local_c" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
    verdict=""
    if [ "$rtt" != local ]; then
        awk -v c="$c" -v l="$local_c" 'BEGIN { exit !(c <= l) }' && verdict="CPU met" || verdict="CPU MISSED"
    fi
    if [ "$rtt" = 20 ]; then
        awk -v r="$ratio" -v g="$ratio_goal" 'BEGIN { exit !(r <= g) }' && verdict="$verdict, ratio met" ||
            verdict="$verdict, ratio MISSED"
    fi
    [ "${o:-0}" -le "$headroom" ] 2>/dev/null || verdict="$verdict, overshoot MISSED"
    [ -n "${failures[$rtt]:-}" ] && verdict="$verdict; failed runs: ${failures[$rtt]}"
    printf "%-10s %10.3f %8s %10.4f %9s %10s  %s\n" "$label" "$s" "$ratio" "$c" "$cratio" "$o" "$verdict"
done

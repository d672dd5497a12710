# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# The programs a fax server shares its lines with (picocom, minicom, Taylor
# cu, and sendfax where it can be run), each on the pty of a simulated modem, both ways: the peer holds the
# line and torvane and torvane-batch refuse it, saying nothing into it;
# torvane holds the line and the peer is kept out; the peer killed leaves
# its lock, which torvane-batch removes as stale.
#
# usage: source line_peers.bash BUILD_DIR MODE
#   MODE root: everything as root (the lock files and flock keep peers out;
#   root passes TIOCEXCL). MODE nobody: torvane as an unprivileged user,
#   against a root peer's live lock (kill gives EPERM) and a peer of its own
#   user kept out (TIOCEXCL as well).
# shellcheck source=tmux_lib.bash
source "$(dirname "${BASH_SOURCE[0]}")/tmux_lib.bash" "$1"
MODE=$2
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root to run the peers as a fax server does"; exit 0; }
BATCH=$BUILD_DIR/torvane-batch
[ -x "$BATCH" ] || fail "$BATCH not built"
for program in picocom minicom cu setpriv; do
    command -v "$program" >/dev/null || fail "$program is not installed"
done
AS_NOBODY=(setpriv --reuid=65534 --regid=65534 --clear-groups)
as_user() {   # root|nobody command...
    local who=$1
    shift
    if [ "$who" = nobody ]; then "${AS_NOBODY[@]}" "$@"; else "$@"; fi
}
chmod 755 "$WORK"
pack_demo 1024
chmod -R a+rX "$WORK"

# Every lock of the ptys used here goes on the way out, unless a process
# that lives holds it.
PTYS=()
remove_locks() {
    remove_dead_locks "${PTYS[@]}"
    cleanup
}
trap remove_locks EXIT

new_line() {   # firmware version
    start_modem --model 0x1301 --firmware-version "$1" --country 49 --events "$WORK/events$MODEM_COUNT"
    EVENTS=$WORK/events$MODEM_COUNT
    MODEM_PID=${PIDS[-1]}
    PTYS+=("${MODEM_PTY#/dev/pts/}")
    chmod 666 "$MODEM_PTY"
}
heard() { awk '$2 == "command" {print $3}' "$EVENTS" 2>/dev/null; }
# The processes other than the modem that hold the line.
line_holders() {
    local p
    for p in /proc/[0-9]*; do
        [ "${p#/proc/}" = "$MODEM_PID" ] && continue
        # shellcheck disable=SC2010 # the links' targets, one listing per process
        ls -l "$p/fd" 2>/dev/null | grep -q -- "-> $MODEM_PTY\$" && echo "${p#/proc/}"
    done
}
held() { [ -n "$(line_holders)" ]; }
free() { [ -z "$(line_holders)" ]; }
torvane_said_nothing() {   # commands heard before
    ! heard | tail -n +"$(($1 + 1))" | grep -qE '^AT(&F|I3|I10|_D)'
}

peer_command() {   # peer: into PEER_COMMAND
    case $1 in
    picocom) PEER_COMMAND=(picocom -q --noinit --noreset -b 9600 "$MODEM_PTY") ;;
    minicom) PEER_COMMAND=(minicom -D "$MODEM_PTY") ;;
    cu) PEER_COMMAND=(cu -l "$MODEM_PTY" -s 9600) ;;
    sendfax) PEER_COMMAND=(sh "$WORK/sendfax.sh" "${MODEM_PTY#/dev/}") ;;
    esac
}
# sendfax logs into a directory of its own here, not the machine's.
mkdir -p "$WORK/faxlog"
: >"$WORK/page.g3"
cat >"$WORK/sendfax.sh" <<SH
exec unshare -m --propagation private sh -c 'mount --bind "$WORK/faxlog" /var/log/mgetty/fax &&
    exec /usr/sbin/sendfax -l "\$0" 12345 "$WORK/page.g3"' "\$1"
SH
peer_lock() {   # peer: the lock file it makes, "" none
    case $1 in
    minicom) echo "/var/lock/LCK..pts_${MODEM_PTY#/dev/pts/}" ;;
    cu) echo "/var/lock/LCK..${MODEM_PTY#/dev/pts/}" ;;
    esac
}
# A session of the user's.
start_as() {   # user session command...
    local who=$1 name=$2
    shift 2
    if [ "$who" = nobody ]; then start "$name" "${AS_NOBODY[@]}" "$@"; else start "$name" "$@"; fi
}
start_peer() {   # session user peer
    peer_command "$3"
    start_as "$2" "$1" "${PEER_COMMAND[@]}"
}

# The peer holds the line (as root, as a fax server runs it).
peer_holds() {   # peer
    local peer=$1 s=hold-$1 lock
    new_line V3.20
    start_peer "$s" root "$peer"
    eventually held || fail "$peer did not open $MODEM_PTY"
    lock=$(peer_lock "$peer")
    [ -z "$lock" ] || eventually test -s "$lock" || fail "$peer made no lock $lock"
    local before holder
    before=$(heard | wc -l)
    holder=$(pid)
    local rc=0
    as_user "$MODE" "$BATCH" --firmware "$WORK/torvane" "$MODEM_PTY" >"$WORK/$s.out" 2>&1 || rc=$?
    [ "$rc" != 0 ] || { cat "$WORK/$s.out"; fail "$peer: the batch took the line"; }
    if [ "$MODE" = root ] || [ -n "$lock" ]; then
        grep -qE "^$MODEM_PTY +busy +[0-9.]+ s +$peer \(pid [0-9]+\)" "$WORK/$s.out" ||
            { cat "$WORK/$s.out"; fail "$peer: not busy by $peer (pid $holder)"; }
    else
        # Another user's descriptors are not ours to read: flock says it.
        grep -qF "$MODEM_PTY is in use by another program" "$WORK/$s.out" ||
            { cat "$WORK/$s.out"; fail "$peer: the batch does not say the line is in use"; }
    fi
    start_as "$MODE" "screen-$s" "$WORK/torvane" "com1=$MODEM_PTY"
    wait_for "COM1 - io addr \$3F8" 30
    keys 1 Enter
    wait_for "No UART or Modem found" 30
    shows "$MODEM_PTY is" || fail "$peer: the screen does not say why"
    keys Enter
    menu_up
    keys q Enter
    given_back 0
    torvane_said_nothing "$before" || fail "$peer: torvane spoke into its line: $(heard | tr '\n' ' ')"
    [ -z "$lock" ] || [ "$(tr -d ' \n' <"$lock")" = "$holder" ] || fail "$peer: its lock $lock was touched"
    T kill-session -t "$s"
    eventually free || fail "$peer did not end"
}

# torvane holds the line (at its upgrade menu); the peer, of torvane's
# user, is kept out and says nothing into the line.
torvane_holds() {   # peer
    local peer=$1 s=out-$1 n
    new_line V3.10
    n=${MODEM_PTY#/dev/pts/}
    start_as "$MODE" "screen-$s" "$WORK/torvane" "com1=$MODEM_PTY"
    local screen=$CURRENT
    wait_for "COM1 - io addr \$3F8" 30
    keys 1 Enter
    wait_for "Upgrade version: V3.20" 60
    local lock
    for lock in "/var/lock/LCK..$n" "/var/lock/LCK..pts_$n"; do
        [ "$(tr -d ' \n' <"$lock" 2>/dev/null)" = "$(pid)" ] || fail "torvane holds no lock $lock"
    done
    local before
    before=$(heard | wc -l)
    start_peer "$s" "$MODE" "$peer"
    eventually finished || fail "$peer was not kept out"
    [ "$(exit_code)" != 0 ] || fail "$peer: exit status 0 on a line torvane holds"
    [ "$peer" != sendfax ] || grep -qF "cannot lock ${MODEM_PTY#/dev/}" "$WORK/faxlog/sendfax.log" ||
        fail "sendfax did not find the line locked: $(cat "$WORK/faxlog/sendfax.log")"
    [ "$(heard | wc -l)" = "$before" ] || fail "$peer spoke into torvane's line: $(heard | tail -n +"$((before + 1))")"
    CURRENT=$screen
    keys Escape
    menu_up
    keys q Enter
    given_back 0
    for lock in "/var/lock/LCK..$n" "/var/lock/LCK..pts_$n"; do
        [ ! -e "$lock" ] || fail "torvane left its lock $lock"
    done
}

# The peer killed with SIGKILL leaves its lock: stale, removed and logged,
# and the modem is checked.
peer_killed() {   # peer
    local peer=$1 s=killed-$1 lock
    new_line V3.20
    lock=$(peer_lock "$peer")
    start_peer "$s" "$MODE" "$peer"
    eventually held || fail "$peer did not open $MODEM_PTY"
    eventually test -s "$lock" || fail "$peer made no lock $lock"
    local p
    for p in $(line_holders); do kill -KILL "$p"; done
    eventually free || fail "$peer did not end on SIGKILL"
    [ -s "$lock" ] || fail "$peer left no lock"
    mkdir -m 777 "$WORK/logs-$s"
    as_user "$MODE" "$BATCH" --firmware "$WORK/torvane" --log-dir "$WORK/logs-$s" "$MODEM_PTY" >"$WORK/$s.out" 2>&1 ||
        { cat "$WORK/$s.out"; fail "$peer: the batch did not check the line after its lock went stale"; }
    grep -qE "^$MODEM_PTY +HalvoFax T28c International +V3\.20 +current " "$WORK/$s.out" ||
        { cat "$WORK/$s.out"; fail "$peer: the modem was not checked"; }
    grep -qF "*** Removed the stale lock $lock of pid" "$WORK/logs-$s/"*.log ||
        fail "$peer: the removal of its stale lock is not logged"
    [ ! -e "$lock" ] || fail "$peer: a lock is left: $lock"
    T kill-session -t "$s" 2>/dev/null
}

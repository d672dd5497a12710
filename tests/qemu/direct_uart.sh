#!/usr/bin/env bash
# The program with direct port I/O inside a QEMU PC guest, on QEMU's
# emulated 16550: COM1 carries the simulated modem (torvane-modem on a unix
# socket), COM2 has nothing attached. One run upgrades the modem on COM1,
# then checks COM2, then quits; the debug log comes back out of the guest.
#
# usage: direct_uart.sh BUILD_DIR SOURCE_DIR
# TORVANE_QEMU_TAP=1 also notes the timing of the line (line-tap.py).
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
lib=$src/tests/qemu/lib
source "$lib/guest.sh"
guest_init "$build"

# A static build of its own for the guest, which has no shared libraries.
static=$build/qemu-static
exec 8>"$build/qemu-static.lock"
flock 8
libdir=$(dirname "$(gcc -print-file-name=libncursesw.a)")
guest_log "static build in $static"
cmake -S "$src" -B "$static" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTORVANE_STATIC=ON -DTORVANE_BENCH=OFF \
    -DCURSES_NCURSES_LIBRARY="$libdir/libncursesw.a" \
    -DCURSES_FORM_LIBRARY="$libdir/libformw.a" \
    -DCURSES_EXTRA_LIBRARY="$libdir/libtinfo.a" >"$GUEST_DIR/cmake.log" 2>&1 ||
    { tail -20 "$GUEST_DIR/cmake.log" >&2; guest_fail "cannot configure the static build"; }
ninja -C "$static" torvane torvane-pack torvane-modem make-demo-firmware >"$GUEST_DIR/ninja.log" 2>&1 ||
    { tail -30 "$GUEST_DIR/ninja.log" >&2; guest_fail "static build failed"; }
flock -u 8
exec 8>&-

# The firmware the program carries: the demo blocks, one of them for the
# modem on COM1, unmarked: the emulated UART leads to a simulated modem.
code=0x1301
mkdir -p "$GUEST_DIR/fw"
"$static/tools/make-demo-firmware" --unmarked "$GUEST_DIR/fw" >"$GUEST_DIR/blocks.txt" ||
    guest_fail "make-demo-firmware failed"
read -r _ _ version payload < <(grep -- "--block $code " "$GUEST_DIR/blocks.txt") ||
    guest_fail "no demo block for $code: $(cat "$GUEST_DIR/blocks.txt")"
[ -s "$payload" ] || guest_fail "demo payload $payload missing"
stage=$GUEST_DIR/stage
mkdir -p "$stage/bin"
strip -o "$GUEST_DIR/torvane" "$static/torvane"
# shellcheck disable=SC2046
"$static/tools/torvane-pack" --image "$GUEST_DIR/torvane" --out "$stage/bin/torvane" \
    $(cat "$GUEST_DIR/blocks.txt") >/dev/null || guest_fail "torvane-pack failed"
cat >"$stage/guest.sh" <<'G'
/bin/torvane direct debug
echo "TORVANE-RC $?" >&3
echo "LOG-BEGIN" >&3
cat torvane.log >&3
echo "LOG-END" >&3
G
guest_initramfs "$stage" "$GUEST_DIR/initrd.gz"

modem_sock=$GUEST_DIR/modem.sock
"$static/tools/torvane-modem" --socket "$modem_sock" --model "$code" --version V3.10 --country 49 \
    --received "$GUEST_DIR/received.hex" >"$GUEST_DIR/modem.log" 2>&1 &
guest_track $!
deadline=$(($(date +%s) + 30))
until [ -S "$modem_sock" ]; do
    [ "$(date +%s)" -lt $deadline ] || guest_fail "torvane-modem did not listen: $(cat "$GUEST_DIR/modem.log")"
    sleep 0.05
done
com1=$modem_sock
if [ -n "${TORVANE_QEMU_TAP:-}" ]; then
    com1=$GUEST_DIR/tap.sock
    python3 "$lib/line-tap.py" "$com1" "$modem_sock" "$GUEST_DIR/tap.log" >"$GUEST_DIR/tap.txt" 2>&1 &
    guest_track $!
    tap=$!
    until [ -S "$com1" ]; do sleep 0.05; done
fi

guest_start "$GUEST_DIR/initrd.gz" "$com1"
guest_wait_screen 'COM1 - io addr' 120
guest_log "main menu after $(guest_elapsed) s"

# COM1: identification, the offer, the upgrade.
guest_keys 1 Enter
guest_wait_screen 'Upgrade version: '"$version" 120
guest_wait_screen "Upgrade modem" 10
screen=$(guest_screen)
grep -q 'Modem type: *HalvoFax T28c International' <<<"$screen" || guest_fail "modem type not shown"
grep -q 'Current version: V3.10' <<<"$screen" || guest_fail "current version not shown"
guest_log "offer after $(guest_elapsed) s"
guest_keys U Enter
guest_wait_screen 'Modem (upgraded successfully|failed to upgrade)' 240
guest_screen | grep -q 'Modem upgraded successfully' || guest_fail "the upgrade failed"
guest_log "upgraded after $(guest_elapsed) s"
guest_keys Enter

# COM2: no UART there.
guest_wait_screen 'COM1 - io addr' 30
guest_keys 2 Enter
guest_wait_screen 'No UART or Modem found' 60
guest_keys Enter
guest_wait_screen 'COM1 - io addr' 30
guest_keys Q Enter
guest_wait_done 60
guest_log "guest done after $(guest_elapsed) s"

grep -q '^TORVANE-RC 0$' "$GUEST_OUT" || guest_fail "torvane ended with $(grep TORVANE-RC "$GUEST_OUT")"
sed -n '/^LOG-BEGIN$/,/^LOG-END$/p' "$GUEST_OUT" | sed '1d;$d' | tr -d '\r' >"$GUEST_DIR/torvane.log"
log=$GUEST_DIR/torvane.log
[ -s "$log" ] || guest_fail "no debug log came out of the guest"

# The COM1 dialogue, in order.
com1_log=$(sed -n '/^\*\*\* Check COM1$/,/^\*\*\* Check COM2$/p' "$log")
expect=("UART: good" "T>AT&F" "T>ATI3" "T>ATI10" "T>ATI7" "T>ATI6" "T>AT_D" "T>ATI98" "T>AT*F:"
        "*** Download completed!" "T>AT&F" "T>ATI3" "T>AT*NC49Z" "T>AT&F2&W0&W1")
rest=$com1_log
for line in "${expect[@]}"; do
    case $rest in
        *"$line"*) rest=${rest#*"$line"} ;;
        *) guest_fail "COM1 log lacks '$line' (in order); log:"$'\n'"$com1_log" ;;
    esac
done

# COM2: every register check fails on an empty address, and the CTS wait
# is never reached.
com2_log=$(sed -n '/^\*\*\* Check COM2$/,$p' "$log")
want=$'UART: scratch bad\nUART: P_MCR bad\nUART: P_MCR bad #2\nUART: baud bad 300\nUART: baud bad 2400'
got=$(grep '^UART: ' <<<"$com2_log" || true)
[ "$got" = "$want" ] || guest_fail "COM2 presence lines: got"$'\n'"$got"
grep -q 'End of run' "$log" || guest_fail "log has no last line"

# What the modem's loader took is the plain payload, byte for byte.
cmp "$payload" "$GUEST_DIR/received.hex" ||
    guest_fail "the payload received differs from the payload packed"

if [ -n "${TORVANE_QEMU_TAP:-}" ]; then
    wait "$tap" || true
    cat "$GUEST_DIR/tap.txt"
fi
echo "direct UART run in the guest: passed"

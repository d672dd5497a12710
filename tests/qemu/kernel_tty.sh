#!/usr/bin/env bash
# The program on the guest kernel's own serial drivers, in one boot: COM1 is
# QEMU's 16550 through the 8250 driver (/dev/ttyS0), COM2 and COM3 are two
# emulated USB serial adapters on an xHCI controller (ftdi_sio,
# /dev/ttyUSB0 and /dev/ttyUSB1), each with a simulated modem on a unix
# socket. One run upgrades the modem on COM2, pulls COM3's adapter out
# through QEMU's monitor in the middle of its download stream, then
# upgrades the modem on COM1 and quits; the debug log comes back out of
# the guest. Prints the quiet wait on each device and the CPU time of each
# upgrade, as the guest's /proc saw them.
#
# usage: kernel_tty.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
lib=$src/tests/qemu/lib
source "$lib/guest.sh"
guest_init "$build"
guest_static_build "$src"

code=0x1301
stage=$GUEST_DIR/stage
guest_pack_program "$stage" $code
version=$GUEST_VERSION
payload=$GUEST_PAYLOAD
cp "$lib/in-guest.sh" "$stage/"
cat >"$stage/guest.sh" <<'G'
. /in-guest.sh
for m in $(cat /lib/modules/usb.list); do
    insmod /lib/modules/$m.ko
done
# The adapters are named in the order the USB host finds them; the test
# needs to know which one sits on which port of the controller.
i=0
while [ $i -lt 400 ] && ! { [ -e /dev/ttyUSB0 ] && [ -e /dev/ttyUSB1 ]; }; do
    i=$((i + 1))
    sleep 0.05
done
for t in /sys/class/tty/ttyUSB*; do
    case $(readlink -f $t/device) in
        */1-1/*) com2=/dev/${t##*/} ;;
        */1-2/*) com3=/dev/${t##*/} ;;
    esac
done
echo "ADAPTERS com2=${com2:-none} com3=${com3:-none}" >&3
echo "DRIVER ttyS0 $(cat /sys/class/tty/ttyS0/type 2>/dev/null) ${com2:+$(basename "$(readlink -f /sys/class/tty/${com2#/dev/}/device/driver)")}" >&3
/bin/quiet_wait 3 /dev/ttyS0 >&3 2>&1
[ -n "$com2" ] && /bin/quiet_wait 3 "$com2" >&3 2>&1
run_program com1=/dev/ttyS0 com2=$com2 com3=$com3 debug
G
guest_initramfs "$stage" "$GUEST_DIR/initrd.gz"

for n in 1 2 3; do
    guest_modem "$GUEST_DIR/modem$n.sock" --model "$code" --version V3.10 --country 49 \
        --received "$GUEST_DIR/received$n.hex"
done
usb=(-device qemu-xhci,id=xhci)
for n in 2 3; do
    usb+=(-chardev "socket,id=usb$n,path=$GUEST_DIR/modem$n.sock,server=off"
          -device "usb-serial,id=adapter$n,chardev=usb$n,bus=xhci.0,port=$((n - 1))")
done
GUEST_KERNEL_SERIAL=1 guest_start "$GUEST_DIR/initrd.gz" "$GUEST_DIR/modem1.sock" "${usb[@]}"
guest_wait_out '^ADAPTERS ' 120
grep -q '^ADAPTERS com2=/dev/ttyUSB0 com3=/dev/ttyUSB1$' "$GUEST_OUT" ||
    guest_fail "the adapters did not come up as expected: $(grep -E '^(ADAPTERS|DRIVER)' "$GUEST_OUT")"
guest_wait_screen 'COM1 - io addr' 120
guest_log "main menu after $(guest_elapsed) s"

# Identification up to the offer of port choice N.
offer() {
    guest_keys "$1" Enter
    guest_wait_screen 'Upgrade version: '"$version" 120
    guest_wait_screen "Upgrade modem" 10
    local screen
    screen=$(guest_screen)
    grep -q 'Modem type: *HalvoFax T28c International' <<<"$screen" || guest_fail "COM$1: modem type not shown"
    grep -q 'Current version: V3.10' <<<"$screen" || guest_fail "COM$1: current version not shown"
}

# Back to the main menu from the end of a port check: Enter on each window
# it shows, until the check's own window (with the modem's version) is gone.
dismiss() {
    local i j before
    for i in 1 2 3 4; do
        before=$(guest_screen)
        guest_keys Enter
        for j in $(seq 50); do
            sleep 0.1
            guest_screen | grep -q 'Current version:' || return 0
            [ "$(guest_screen)" != "$before" ] && break
        done
    done
    guest_fail "no way back to the main menu"
}

# A whole upgrade of port choice N, its CPU time marked as NAME.
upgrade() {
    offer "$1"
    guest_mark_wait "$2-start"
    guest_keys U Enter
    guest_wait_screen 'Modem (upgraded successfully|failed to upgrade)' 240
    guest_mark_wait "$2-end"
    guest_screen | grep -q 'Modem upgraded successfully' || guest_fail "COM$1: the upgrade failed"
    guest_log "COM$1 upgraded after $(guest_elapsed) s"
    dismiss
}

upgrade 2 usb

# COM3: the adapter goes away once the bar is a fifth full.
offer 3
guest_keys U Enter
guest_wait_screen '\*{14}' 120
guest_monitor device_del adapter3
guest_log "COM3 adapter pulled after $(guest_elapsed) s"
guest_wait_screen 'Modem (upgraded successfully|failed to upgrade)' 120
guest_screen | grep -q 'Modem failed to upgrade' || guest_fail "COM3: no failure shown after the unplug"
dismiss

upgrade 1 ttyS0
guest_keys Q Enter
guest_wait_done 60
guest_log "guest done after $(guest_elapsed) s"

grep -q '^TORVANE-RC 0$' "$GUEST_OUT" || guest_fail "torvane ended with $(grep TORVANE-RC "$GUEST_OUT")"
log=$GUEST_DIR/torvane.log
guest_extract_log "$log"
expect=("UART: good" "T>AT&F" "T>ATI3" "T>ATI10" "T>ATI7" "T>ATI6" "T>AT_D" "T>ATI98" "T>AT*F:"
        "*** Download completed!" "T>AT&F" "T>ATI3" "T>AT*NC49Z" "T>AT&F2&W0&W1")
guest_expect_in_order "$(sed -n '/^\*\*\* Check COM2$/,/^\*\*\* Check COM3$/p' "$log")" "${expect[@]}"
guest_expect_in_order "$(sed -n '/^\*\*\* Check COM1$/,$p' "$log")" "${expect[@]}"
com3_log=$(sed -n '/^\*\*\* Check COM3$/,/^\*\*\* Check COM1$/p' "$log")
guest_expect_in_order "$com3_log" "T>AT*F:" "*** Downloading"
if grep -q 'Download completed' <<<"$com3_log"; then
    guest_fail "COM3: the log calls the cut-off download completed:"$'\n'"$com3_log"
fi
grep -qi 'lost' <<<"$com3_log" || guest_fail "COM3: the log does not name the loss:"$'\n'"$com3_log"
grep -q 'End of run' "$log" || guest_fail "log has no last line"

for n in 1 2; do
    cmp "$payload" "$GUEST_DIR/received$n.hex" ||
        guest_fail "modem $n: the payload received differs from the payload packed"
done

grep -E '^(DRIVER|quiet|waitQuiet|mean)' "$GUEST_OUT"
for name in usb ttyS0; do
    read -r wall cpu < <(guest_mark_span "$name-start" "$name-end")
    echo "upgrade on $name: $wall s, CPU $cpu s"
done
echo "kernel serial drivers in the guest: passed"

#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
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
src=$(cd "$2" && pwd)
lib=$src/tests/qemu/lib
source "$lib/guest.sh"
guest_init "$1"
code=0x1301
guest_stage "$src" $code
stage=$GUEST_STAGE
version=$GUEST_VERSION
payload=$GUEST_PAYLOAD
cat >"$stage/guest.sh" <<'G'
. /in-guest.sh
for m in $(cat /lib/modules/usb.list); do
    insmod /lib/modules/$m.ko
done
# The adapters are named in the order the USB host finds them; the test
# needs to know which one sits on which port of the controller.
i=0
while [ $i -lt 2400 ] && ! { [ -e /dev/ttyUSB0 ] && [ -e /dev/ttyUSB1 ]; }; do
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
for dev in /dev/ttyS0 $com2; do
    echo "DRIVER $dev $(basename "$(readlink -f /sys/class/tty/${dev#/dev/}/device/driver)")" >&3
    /bin/quiet_wait 3 $dev >&3 2>&1
done
run_program com1=/dev/ttyS0 com2=$com2 com3=$com3 debug
G
guest_initramfs "$stage" "$GUEST_DIR/initrd.gz"

for n in 1 2 3; do
    guest_modem "$GUEST_DIR/modem$n.sock" --model "$code" --firmware-version V3.10 --country 49 \
        --received "$GUEST_DIR/received$n.hex"
done
usb=(-device qemu-xhci,id=xhci)
for n in 2 3; do
    usb+=(-chardev "socket,id=usb$n,path=$GUEST_DIR/modem$n.sock,server=off"
          -device "usb-serial,id=adapter$n,chardev=usb$n,bus=xhci.0,port=$((n - 1))")
done
GUEST_KERNEL_SERIAL=1 guest_start "$GUEST_DIR/initrd.gz" "$GUEST_DIR/modem1.sock" "${usb[@]}"
guest_wait_out '^ADAPTERS ' 300
grep -q '^ADAPTERS com2=/dev/ttyUSB0 com3=/dev/ttyUSB1$' "$GUEST_OUT" ||
    guest_fail "the adapters did not come up as expected: $(grep -E '^(ADAPTERS|DRIVER)' "$GUEST_OUT")"
guest_wait_screen 'COM1 - io addr' 300
guest_log "main menu after $(guest_elapsed) s"

guest_offer 2 "$version"
guest_upgrade 2 ttyUSB0
guest_dismiss 'Modem upgraded successfully'

# COM3: the adapter goes away once the bar is a fifth full.
guest_offer 3 "$version"
guest_mark_wait ttyUSB1-pulled-start
guest_keys U Enter
guest_wait_screen '\*{14}' 300
guest_monitor device_del adapter3
guest_log "COM3 adapter pulled after $(guest_elapsed) s"
guest_wait_screen 'Modem (upgraded successfully|failed to upgrade)' 300
guest_screen | grep -q 'Modem failed to upgrade' || guest_fail "COM3: no failure shown after the unplug"
guest_mark_wait ttyUSB1-pulled-end
guest_dismiss 'Modem failed to upgrade'

guest_offer 1 "$version"
guest_upgrade 1 ttyS0
guest_dismiss 'Modem upgraded successfully'
guest_keys Q Enter
guest_wait_done 180
guest_log "guest done after $(guest_elapsed) s"

grep -q '^TORVANE-RC 0$' "$GUEST_OUT" || guest_fail "torvane ended with $(grep TORVANE-RC "$GUEST_OUT")"
log=$GUEST_DIR/torvane.log
guest_extract_log "$log"
guest_expect_in_order "$(sed -n '/^\*\*\* Check COM2$/,/^\*\*\* Check COM3$/p' "$log")" "${GUEST_UPGRADE_DIALOGUE[@]}"
guest_expect_in_order "$(sed -n '/^\*\*\* Check COM1$/,$p' "$log")" "${GUEST_UPGRADE_DIALOGUE[@]}"
com3_log=$(sed -n '/^\*\*\* Check COM3$/,/^\*\*\* Check COM1$/p' "$log")
guest_expect_in_order "$com3_log" "T>AT*F:" "*** Downloading"
if grep -q 'Download completed' <<<"$com3_log"; then
    guest_fail "COM3: the log calls the cut-off download completed:"$'\n'"$com3_log"
fi
grep -qi 'lost.*/dev/ttyUSB1' <<<"$com3_log" || guest_fail "COM3: the log does not name the loss:"$'\n'"$com3_log"
grep -q 'End of run' "$log" || guest_fail "log has no last line"

for n in 1 2; do
    guest_check_payload "$payload" "$GUEST_DIR/received$n.hex" "$GUEST_DIR/modem$n.sock" \
        "modem $n: the payload received differs from the payload packed"
done

grep -E '^(DRIVER|quiet|goals|waitQuiet|mean)' "$GUEST_OUT" || guest_fail "no quiet-wait figures from the guest"
for name in ttyUSB0 ttyUSB1-pulled ttyS0; do
    read -r wall cpu < <(guest_mark_span "$name-start" "$name-end")
    echo "upgrade on $name: $wall s, CPU $cpu s"
done
# How much of the line's rate each whole stream used, as the modem took it.
for n in 1 2; do
    awk -v dev="$([ $n = 1 ] && echo ttyS0 || echo ttyUSB0)" '$2 == "load" {
        printf "stream on %s: %d bytes in %.3f s, %.3f of the line at 57600\n", dev, $3, ($5 - $4) / 1e6,
            $3 * 10 / 57600 / (($5 - $4) / 1e6 + 10 / 57600) }' "$GUEST_DIR/modem$n.sock.events"
done
echo "kernel serial drivers in the guest: passed"

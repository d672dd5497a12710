#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# The program with direct port I/O inside a QEMU PC guest, on QEMU's
# emulated 16550: COM1 carries the simulated modem (torvane-modem on a unix
# socket), COM2 has nothing attached. One run upgrades the modem on COM1,
# then checks COM2, then quits; the debug log comes back out of the guest.
#
# usage: direct_uart.sh BUILD_DIR SOURCE_DIR
# TORVANE_QEMU_TAP=1 also notes the timing of the line (line-tap.py).
set -euo pipefail
src=$(cd "$2" && pwd)
lib=$src/tests/qemu/lib
source "$lib/guest.sh"
guest_init "$1"

# The firmware the program carries: the demo blocks, one of them for the
# modem on COM1.
code=0x1301
guest_stage "$src" $code
stage=$GUEST_STAGE
version=$GUEST_VERSION
payload=$GUEST_PAYLOAD
cat >"$stage/guest.sh" <<'G'
. /in-guest.sh
# How long the quiet wait lasts on direct I/O, before anything else runs.
/bin/quiet_wait 3 direct >&3 2>&1
run_program direct debug
G
guest_initramfs "$stage" "$GUEST_DIR/initrd.gz"

modem_sock=$GUEST_DIR/modem.sock
guest_modem "$modem_sock" --model "$code" --firmware-version V3.10 --country 49 \
    --received "$GUEST_DIR/received.hex"
com1=$modem_sock
if [ -n "${TORVANE_QEMU_TAP:-}" ]; then
    com1=$GUEST_DIR/tap.sock
    python3 "$lib/line-tap.py" "$com1" "$modem_sock" "$GUEST_DIR/tap.log" >"$GUEST_DIR/tap.txt" 2>&1 &
    guest_track $!
    tap=$!
    deadline=$((SECONDS + 60))
    until [ -S "$com1" ]; do
        [ $SECONDS -lt $deadline ] || guest_fail "line-tap.py did not listen on $com1 within 60s: $(cat "$GUEST_DIR/tap.txt")"
        sleep 0.05
    done
fi

guest_start "$GUEST_DIR/initrd.gz" "$com1"
guest_wait_screen 'COM1 - io addr' 300
guest_log "main menu after $(guest_elapsed) s"

# COM1: identification, the offer, the upgrade.
guest_offer 1 "$version"
guest_log "offer after $(guest_elapsed) s"
guest_upgrade 1 com1
guest_dismiss 'Modem upgraded successfully'

# COM2: no UART there.
guest_keys 2 Enter
guest_wait_screen 'No UART or Modem found' 240
guest_keys Enter
guest_wait_screen 'COM1 - io addr' 120
guest_keys Q Enter
guest_wait_done 180
guest_log "guest done after $(guest_elapsed) s"

grep -q '^TORVANE-RC 0$' "$GUEST_OUT" || guest_fail "torvane ended with $(grep TORVANE-RC "$GUEST_OUT")"
log=$GUEST_DIR/torvane.log
guest_extract_log "$log"

# The COM1 dialogue, in order.
com1_log=$(sed -n '/^\*\*\* Check COM1$/,/^\*\*\* Check COM2$/p' "$log")
guest_expect_in_order "$com1_log" "${GUEST_UPGRADE_DIALOGUE[@]}"

# COM2: every register check fails on an empty address, and the CTS wait
# is never reached.
com2_log=$(sed -n '/^\*\*\* Check COM2$/,$p' "$log")
want=$'UART: scratch bad\nUART: P_MCR bad\nUART: P_MCR bad #2\nUART: baud bad 300\nUART: baud bad 2400'
got=$(grep '^UART: ' <<<"$com2_log" || true)
[ "$got" = "$want" ] || guest_fail "COM2 presence lines: got"$'\n'"$got"
grep -q 'End of run' "$log" || guest_fail "log has no last line"

# What the modem's loader took is the plain payload, byte for byte.
guest_check_payload "$payload" "$GUEST_DIR/received.hex" "$modem_sock" \
    "the payload received differs from the payload packed"

if [ -n "${TORVANE_QEMU_TAP:-}" ]; then
    wait "$tap" || true
    cat "$GUEST_DIR/tap.txt"
fi
grep -E '^(quiet|goals|waitQuiet|mean)' "$GUEST_OUT" || guest_fail "no quiet-wait figures from the guest"
read -r wall cpu < <(guest_mark_span com1-start com1-end)
echo "upgrade on direct I/O: $wall s, CPU $cpu s"
echo "direct UART run in the guest: passed"

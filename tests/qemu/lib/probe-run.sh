#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# Proves the guest path without the program: boots the guest, runs the probe
# against COM1 with a host peer on the line, and reports boot time and the
# cost of one port read. Usage: probe-run.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/guest.sh"
guest_init "$1"

stage=$GUEST_DIR/stage
mkdir -p "$stage/bin"
gcc -static -O2 -o "$stage/bin/probe" "$here/probe.c" || guest_fail "cannot build the probe"
cat >"$stage/guest.sh" <<'G'
echo "probe starting"
/bin/probe >/tmp/probe.txt 2>&1
rc=$?
cat /tmp/probe.txt
cat /tmp/probe.txt >&3
echo "PROBE-RC $rc" >&3
G
guest_initramfs "$stage" "$GUEST_DIR/initrd.gz"

sock=$GUEST_DIR/com1.sock
python3 "$here/probe-peer.py" "$sock" >"$GUEST_DIR/peer.txt" 2>&1 &
guest_track $!
peer=$!
deadline=$((SECONDS + 60))
until [ -S "$sock" ]; do
    [ $SECONDS -lt $deadline ] || guest_fail "probe-peer.py did not listen on $sock within 60s: $(cat "$GUEST_DIR/peer.txt")"
    sleep 0.05
done

guest_start "$GUEST_DIR/initrd.gz" "$sock"
guest_wait_out '^GUEST-UP' 300
echo "boot: guest up after $(guest_elapsed) s (guest uptime $(awk '/^GUEST-UP/{print $2}' "$GUEST_OUT") s)"
guest_wait_screen 'PROBE (OK|FAIL)' 300
echo "probe: done after $(guest_elapsed) s"
guest_wait_done 180
echo "qemu: exited after $(guest_elapsed) s"
guest_screen | sed -n '1,12p'
grep -q '^PROBE-RC 0' "$GUEST_OUT" || guest_fail "probe failed: $(grep PROBE "$GUEST_OUT")"
wait $peer || guest_fail "peer: $(cat "$GUEST_DIR/peer.txt")"
cat "$GUEST_DIR/peer.txt"
echo "probe passed"

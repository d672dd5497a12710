#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# A terminal server in the guest: ser2net serves the guest's COM1 (QEMU's
# 16550 through the kernel's 8250 driver, /dev/ttyS0, whose modem lines are
# the UART's own) as RFC 2217 on the guest's network card, and QEMU's user
# network forwards a port on the host's loopback to it. The program runs on
# the host and upgrades the simulated modem behind that COM1 through the
# forwarded port, taking CTS from what ser2net reports (no "?nocts"); the
# modem must have received the plain payload.
#
# usage: ser2net_guest.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
src=$(cd "$2" && pwd)
lib=$src/tests/qemu/lib
source "$lib/guest.sh"
guest_init "$1"
command -v ser2net >/dev/null || guest_fail "ser2net not installed"
build=$GUEST_BUILD
for p in torvane tools/torvane-pack tools/torvane-modem tools/make-demo-firmware; do
    [ -x "$build/$p" ] || guest_fail "$build/$p not built"
done

# The program on the host, carrying the demo firmware.
code=0x1301
"$build/tools/make-demo-firmware" --unmarked --image-size 8192 "$GUEST_DIR/fw" >"$GUEST_DIR/blocks.txt" ||
    guest_fail "make-demo-firmware failed"
read -r _ _ version payload < <(grep -- "--block $code " "$GUEST_DIR/blocks.txt") ||
    guest_fail "no demo block for $code"
# shellcheck disable=SC2046
"$build/tools/torvane-pack" --image "$build/torvane" --out "$GUEST_DIR/torvane" \
    $(cat "$GUEST_DIR/blocks.txt") >/dev/null || guest_fail "torvane-pack failed"

# The guest: ser2net, the gensio plugins its configuration uses (loaded by
# name at run time) and the shared libraries they all link, where they are
# found on the host.
stage=$GUEST_DIR/stage
plugins=$(dirname "$(ls /usr/libexec/*/gensio/*/libgensio_serialdev.so 2>/dev/null | head -1)")
[ "$plugins" != . ] || guest_fail "no gensio plugins found"
for f in /usr/sbin/ser2net "$plugins"/libgensio_{net,serialdev,telnet}.so; do
    echo "$f"
    ldd "$f" | awk '/=> \// { print $3 } /^\t\// { print $1 }'
done | sort -u | while read -r f; do
    mkdir -p "$stage$(dirname "$f")"
    cp -L "$f" "$stage$f"
done
# Name look-ups from files alone (ser2net looks its accepter up).
mkdir -p "$stage/etc"
echo "hosts: files" >"$stage/etc/nsswitch.conf"
printf '127.0.0.1 localhost\n10.0.2.15 guest\n' >"$stage/etc/hosts"
cat >"$stage/ser2net.yaml" <<'EOF'
%YAML 1.1
---
connection: &com1
  accepter: telnet(rfc2217),tcp,0.0.0.0,2217
  connector: serialdev,/dev/ttyS0,9600n81
  options:
    kickolduser: true
    mdns: false
EOF
cat >"$stage/guest.sh" <<'G'
insmod /lib/modules/e1000.ko
i=0
while [ $i -lt 1200 ] && [ ! -e /sys/class/net/eth0 ]; do
    i=$((i + 1))
    sleep 0.05
done
ip link set lo up
ip link set eth0 up
ip addr add 10.0.2.15/24 dev eth0
hostname guest
/usr/sbin/ser2net -d -u -c /ser2net.yaml >/tmp/ser2net.log 2>&1 &
# Port 2217 (08A9) listening, on IPv4 or IPv6.
i=0
while [ $i -lt 2400 ] && ! grep -q ':08A9 .* 0A ' /proc/net/tcp /proc/net/tcp6 2>/dev/null; do
    i=$((i + 1))
    sleep 0.05
done
if grep -q ':08A9 .* 0A ' /proc/net/tcp /proc/net/tcp6 2>/dev/null; then
    echo "SER2NET listening" >&3
else
    echo "SER2NET not listening" >&3
    cat /tmp/ser2net.log >&3
fi
# Served until the host says it is done, on the ctl port (found by name:
# it may show up after /init has looked).
ctl=
i=0
while [ -z "$ctl" ] && [ $i -lt 1200 ]; do
    for p in /sys/class/virtio-ports/*; do
        [ "$(cat $p/name 2>/dev/null)" = ctl ] && ctl=/dev/${p##*/}
    done
    i=$((i + 1))
    [ -n "$ctl" ] || sleep 0.05
done
[ -n "$ctl" ] || echo "NO-CTL-PORT" >&3
read -r _ <"$ctl"
cat /tmp/ser2net.log >&3
G
guest_initramfs "$stage" "$GUEST_DIR/initrd.gz"

GUEST_STATIC=$build guest_modem "$GUEST_DIR/modem.sock" --model "$code" --firmware-version V3.10 --country 49 \
    --received "$GUEST_DIR/received.hex"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
GUEST_KERNEL_SERIAL=1 guest_start "$GUEST_DIR/initrd.gz" "$GUEST_DIR/modem.sock" \
    -nic "user,model=e1000,hostfwd=tcp:127.0.0.1:$port-:2217"
guest_wait_out '^SER2NET ' 180
grep -q '^SER2NET listening' "$GUEST_OUT" || guest_fail "ser2net does not listen in the guest: $(cat "$GUEST_OUT")"
# Its first connection loads its plugins, which under emulation can take
# longer than the program's bound for the Telnet negotiation: make that one
# here, and wait for its first Telnet command.
python3 - "$port" <<'PY' || guest_fail "ser2net in the guest does not answer"
import socket, sys, time
deadline = time.time() + 120
while time.time() < deadline:
    try:
        with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5) as s:
            s.settimeout(max(deadline - time.time(), 1))
            if s.recv(1) == b"\xff":
                sys.exit(0)
    except OSError:
        time.sleep(0.5)
sys.exit(1)
PY
guest_log "ser2net up in the guest after $(guest_elapsed) s"

# The program on the host, in a pane of its own beside the guest's.
host_screen() { guest_tmux capture-pane -p -t host; }
host_wait() {   # regex seconds (at least 120: a loaded machine)
    local secs=$(($2 > 120 ? $2 : 120)) deadline
    deadline=$(($(date +%s) + secs))
    until host_screen | grep -Eq -- "$1"; do
        [ "$(date +%s)" -lt $deadline ] || guest_fail "host: no '$1' within $secs s:"$'\n'"$(host_screen)"
        sleep 0.2
    done
}
mkdir -p "$GUEST_DIR/host"
guest_tmux new-session -d -s host -x 80 -y 25 -c "$GUEST_DIR/host" \
    "env TERM=tmux-256color $GUEST_DIR/torvane com1=rfc2217://127.0.0.1:$port debug; echo \$? >$GUEST_DIR/host.rc"
host_wait 'COM1 - io addr' 30
guest_tmux send-keys -t host 1 Enter
host_wait "Upgrade version: $version" 180
host_screen | grep -q 'Current version: V3.10' || guest_fail "current version not shown"
guest_tmux send-keys -t host U Enter
host_wait 'Modem (upgraded successfully|failed to upgrade)' 600
host_screen | grep -q 'Modem upgraded successfully' || guest_fail "the upgrade failed:"$'\n'"$(host_screen)"
guest_log "upgraded through the guest's ser2net after $(guest_elapsed) s"
guest_tmux send-keys -t host Enter
host_wait 'COM1 - io addr' 30
guest_tmux send-keys -t host Q Enter
deadline=$(($(date +%s) + 120))
until [ -s "$GUEST_DIR/host.rc" ]; do
    [ "$(date +%s)" -lt $deadline ] || guest_fail "torvane did not end"
    sleep 0.2
done
[ "$(cat "$GUEST_DIR/host.rc")" = 0 ] || guest_fail "torvane ended with $(cat "$GUEST_DIR/host.rc")"
guest_mark done
guest_wait_done 180

log=$(tr -d '\r' <"$GUEST_DIR/host/torvane.log")
guest_expect_in_order "$log" "${GUEST_UPGRADE_DIALOGUE[@]}"
guest_check_payload "$payload" "$GUEST_DIR/received.hex" "$GUEST_DIR/modem.sock" \
    "the payload received differs from the payload packed"
awk '$2 == "flow" { print "modem: " $3 " holds, at most " $4 " bytes past an XOFF, " $5 " lost" }' \
    "$GUEST_DIR/modem.sock.events"
echo "ser2net in the guest: passed"

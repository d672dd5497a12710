# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# Helpers for tests that run a program inside a small QEMU PC guest whose
# COM1 is QEMU's emulated 16550. Source it; every helper uses the variables
# set by guest_init.
#
#   guest_init BUILD_DIR       packages, kernel cache, work dir, cleanup trap
#   guest_stage SRC CODE       static build, the packed program, a stage
#   guest_modem SOCK ARG...    torvane-modem listening on SOCK
#   guest_initramfs STAGE OUT  STAGE holds /guest.sh and its files
#   guest_start INITRD [SOCK [QEMU_ARG...]]  boots in a private tmux pane;
#                              COM1 -> SOCK
#   guest_monitor CMD          a command to QEMU's monitor
#   guest_mark TEXT            a line to the guest's ctl port
#   guest_wait_screen RE SECS  polls the 80x25 pane for an extended regex
#   guest_keys KEY...          tmux send-keys to the guest console
#   guest_wait_done SECS       waits for QEMU to exit
#   guest_offer, guest_upgrade, guest_dismiss   one port check's steps
#   guest_mark_span FROM TO    guest time and CPU between two marks
#
# Inside the guest, /guest.sh runs with its stdio on the console (/dev/hvc0,
# 80x25) and file descriptor 3 on a second virtio port that lands in
# $GUEST_OUT on the host; $GUEST_CTL is the port that guest_mark writes to.

GUEST_PACKAGES=(qemu-system-x86 busybox-static cpio tmux)
# Kept from the kernel package, in load order: the virtio console, which
# /init loads, then the USB host and the USB serial adapter's driver, which
# a test loads when it wants them.
GUEST_VIRTIO_MODULES="virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci virtio_console"
GUEST_USB_MODULES="usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio"
# And the network card's, for a test that serves the guest's ports to the host.
GUEST_NET_MODULES="e1000"
# The deadlines below are for a loaded machine: a guest under software
# emulation, with other builds and guests beside it, runs several times
# slower than on a quiet one. The whole run stays within ctest's timeout.
GUEST_TIMEOUT=${GUEST_TIMEOUT:-780}

guest_fail() {
    echo "FAIL: $*" >&2
    exit 1
}

guest_log() {
    echo "[$(date +%T)] $*" >&2
}

guest_need_packages() {
    local missing=() p
    for p in "${GUEST_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    [ "$(id -u)" -eq 0 ] || guest_fail "missing Debian packages (install as root): ${missing[*]}"
    guest_log "installing ${missing[*]}"
    apt-get update >&2 || guest_fail "apt-get update failed"
    DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}" >&2 ||
        guest_fail "cannot install ${missing[*]}"
    for p in qemu-system-x86_64 busybox cpio tmux; do
        command -v "$p" >/dev/null || guest_fail "$p not found after installing"
    done
}

# The newest 6.1 kernel package of the archive, unpacked once into the cache;
# the guest boots its ELF vmlinux directly (PVH), which is faster than the
# compressed image. Only the modules named above are kept.
guest_fetch_kernel() {
    local cache=$1 pkg ver deb off
    mkdir -p "$cache"
    exec 9>"$cache/.lock"
    flock 9
    if [ ! -s "$cache/kernel/vmlinux" ] || [ ! -s "$cache/kernel/modules/ftdi_sio.ko" ] ||
        [ ! -s "$cache/kernel/modules/e1000.ko" ]; then
        pkg=$(apt-cache search --names-only '^linux-image-6\.1\.0-[0-9]+-amd64-unsigned$' 2>/dev/null |
              awk '{print $1}' | sort -V | tail -1)
        if [ -z "$pkg" ] && [ "$(id -u)" -eq 0 ]; then
            apt-get update >&2
            pkg=$(apt-cache search --names-only '^linux-image-6\.1\.0-[0-9]+-amd64-unsigned$' |
                  awk '{print $1}' | sort -V | tail -1)
        fi
        [ -n "$pkg" ] || { flock -u 9; guest_fail "no linux-image-6.1.0-*-amd64-unsigned package known to apt"; }
        guest_log "fetching $pkg"
        rm -rf "$cache/dl" "$cache/kernel"
        mkdir -p "$cache/dl" "$cache/kernel/modules"
        (cd "$cache/dl" && apt-get download "$pkg" >&2 2>/dev/null) ||
            (cd "$cache/dl" && apt-get download "$pkg" >&2) ||
            { flock -u 9; guest_fail "apt-get download $pkg failed"; }
        deb=$(ls "$cache"/dl/*.deb)
        dpkg -x "$deb" "$cache/dl/x" || { flock -u 9; guest_fail "dpkg -x $deb failed"; }
        local vmlinuz
        vmlinuz=$(ls "$cache"/dl/x/boot/vmlinuz-*)
        off=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$vmlinuz" | head -1 | cut -d: -f1)
        if [ -n "$off" ]; then
            # xz stops with an error at the padding behind the stream; the ELF is whole.
            tail -c +$((off + 1)) "$vmlinuz" | xz -dc >"$cache/kernel/vmlinux" 2>/dev/null || true
        fi
        if [ "$(head -c 4 "$cache/kernel/vmlinux" 2>/dev/null | od -An -c | tr -d ' ')" != '177ELF' ]; then
            cp "$vmlinuz" "$cache/kernel/vmlinux"    # fall back to the bzImage
        fi
        local m
        for m in $GUEST_VIRTIO_MODULES $GUEST_USB_MODULES $GUEST_NET_MODULES; do
            find "$cache/dl/x/lib/modules" -name "$m.ko" -exec cp {} "$cache/kernel/modules/" \;
            [ -s "$cache/kernel/modules/$m.ko" ] || { flock -u 9; guest_fail "module $m.ko not in $pkg"; }
        done
        echo "$pkg" >"$cache/kernel/package"
        rm -rf "$cache/dl"
    fi
    flock -u 9
    exec 9>&-
    GUEST_KERNEL=$cache/kernel/vmlinux
    GUEST_MODULES=$cache/kernel/modules
}

guest_cleanup() {
    local rc=$?
    if [ -n "${GUEST_TMUX:-}" ]; then
        if [ $rc -ne 0 ] && [ -n "${GUEST_DIR:-}" ]; then
            echo "---- guest console at exit" >&2
            guest_screen >&2 2>/dev/null || true
            if [ -s "$GUEST_OUT" ]; then
                echo "---- guest output channel (tail)" >&2
                tail -n 40 "$GUEST_OUT" >&2
            fi
        fi
    fi
    if [ -n "${GUEST_DIR:-}" ] && [ -s "$GUEST_DIR/qemu.pid" ]; then
        kill "$(cat "$GUEST_DIR/qemu.pid")" 2>/dev/null || true
    fi
    # Errexit still holds here: a failure must not cut the clean-up short.
    [ -z "${GUEST_TMUX:-}" ] || tmux -L "$GUEST_TMUX" kill-server 2>/dev/null || true
    local pid
    for pid in ${GUEST_PIDS:-}; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in ${GUEST_PIDS:-}; do
        wait "$pid" 2>/dev/null || true
    done
    if [ -n "${GUEST_DIR:-}" ] && [ -z "${GUEST_KEEP:-}" ]; then
        rm -rf "$GUEST_DIR"
    fi
    return $rc
}

# Processes the test starts on the host, ended by the cleanup.
guest_track() {
    GUEST_PIDS="${GUEST_PIDS:-} $*"
}

guest_init() {
    GUEST_BUILD=$(cd "$1" && pwd)
    guest_need_packages
    guest_fetch_kernel "$GUEST_BUILD/qemu-cache"
    GUEST_DIR=$(mktemp -d "${TMPDIR:-/tmp}/torvane-qemu.XXXXXX")
    GUEST_OUT=$GUEST_DIR/out.txt
    GUEST_TMUX=torvane-qemu-$$
    GUEST_PIDS=
    trap guest_cleanup EXIT
    trap 'exit 130' INT TERM
}

# Builds a gzip'd newc initramfs: busybox, the console modules, terminfo for
# the console, an /init that runs STAGE/guest.sh, plus everything in STAGE.
guest_initramfs() {
    local stage=$1 out=$2 root m
    root=$GUEST_DIR/root.$RANDOM
    mkdir -p "$root"/{bin,dev,proc,sys,tmp,work,var/lock,lib/modules,usr/share/terminfo/t}
    cp /bin/busybox "$root/bin/busybox"
    for m in "$GUEST_MODULES"/*.ko; do cp "$m" "$root/lib/modules/"; done
    echo "$GUEST_VIRTIO_MODULES" >"$root/lib/modules/virtio.list"
    echo "$GUEST_USB_MODULES" >"$root/lib/modules/usb.list"
    cp /lib/terminfo/t/tmux-256color "$root/usr/share/terminfo/t/" 2>/dev/null ||
        cp /usr/share/terminfo/t/tmux-256color "$root/usr/share/terminfo/t/" ||
        guest_fail "no terminfo entry for tmux-256color on the host"
    # UTF-8 output, so the console's box drawing shows as such in the pane.
    if [ -d /usr/lib/locale/C.utf8 ]; then
        mkdir -p "$root/usr/lib/locale"
        cp -r /usr/lib/locale/C.utf8 "$root/usr/lib/locale/"
    fi
    cat >"$root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin HOME=/work TERM=tmux-256color TERMINFO=/usr/share/terminfo LANG=C.UTF-8
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
ln -s /proc/self/fd /dev/fd
for m in $(cat /lib/modules/virtio.list); do
    insmod /lib/modules/$m.ko
done
out=
i=0
while [ $i -lt 1200 ]; do
    for p in /sys/class/virtio-ports/*; do
        [ "$(cat $p/name 2>/dev/null)" = out ] && out=/dev/${p##*/}
        [ "$(cat $p/name 2>/dev/null)" = ctl ] && export GUEST_CTL=/dev/${p##*/}
    done
    # Each port's name comes from the host after the port itself: wait for
    # both names, or the marks' reader would have no port to read.
    [ -e /dev/hvc0 ] && [ -n "$out" ] && [ -e "$out" ] && [ -n "${GUEST_CTL:-}" ] && [ -e "$GUEST_CTL" ] && break
    i=$((i + 1))
    sleep 0.05
done
# A virtio port opens once; everything shares this descriptor.
exec 3>"$out"
echo "GUEST-UP $(cut -d' ' -f1 /proc/uptime)" >&3
# The console forgets its size when its last opener closes it: hold it open.
exec 4<>/dev/hvc0
stty rows 25 cols 80 <&4 2>&3
cd /work
sh /guest.sh <&4 >&4 2>&4 4>&-
echo "GUEST-DONE rc=$?" >&3
exec 3>&-
poweroff -f
INIT
    chmod +x "$root/init"
    cp -a "$stage"/. "$root"/
    [ -f "$root/guest.sh" ] || guest_fail "no guest.sh in $stage"
    (cd "$root" && find . | cpio -o -H newc --quiet | gzip -1 >"$out") || guest_fail "cpio failed"
    rm -rf "$root"
}

guest_tmux() {
    tmux -L "$GUEST_TMUX" "$@"
}

guest_screen() {
    guest_tmux capture-pane -p -t guest
}

# Starts QEMU in a detached 80x25 tmux pane. COM1 connects to the unix socket
# SOCK, where the host side must be listening already (nothing is lost before
# the peer is there); without SOCK (or with "") COM1 has nothing attached
# (CTS off). Further arguments go to QEMU as they are. The kernel's own 8250
# driver stays off unless GUEST_KERNEL_SERIAL=1. QEMU's monitor reads
# commands from guest_monitor; a second virtio port ("ctl") carries
# guest_mark's lines into the guest.
guest_start() {
    local initrd=$1 sock=${2:-} serial append
    shift $(($# < 2 ? $# : 2))
    if [ -n "$sock" ]; then
        serial="-chardev socket,id=com1,path=$sock,server=off -serial chardev:com1"
    else
        serial="-chardev null,id=com1 -serial chardev:com1"
    fi
    append="quiet loglevel=1 panic=-1 rdinit=/init"
    [ "${GUEST_KERNEL_SERIAL:-0}" = 1 ] || append="8250.nr_uarts=0 $append"
    : >"$GUEST_OUT"
    rm -f "$GUEST_DIR/qemu.rc" "$GUEST_DIR/qemu.pid"
    local f
    for f in monitor.in monitor.out ctl.in ctl.out; do
        rm -f "$GUEST_DIR/$f"
        mkfifo "$GUEST_DIR/$f"
    done
    # Held open both ways, so that writing to them never blocks, even
    # once QEMU has gone.
    exec {GUEST_MONITOR_FD}<>"$GUEST_DIR/monitor.in" {GUEST_CTL_FD}<>"$GUEST_DIR/ctl.in"
    # Nobody reads what the monitor and the ctl port answer; keep their
    # pipes drained so QEMU never blocks on them.
    cat "$GUEST_DIR/monitor.out" >>"$GUEST_DIR/monitor.log" &
    guest_track $!
    cat "$GUEST_DIR/ctl.out" >/dev/null &
    guest_track $!
    cat >"$GUEST_DIR/tmux.conf" <<'CONF'
set -g default-terminal tmux-256color
set -g status off
set -g remain-on-exit on
set -g history-limit 10000
CONF
    # Software emulation always: a nested /dev/kvm here hangs the guest.
    # The pane must pass the guest's bytes through as they are (QEMU keeps
    # OPOST, so a host ONLCR would turn the guest's LF into CR LF).
    cat >"$GUEST_DIR/qemu.sh" <<RUN
stty -onlcr
exec timeout --foreground -k 5 $GUEST_TIMEOUT qemu-system-x86_64 -accel tcg -M pc -m 256 -smp 1 \\
    -nodefaults -no-user-config -display none -no-reboot \\
    -monitor pipe:$GUEST_DIR/monitor \\
    -pidfile $GUEST_DIR/qemu.pid \\
    -kernel $GUEST_KERNEL -initrd $initrd \\
    -append "$append" \\
    -chardev stdio,id=con,signal=off \\
    -chardev file,id=out,path=$GUEST_OUT \\
    -chardev pipe,id=ctl,path=$GUEST_DIR/ctl \\
    -device virtio-serial-pci,id=vs \\
    -device virtconsole,chardev=con,bus=vs.0 \\
    -device virtserialport,chardev=out,name=out,bus=vs.0 \\
    -device virtserialport,chardev=ctl,name=ctl,bus=vs.0 \\
    $serial $* 2>$GUEST_DIR/qemu.err
RUN
    GUEST_T0=$(date +%s.%N)
    guest_tmux -f "$GUEST_DIR/tmux.conf" new-session -d -s guest -x 80 -y 25 \
        "bash $GUEST_DIR/qemu.sh; echo \$? >$GUEST_DIR/qemu.rc" ||
        guest_fail "cannot start tmux"
    guest_tmux pipe-pane -t guest "cat >>$GUEST_DIR/console.raw"
}

# One command line to QEMU's monitor (e.g. "device_del ID").
guest_monitor() {
    echo "$*" >&"$GUEST_MONITOR_FD"
}

# One line to the guest's ctl port, which the guest reads at $GUEST_CTL.
guest_mark() {
    echo "$*" >&"$GUEST_CTL_FD"
}

guest_elapsed() {
    echo "$(date +%s.%N) $GUEST_T0" | awk '{printf "%.1f", $1 - $2}'
}

guest_running() {
    [ ! -e "$GUEST_DIR/qemu.rc" ]
}

guest_qemu_error() {
    if [ -e "$GUEST_DIR/qemu.rc" ]; then
        echo "QEMU ended (rc $(cat "$GUEST_DIR/qemu.rc")): $(head -c 2000 "$GUEST_DIR/qemu.err" 2>/dev/null)"
    fi
}

# What the output channel and the screen show at the moment, for a failure
# message.
guest_seen_out() {
    local tail
    tail=$(tail -n 5 "$GUEST_OUT" 2>/dev/null | tr -d '\r')
    echo "the output channel ended with:"$'\n'"${tail:-(nothing)}"
}
guest_seen_screen() {
    local screen
    screen=$(guest_screen 2>/dev/null | grep -v '^ *$')
    echo "the screen showed:"$'\n'"${screen:-(nothing)}"
}

# Polls until the guest writes a line matching RE on its output channel.
guest_wait_out() {
    local re=$1 secs=$2 start=$SECONDS
    while ! grep -Eq -- "$re" "$GUEST_OUT" 2>/dev/null; do
        guest_running ||
            guest_fail "waited $((SECONDS - start))s for '$re' on the output channel: $(guest_qemu_error); $(guest_seen_out)"
        [ $((SECONDS - start)) -lt "$secs" ] ||
            guest_fail "no '$re' on the output channel within ${secs}s; $(guest_seen_out)"
        sleep 0.1
    done
}

# Polls the console screen until it matches RE (extended regex).
guest_wait_screen() {
    local re=$1 secs=$2 start=$SECONDS
    while ! guest_screen 2>/dev/null | grep -Eq -- "$re"; do
        guest_running ||
            guest_fail "waited $((SECONDS - start))s for '$re' on the screen: $(guest_qemu_error); $(guest_seen_screen)"
        [ $((SECONDS - start)) -lt "$secs" ] ||
            guest_fail "no '$re' on the screen within ${secs}s; $(guest_seen_screen)"
        sleep 0.2
    done
}

guest_keys() {
    guest_tmux send-keys -t guest "$@"
}

guest_wait_done() {
    local secs=$1 start=$SECONDS
    while guest_running; do
        [ $((SECONDS - start)) -lt "$secs" ] ||
            guest_fail "guest still running after ${secs}s; $(guest_seen_out); $(guest_seen_screen)"
        sleep 0.2
    done
    grep -q '^GUEST-DONE' "$GUEST_OUT" ||
        guest_fail "guest stopped without finishing: $(guest_qemu_error); $(guest_seen_out)"
}

# A static build of its own for the guest, which has no shared libraries,
# shared by the guest tests (one configuration, so they never undo each
# other's). Sets GUEST_STATIC to its directory, which stands beside the
# build folder (BUILD-qemu-static): at the same depth its compile commands
# are the build's own, so a compiler cache serves them.
guest_static_build() {
    local src=$1 libdir
    GUEST_STATIC=$GUEST_BUILD-qemu-static
    exec 8>"$GUEST_BUILD/qemu-static.lock"
    flock 8
    libdir=$(dirname "$(gcc -print-file-name=libncursesw.a)")
    guest_log "static build in $GUEST_STATIC"
    cmake -S "$src" -B "$GUEST_STATIC" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTORVANE_STATIC=ON -DTORVANE_BENCH=ON -DTORVANE_TESTS=OFF \
        -DCURSES_NCURSES_LIBRARY="$libdir/libncursesw.a" \
        -DCURSES_FORM_LIBRARY="$libdir/libformw.a" \
        -DCURSES_EXTRA_LIBRARY="$libdir/libtinfo.a" >"$GUEST_DIR/cmake.log" 2>&1 ||
        { tail -20 "$GUEST_DIR/cmake.log" >&2; guest_fail "cannot configure the static build"; }
    ninja -C "$GUEST_STATIC" torvane torvane-pack torvane-modem make-demo-firmware quiet_wait \
        >"$GUEST_DIR/ninja.log" 2>&1 ||
        { tail -30 "$GUEST_DIR/ninja.log" >&2; guest_fail "static build failed"; }
    flock -u 8
    exec 8>&-
}

# The static build, and a stage for guest_initramfs that holds it: the demo
# firmware packed into a stripped copy of the program at GUEST_STAGE/bin/
# torvane, the quiet-wait bench beside it and /in-guest.sh. Sets
# GUEST_VERSION and GUEST_PAYLOAD to the version and plain payload of the
# block for model CODE.
guest_stage() {
    local src=$1 code=$2 stage _
    guest_static_build "$src"
    stage=$GUEST_DIR/stage
    GUEST_STAGE=$stage
    mkdir -p "$GUEST_DIR/fw" "$stage/bin"
    cp "$src/tests/qemu/lib/in-guest.sh" "$stage/"
    # Unmarked: the guest's ports, whatever driver serves them, lead to
    # simulated modems.
    "$GUEST_STATIC/tools/make-demo-firmware" --unmarked "$GUEST_DIR/fw" >"$GUEST_DIR/blocks.txt" ||
        guest_fail "make-demo-firmware failed"
    read -r _ _ GUEST_VERSION GUEST_PAYLOAD < <(grep -- "--block $code " "$GUEST_DIR/blocks.txt") ||
        guest_fail "no demo block for $code: $(cat "$GUEST_DIR/blocks.txt")"
    [ -s "$GUEST_PAYLOAD" ] || guest_fail "demo payload $GUEST_PAYLOAD missing"
    strip -o "$GUEST_DIR/torvane" "$GUEST_STATIC/torvane"
    # shellcheck disable=SC2046
    "$GUEST_STATIC/tools/torvane-pack" --image "$GUEST_DIR/torvane" --out "$stage/bin/torvane" \
        $(cat "$GUEST_DIR/blocks.txt") >/dev/null || guest_fail "torvane-pack failed"
    strip -o "$stage/bin/quiet_wait" "$GUEST_STATIC/bench/quiet_wait"
}

# Starts torvane-modem on the unix socket SOCK (further arguments go to it)
# and waits until it listens. Its output goes to SOCK.log, what it heard
# when to SOCK.events (unless the arguments name another file).
guest_modem() {
    local sock=$1 deadline
    shift
    "$GUEST_STATIC/tools/torvane-modem" --socket "$sock" --events "$sock.events" "$@" >"$sock.log" 2>&1 &
    guest_track $!
    deadline=$((SECONDS + 120))
    until [ -S "$sock" ]; do
        [ $SECONDS -lt $deadline ] ||
            guest_fail "torvane-modem did not listen on $sock within 120s; its output: $(cat "$sock.log")"
        sleep 0.05
    done
}

# Fails with WHAT unless the modem on SOCK received the PACKED payload byte
# for byte (into RECEIVED); shows what came beyond it and, for the timing,
# the modem's last events.
guest_check_payload() {   # packed received sock what
    local size
    cmp "$1" "$2" >&2 && return 0
    size=$(stat -c %s "$1")
    if [ "$(stat -c %s "$2" 2>/dev/null || echo 0)" -gt "$size" ]; then
        echo "---- received beyond the packed payload (start)" >&2
        tail -c +$((size + 1)) "$2" | head -c 64 | od -An -c >&2
    fi
    if [ -s "$3.events" ]; then
        echo "---- the modem's events (tail; microseconds)" >&2
        tail -n 12 "$3.events" >&2
    fi
    guest_fail "$4"
}

# The debug log that the guest wrote between LOG-BEGIN and LOG-END on its
# output channel, to FILE.
guest_extract_log() {
    sed -n '/^LOG-BEGIN$/,/^LOG-END$/p' "$GUEST_OUT" | sed '1d;$d' | tr -d '\r' >"$1"
    [ -s "$1" ] || guest_fail "no debug log came out of the guest"
}

# Fails unless every line of the rest of the arguments occurs in TEXT, in
# that order.
guest_expect_in_order() {
    local text=$1 rest=$1 line
    shift
    for line in "$@"; do
        case $rest in
            *"$line"*) rest=${rest#*"$line"} ;;
            *) guest_fail "log lacks '$line' (in order); log:"$'\n'"$text" ;;
        esac
    done
}

# Seconds of guest time and of torvane's CPU between the marks FROM and TO
# (see run_program in in-guest.sh), as "WALL CPU" (CPU in 10 ms ticks).
guest_mark_span() {
    awk -v a="$1" -v b="$2" '
        $1 == "MARK" && $2 == a { t0 = $3; c0 = $4 }
        $1 == "MARK" && $2 == b { t1 = $3; c1 = $4 }
        END { if (t0 == "" || t1 == "") exit 1; printf "%.2f %.2f\n", t1 - t0, (c1 - c0) / 100 }' \
        "$GUEST_OUT" || guest_fail "marks $1 and $2 not both on the output channel"
}

# guest_mark, then waits until the guest has answered it.
guest_mark_wait() {
    ! grep -q '^NO-CTL-PORT' "$GUEST_OUT" || guest_fail "the guest has no port for the marks: $(grep '^NO-CTL-PORT' "$GUEST_OUT")"
    guest_mark "$1"
    guest_wait_out "^MARK $1 " 180
}

# What the debug log shows of one whole upgrade, in order.
GUEST_UPGRADE_DIALOGUE=("UART: good" "T>AT&F" "T>ATI3" "T>ATI10" "T>ATI7" "T>ATI6" "T>AT_D" "T>ATI98"
    "T>AT*F:" "*** Download completed!" "T>AT&F" "T>ATI3" "T>AT*NC49Z" "T>AT&F2&W0&W1")

# Port choice N from the main menu up to the offer of VERSION for the demo
# modem (the one guest_modem serves with --firmware-version V3.10).
guest_offer() {
    local n=$1 version=$2 screen
    guest_keys "$n" Enter
    guest_wait_screen 'Upgrade version: '"$version" 300
    guest_wait_screen "Upgrade modem" 60
    screen=$(guest_screen)
    grep -q 'Modem type: *HalvoFax T28c International' <<<"$screen" || guest_fail "COM$n: modem type not shown"
    grep -q 'Current version: V3.10' <<<"$screen" || guest_fail "COM$n: current version not shown"
}

# From the offer, the upgrade to its end, marked NAME-start and NAME-end
# for guest_mark_span; fails unless it succeeded.
guest_upgrade() {
    local n=$1 name=$2
    guest_mark_wait "$name-start"
    guest_keys U Enter
    guest_wait_screen 'Modem (upgraded successfully|failed to upgrade)' 480
    guest_mark_wait "$name-end"
    guest_screen | grep -q 'Modem upgraded successfully' || guest_fail "COM$n: the upgrade failed"
    guest_log "COM$n upgraded after $(guest_elapsed) s"
}

# Closes the notice TEXT that ends a port check, and waits until the
# check's own window (with the modem's version) is gone too.
guest_dismiss() {
    local text=$1 start
    guest_wait_screen "$text" 120
    guest_keys Enter
    start=$SECONDS
    while guest_screen | grep -Eq "$text|Current version:"; do
        [ $((SECONDS - start)) -lt 120 ] ||
            guest_fail "still in the port check 120s after closing '$text'; $(guest_seen_screen)"
        sleep 0.1
    done
}

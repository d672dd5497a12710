#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# The Ansible playbook of contrib/ansible on localhost (-c local), driving
# torvane-batch on pty modems: check mode flashes nothing but says it would,
# the first run upgrades (changed), the second finds them current
# (unchanged), torvane_force flashes a current one again, and a modem that
# fails its upgrade fails the host with its reason.
# shellcheck source=../e2e/tmux_lib.bash
source "$(dirname "$0")/../e2e/tmux_lib.bash" "$1"
SOURCE_DIR=$(cd "$2" && pwd)
command -v ansible-playbook >/dev/null || fail "ansible-playbook not installed (Debian's ansible-core)"
[ -x "$BUILD_DIR/torvane-batch" ] || fail "$BUILD_DIR/torvane-batch not built"
pack_demo 1024
# The Python that Debian's ansible-core runs on (a python3 of a user's own
# earlier on the PATH may lack its packages).
PYTHON=$(sed -n '1s/^#! *\([^ ]*\).*/\1/p' "$(command -v ansible-playbook)")
[ -x "$PYTHON" ] || fail "cannot tell which Python ansible-playbook runs on"

# Both spellings of torvane-batch's result words count alike.
PYTHONPATH=$SOURCE_DIR/contrib/ansible/library "$PYTHON" - <<'PY' || fail "the result words are not read alike"
import torvane_batch as t
for words, kind in ((["upgraded", "reflashed"], t.FLASHED), (["would upgrade", "would-reflash"], t.WOULD_FLASH),
                    (["current"], t.UNCHANGED)):
    assert all(t.result_word({"result": w}) in kind for w in words), words
for w in ("failed", "no modem", "no-modem", "no firmware for this model", "no-firmware", "busy", ""):
    assert t.result_word({"result": w}) not in t.FLASHED | t.WOULD_FLASH | t.UNCHANGED, w
assert t.result_word({"result": "no firmware for this model"}) == "no-firmware"
assert t.summary({"port": "sim:1", "result": "failed", "reason": "why"}) == "sim:1: failed: why"
PY

# Ansible keeps its temporary files and settings inside the test's folder.
export ANSIBLE_LOCAL_TEMP=$WORK/ansible-local ANSIBLE_REMOTE_TEMP=$WORK/ansible-remote
export ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 HOME=$WORK
# No ansible.cfg of the caller's current folder.
cd "$WORK" || fail "no work folder"

start_modem --model 0x1301 --firmware-version V3.10 --country 49 --events "$WORK/events-a"
a=$MODEM_PTY
start_modem --model 0x0301 --flash-mode --events "$WORK/events-b"
b=$MODEM_PTY

play() {   # name ports-json extra-options...
    local name=$1 ports=$2
    shift 2
    printf 'localhost ansible_connection=local ansible_python_interpreter=%s\n' "$PYTHON" \
        >"$WORK/inventory"
    ansible-playbook -i "$WORK/inventory" "$SOURCE_DIR/contrib/ansible/upgrade-modems.yml" \
        -e torvane_hosts=localhost -e "{\"torvane_ports\": $ports}" \
        -e "torvane_firmware=$WORK/torvane" -e "torvane_batch=$BUILD_DIR/torvane-batch" \
        -e "torvane_log_dir=$WORK/logs-$name" "$@" >"$WORK/$name.out" 2>&1
}
recap() {   # name -> "changed=N failed=N"
    grep -oE '^localhost +: .*' "$WORK/$name.out" | grep -oE '(changed|failed)=[0-9]+' | tr '\n' ' ' | sed 's/ $//'
}
expect_recap() {   # name "changed=N failed=N"
    name=$1
    [ "$(recap)" = "$2" ] || { cat "$WORK/$1.out"; fail "$1: recap \"$(recap)\", want \"$2\""; }
}
flash_commands() {   # events file -> how many flash commands the modem heard
    grep -c 'command AT\*F' "$1" || true
}

play check "[\"$a\", \"$b\"]" --check || { cat "$WORK/check.out"; fail "check mode failed"; }
expect_recap check "changed=1 failed=0"
grep -qF "$a: would upgrade" "$WORK/check.out" || grep -qF "$a: would-upgrade" "$WORK/check.out" ||
    { cat "$WORK/check.out"; fail "check mode does not say $a would be upgraded"; }
[ "$(flash_commands "$WORK/events-a")" = 0 ] || fail "check mode sent a flash command to $a"
grep -q 'payload' "$WORK/events-b" && fail "check mode sent firmware to $b"

play first "[\"$a\", \"$b\"]" || { cat "$WORK/first.out"; fail "the first run failed"; }
expect_recap first "changed=1 failed=0"
grep -qF "$a: upgraded" "$WORK/first.out" || { cat "$WORK/first.out"; fail "$a was not upgraded"; }
grep -qF "$b: reflashed" "$WORK/first.out" || { cat "$WORK/first.out"; fail "$b was not reflashed"; }

play second "[\"$a\", \"$b\"]" || { cat "$WORK/second.out"; fail "the second run failed"; }
expect_recap second "changed=0 failed=0"
grep -qF "$a: current" "$WORK/second.out" || { cat "$WORK/second.out"; fail "$a is not current"; }
[ "$(flash_commands "$WORK/events-a")" = 1 ] || fail "$a heard a flash command after the first run"

# torvane_force reaches torvane-batch: a current modem is flashed again.
play forced "[\"$a\"]" -e torvane_force=true || { cat "$WORK/forced.out"; fail "the forced run failed"; }
expect_recap forced "changed=1 failed=0"
grep -qF "$a: upgraded" "$WORK/forced.out" || { cat "$WORK/forced.out"; fail "$a was not flashed again by force"; }
[ "$(flash_commands "$WORK/events-a")" = 2 ] || fail "torvane_force did not flash $a again"

start_modem --model 0x1301 --firmware-version V3.10 --fault wrong-version
bad=$MODEM_PTY
rc=0
play failing "[\"$a\", \"$bad\"]" || rc=$?
[ "$rc" != 0 ] || { cat "$WORK/failing.out"; fail "a failing modem did not fail the play"; }
expect_recap failing "changed=0 failed=1"
grep -qF "1 of 2 ports failed: $bad: failed: Modem failed to upgrade" "$WORK/failing.out" ||
    { cat "$WORK/failing.out"; fail "the failure does not give the port's reason"; }
echo "PASS"

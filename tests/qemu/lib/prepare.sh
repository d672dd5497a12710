#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# The parts every guest test shares, made ahead of the tests (the test
# command runs this in its build stage): the guest's kernel in the cache and
# the static build. The tests make them too when they are missing.
#
# usage: prepare.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
src=$(cd "$2" && pwd)
source "$src/tests/qemu/lib/guest.sh"
GUEST_BUILD=$(cd "$1" && pwd)
guest_need_packages
guest_fetch_kernel "$GUEST_BUILD/qemu-cache"
GUEST_DIR=$(mktemp -d "${TMPDIR:-/tmp}/torvane-qemu-prepare.XXXXXX")
trap 'rm -rf "$GUEST_DIR"' EXIT
guest_static_build "$src"
echo "guest kernel $(cat "$GUEST_BUILD/qemu-cache/kernel/package"), static build in $GUEST_STATIC"

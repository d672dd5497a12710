#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# picocom, minicom and cu share a line with torvane run as an unprivileged
# user (see line_peers.bash).
# shellcheck source=line_peers.bash
source "$(dirname "$0")/line_peers.bash" "$1" nobody
for peer in picocom minicom cu; do
    peer_holds "$peer"
    torvane_holds "$peer"
done
peer_killed cu
echo "PASS"

#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# picocom, minicom, cu and sendfax share a line with torvane, everything as
# root (see line_peers.bash).
# shellcheck source=line_peers.bash
source "$(dirname "$0")/line_peers.bash" "$1" root
for peer in picocom minicom cu; do
    peer_holds "$peer"
    torvane_holds "$peer"
done
# sendfax sends only with a fax to a far end: it can be kept out.
torvane_holds sendfax
peer_killed minicom
peer_killed cu
echo "PASS"

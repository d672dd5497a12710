#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# torvane-modem(1) lists under --fault the faults its usage names, in the
# table's order: a fault row added fails here until the page has it.
set -uo pipefail
build_dir=$1 source_dir=$2
page=$source_dir/man/torvane-modem.1

# The page: the first word of each tagged item (the line after .TP) in the
# list under --fault, without its value.
listed=$(sed -n '/^\.BI \\-\\-fault /,/^\.RE/p' "$page" | awk 'tag { print } { tag = ($0 == ".TP") }' |
    sed -E -e 's/^\.B[IR]? +//' -e 's/\\-/-/g' -e 's/[= \[].*//')
# The usage: the names indented by six blanks, without their values.
usage=$("$build_dir/tools/torvane-modem" --help | sed -n 's/^      \([a-z][-a-z]*\).*/\1/p')
[ -n "$usage" ] || { echo "FAIL: torvane-modem --help listed no faults"; exit 1; }
if [ "$listed" != "$usage" ]; then
    echo "FAIL: $page and the fault table differ (< page, > usage):"
    diff <(echo "$listed") <(echo "$usage")
    exit 1
fi
echo "ok: $(echo "$usage" | wc -l) faults"

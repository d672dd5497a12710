#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# torvane-pack(1)'s MODEL CODES list holds the catalogue's models, in its
# order: a row added to the catalogue fails here until the page has it.
set -uo pipefail
build_dir=$1 source_dir=$2
page=$source_dir/man/torvane-pack.1

listed=$(sed -n '/^\.SH MODEL CODES/,/^\.SH /p' "$page" | grep -P '^0x[0-9A-F]{4}\t' |
    sed -e 's/ (older family)$//' -e 's/\t/ /')
# Its lines: the code, two blanks, the name in 30 columns, the family.
catalogue=$("$build_dir/tools/torvane-pack" --models | cut -c1-38 | sed -e 's/  / /' -e 's/ *$//')
[ -n "$catalogue" ] || { echo "FAIL: torvane-pack --models listed nothing"; exit 1; }
if [ "$listed" != "$catalogue" ]; then
    echo "FAIL: $page and the catalogue differ (< page, > catalogue):"
    diff <(echo "$listed") <(echo "$catalogue")
    exit 1
fi
echo "ok: $(echo "$catalogue" | wc -l) models"

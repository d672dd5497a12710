#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# The include-order check: the tree as it stands passes; a tree with
# includes planted against the order fails and names each of them, and
# only them. The build refuses the same: each planted include, compiled
# with the compile command of the file it was planted in, fails to compile
# exactly when the check names it.
set -euo pipefail
build_dir=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
check=$source_dir/scripts/check-include-order

"$check" "$source_dir"

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
plants=()
plant() {
    mkdir -p "$tree/$(dirname "$1")"
    printf '#include "%s"\n' "$2" >>"$tree/$1"
    plants+=("$1 $2")
}
plant platform/clock.cpp console/console.h      # platform/ is the bottom
plant serial/serial.cpp control/mainscreen.h    # nothing reads control/ from below
plant store/blocks.cpp console/console.h        # store/ and console/ stand side by side
plant sim/simmodem.cpp download/handshake.h        # sim/ includes none of the program
plant sim/simmodem.cpp port/portio.h               #   but may use the port layer
plant serial/serial.cpp platform/debuglog.h     # the options and debug log are the bottom's
plant screen/window.cpp console/console.h
plant download/download.cpp frontend/frontend.h
plant control/main.cpp sim/simline.h
plant tests/x_test.cpp control/portcheck.h
plant modem/identify.cpp modem/modem.h

if out=$("$check" "$tree" 2>&1); then
    echo "planted upward includes passed the check"
    exit 1
fi
expected='platform/clock.cpp:1: platform/ includes console/console.h
serial/serial.cpp:1: serial/ includes control/mainscreen.h
sim/simmodem.cpp:1: sim/ includes download/handshake.h
store/blocks.cpp:1: store/ includes console/console.h'
listed=$(grep ' includes ' <<<"$out" | sort)
if [ "$listed" != "$expected" ]; then
    printf 'listed:\n%s\nexpected:\n%s\n' "$listed" "$expected"
    exit 1
fi

# The compile command of a file of the program, for a scratch file instead:
# syntax only, no object, no dependency file.
compile_as() {
    python3 - "$build_dir/compile_commands.json" "$source_dir/$1" "$2" <<'PY'
import json, shlex, sys
commands, source, scratch = sys.argv[1:]
entry = next(e for e in json.load(open(commands)) if e["file"] == source)
words, out = shlex.split(entry["command"]), []
skip = False
for w in words:
    if skip:
        skip = False
    elif w in ("-o", "-MT", "-MF", "-c"):
        skip = w != "-c"
    elif w == "-MD" or w == source or w.endswith("ccache"):
        pass
    else:
        out.append(w)
print(shlex.join(["cd", entry["directory"]]), "&&", shlex.join(out + ["-fsyntax-only", scratch]))
PY
}
while read -r file header; do
    [ -d "$build_dir/layers/${file%%/*}" ] || continue
    printf '#include "%s"\n' "$header" >"$tree/scratch.cpp"
    command=$(compile_as "$file" "$tree/scratch.cpp")
    if (eval "$command") >"$tree/compile.log" 2>&1; then
        built=yes
    elif grep -qF "$header: No such file or directory" "$tree/compile.log"; then
        built=no
    else
        built="no, but not for the include"
    fi
    if grep -q "^$file:1: .* includes $header\$" <<<"$listed"; then want=no; else want=yes; fi
    if [ "$built" != $want ]; then
        echo "$header in $file: compiled: $built, expected: $want"
        cat "$tree/compile.log"
        exit 1
    fi
done < <(printf '%s\n' "${plants[@]}")

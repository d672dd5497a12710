# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# The Debian packages the project needs, and a helper that installs the
# missing ones (as root) or names them (as anyone else).
build_packages=(cmake ninja-build g++ libncurses-dev)
test_packages=("${build_packages[@]}" libgtest-dev libbenchmark-dev tmux
    clang libclang-rt-14-dev clang-format-14 qemu-system-x86 busybox-static cpio
    man-db dpkg-dev file lintian bash-completion ansible-core jq ser2net sredird socat ccache
    picocom minicom cu mgetty mgetty-fax)

need_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing: ${missing[*]}"
        apt-get update
        DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
    else
        echo "Please install these Debian packages first (as root):" >&2
        echo "  apt-get install ${missing[*]}" >&2
        return 1
    fi
}

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
// The build directory of the running test program, found from the program's
// own path (BUILD/tests/NAME): compile commands that name no checkout let a
// compiler cache serve every checkout. Included into every test source.
#include <unistd.h>

#include <string>

inline const std::string& torvaneBinaryDir() {
    static const std::string dir = [] {
        char path[4096];
        ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        std::string exe(path, n > 0 ? size_t(n) : 0);
        std::string testsDir = exe.substr(0, exe.rfind('/'));
        return testsDir.substr(0, testsDir.rfind('/'));
    }();
    return dir;
}

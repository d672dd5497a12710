// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
// A scratch program file for one fuzzing process: made on first use (in
// memory-backed /dev/shm where there is one) and removed at exit.
#include <cstdlib>
#include <string>
#include <unistd.h>

inline std::string& scratchPathStore() {
    static std::string path;
    return path;
}

inline const std::string& scratchProgramFile(const char* tag) {
    std::string& path = scratchPathStore();
    if (path.empty()) {
        const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string name = std::string(dir) + "/fuzz-" + tag + "-XXXXXX";
        int fd = mkstemp(name.data());
        if (fd < 0)
            abort();
        close(fd);
        path = name;
        atexit([] { unlink(scratchPathStore().c_str()); });
    }
    return path;
}

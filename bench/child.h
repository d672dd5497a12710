// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
// A program run as a child for its figures: its wall time, the CPU it and
// its children took, and whether it ended with status 0.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/clock.h"

struct Measure {
    double wall = 0, cpu = 0;
    bool ok = false;
};

inline double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// Runs `words` with its standard output (and with `quiet` its errors too)
// to /dev/null, on `cpus` when given.
inline Measure runMeasured(std::vector<std::string> words, bool quiet = false, const cpu_set_t* cpus = nullptr) {
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    uint64_t start = monotonicNanos();
    pid_t pid = fork();
    if (pid == 0) {
        if (cpus)
            sched_setaffinity(0, sizeof *cpus, cpus);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        if (quiet)
            dup2(null, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Measure m;
    m.wall = double(monotonicNanos() - start) / 1e9;
    m.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return m;
}

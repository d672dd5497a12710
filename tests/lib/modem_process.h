// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
// The built torvane-modem as a child process, serving one simulated modem on
// a pseudo-terminal (or a socket) whose path it prints first.
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

inline const std::string modemTool = std::string(TORVANE_BINARY_DIR) + "/tools/torvane-modem";

// torvane-modem as a child, its first output line read back.
struct ModemProcess {
    pid_t pid = -1;
    std::string path;

    explicit ModemProcess(std::vector<std::string> args) {
        int out[2];
        if (pipe(out) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv{const_cast<char*>(modemTool.c_str())};
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(modemTool.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        char c;
        pollfd p{out[0], POLLIN, 0};
        while (poll(&p, 1, 10000) > 0 && read(out[0], &c, 1) == 1 && c != '\n')
            path += c;
        close(out[0]);
    }
    // Sends `sig` and returns the exit status (-1 when it did not end).
    int stop(int sig = SIGTERM) {
        if (pid <= 0)
            return -1;
        if (sig)
            kill(pid, sig);
        for (int i = 0; i < 500; ++i) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
        return -1;
    }
    ~ModemProcess() { stop(SIGKILL); }
};

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// The real program on a pseudo-terminal that is not its controlling
// terminal: when the far end closes, no SIGHUP comes and every read fails at
// once. That counts as a hang-up: the run ends with 129 instead of spinning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

using ::testing::HasSubstr;

const std::string program = std::string(TORVANE_BINARY_DIR) + "/torvane";

// The exit status within `seconds`, or -1.
int waitExit(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 100; ++i) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(10000);
    }
    return -1;
}

TEST(DeadTerminal, ReadsThatFailCountAsAHangUp) {
    int master = -1, slave = -1;
    winsize size{25, 80, 0, 0};
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();   // the pty does not become the controlling terminal
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        close(master);
        close(slave);
        setenv("TERM", "xterm", 1);
        setenv("LC_ALL", "C.UTF-8", 1);
        execl(program.c_str(), program.c_str(), "sim", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(slave);
    // Up to the main menu.
    std::string seen;
    pollfd p{master, POLLIN, 0};
    while (seen.find("Quit") == std::string::npos && poll(&p, 1, 10000) > 0) {
        char buffer[4096];
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        seen.append(buffer, size_t(n));
    }
    ASSERT_THAT(seen, HasSubstr("Quit")) << "main menu not shown";
    close(master);
    int status = waitExit(pid, 5);
    if (status < 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(status, 129);
}

}   // namespace

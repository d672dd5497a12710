// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// A crash still drops the modem lines of every attached device, from inside
// the crash handler.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "port/portio.h"
#include "platform/signals.h"

namespace {

int reportFd = -1;

// Tells the parent, with the one call a crash handler may make, that its
// lines were dropped.
struct LineDevice : UartDevice {
    char name;
    explicit LineDevice(char n) : name(n) {}
    uint8_t readRegister(unsigned) override { return 0; }
    void writeRegister(unsigned, uint8_t) override {}
    void dropLinesAtCrash() override { (void)!::write(reportFd, &name, 1); }
};

TEST(CrashSignal, DropsTheLinesOfEveryAttachedDevice) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        reportFd = pipeFds[1];
        static LineDevice com1('1'), com2('2');
        portAttach(0x3F8, &com1);
        portAttach(0x2F8, &com2);
        installSignalHandlers();
        raise(SIGSEGV);
        _exit(0);   // not reached
    }
    ::close(pipeFds[1]);
    char got[4] = {};
    ssize_t n = 0, r;
    while ((r = ::read(pipeFds[0], got + n, sizeof got - 1 - size_t(n))) > 0)
        n += r;
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    EXPECT_EQ(std::string(got, size_t(n)), "12");
}

}   // namespace

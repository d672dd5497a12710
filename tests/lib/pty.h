// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// A pseudo-terminal pair: the program opens the slave by its path, the test
// plays the far end on the master.
struct PtyPair {
    int master = -1;
    std::string slavePath;

    PtyPair() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return;
        slavePath = ptsname(master);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~PtyPair() {
        if (master >= 0)
            close(master);
    }
    bool ok() const { return master >= 0 && !slavePath.empty(); }
    void send(const std::string& bytes) const {
        ssize_t n = write(master, bytes.data(), bytes.size());
        (void)n;
    }
    // What the program sent, waiting until `count` bytes came (or a while
    // of silence).
    std::string receive(size_t count, int quietMillis = 2000) const {
        std::string out;
        while (out.size() < count) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, quietMillis) <= 0)
                break;
            char buf[256];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, size_t(n));
        }
        return out;
    }
};

// Another process that holds a device open (and locked, unless told
// otherwise), until the test ends. It keeps none of the test's descriptors
// but `keep`: a pty master kept makes it the line's far end, as a modem
// emulator that holds its slave open too.
struct DeviceHolder {
    pid_t pid = -1;
    explicit DeviceHolder(const std::string& path, bool lock = true, int keep = -1) {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != ready[1] && fd != keep)
                    close(fd);
            int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            if (lock)
                flock(fd, LOCK_EX | LOCK_NB);
            char c = 'r';
            ssize_t n = write(ready[1], &c, 1);
            (void)n;
            pause();
            _exit(0);
        }
        char c;
        ssize_t n = read(ready[0], &c, 1);
        (void)n;
        close(ready[0]);
        close(ready[1]);
    }
    ~DeviceHolder() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// A pid that was alive a moment ago and has ended.
inline pid_t endedPid() {
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

// A UUCP lock file's text for `pid`: ten digits, right-aligned, a line end.
inline std::string lockText(pid_t pid) {
    char text[16];
    snprintf(text, sizeof text, "%10d\n", int(pid));
    return text;
}

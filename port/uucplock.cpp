// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "port/uucplock.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/signals.h"

namespace {

std::string lockDir = "/var/lock";
// The lock this process holds ("" none): a fixed buffer, since the crash
// handler reads it.
char heldFile[PATH_MAX] = "";
bool crashHookAdded = false;

std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The lock names of a device: that of the device itself, then that of the
// name it was given when that is a link (/dev/serial/by-id/...), since a
// program given the link may have locked by it.
std::vector<std::string> lockFiles(const std::string& path) {
    std::vector<std::string> files;
    if (char* real = realpath(path.c_str(), nullptr)) {
        files.push_back(lockDir + "/LCK.." + baseName(real));
        free(real);
    }
    std::string given = lockDir + "/LCK.." + baseName(path);
    if (files.empty() || files[0] != given)
        files.push_back(given);
    return files;
}

// The pid in the lock file open at `fd`: ASCII digits (blanks before, a
// line end after), or a 4-byte binary pid; 0 when it holds none. Only
// async-signal-safe calls: the crash path reads it too.
pid_t readLockPid(int fd) {
    unsigned char text[32];
    ssize_t n = ::read(fd, text, sizeof text);
    if (n <= 0)
        return 0;
    bool ascii = true;
    for (ssize_t i = 0; i < n; ++i)
        ascii = ascii && (text[i] == ' ' || text[i] == '\n' || (text[i] >= '0' && text[i] <= '9'));
    if (!ascii) {
        if (n != 4)
            return 0;
        int32_t pid = 0;
        unsigned char* to = reinterpret_cast<unsigned char*>(&pid);
        for (int i = 0; i < 4; ++i)
            to[i] = text[i];
        return pid > 0 ? pid_t(pid) : 0;
    }
    ssize_t i = 0;
    while (i < n && text[i] == ' ')
        ++i;
    long pid = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9' && pid < 0x7FFFFFFF; ++i)
        pid = pid * 10 + (text[i] - '0');
    if (i < n && !(text[i] == '\n' && i + 1 == n))
        return 0;   // digits, then anything but one line end
    return pid > 0 && pid < 0x7FFFFFFF ? pid_t(pid) : 0;
}

// Opens an existing lock without following a link planted at its name, and
// without hanging on a FIFO.
int openLock(const char* file) { return ::open(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }

UucpLock readLockFile(const std::string& file) {
    UucpLock lock;
    lock.file = file;
    int fd = openLock(file.c_str());
    if (fd < 0) {
        // A lock that is there but cannot be read is someone's; a directory
        // that is missing or closed to us holds none we could honour.
        int error = errno;
        struct stat st;
        if (error == ELOOP || ::lstat(file.c_str(), &st) == 0) {
            lock.state = lockUnreadable;
            lock.trouble = error == ELOOP ? "a symbolic link" : strerror(error);
        }
        return lock;
    }
    struct stat st;
    pid_t pid = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? readLockPid(fd) : -1;
    ::close(fd);
    if (pid <= 0) {
        lock.state = lockUnreadable;
        lock.trouble = pid < 0 ? "not a file" : "it holds no pid";
        return lock;
    }
    lock.holder.pid = pid;
    // A lock of our own pid is one we failed to remove: as good as stale.
    if (pid != ::getpid() && (::kill(pid, 0) == 0 || errno == EPERM)) {
        lock.state = lockLive;
        lock.holder.program = processName(pid);
    } else {
        lock.state = lockStale;
    }
    return lock;
}

// The lock goes with the crash too, if it still holds our pid.
void releaseHeldLock() {
    if (!heldFile[0])
        return;
    int fd = openLock(heldFile);
    if (fd >= 0) {
        pid_t pid = readLockPid(fd);
        ::close(fd);
        if (pid == ::getpid())
            ::unlink(heldFile);
    }
}

// The port is left alone: a live holder, or a lock that names none.
void refuse(const std::string& path, const UucpLock& lock, UucpLockTaken& taken) {
    if (lock.state == lockLive) {
        taken.busy = holderNames({lock.holder});
        taken.refusal = path + " is locked by " + taken.busy + " (" + lock.file + "): " + holderAdvice({lock.holder}) +
                        ", then try again";
    } else {
        taken.refusal = path + " is locked, but " + lock.file + " does not tell by whom (" + lock.trouble +
                        "): remove it if no program uses the line";
    }
}

// Removes a stale lock; false (`unlocked` says why) when it cannot go.
bool removeStale(const UucpLock& lock, UucpLockTaken& taken) {
    if (::unlink(lock.file.c_str()) != 0 && errno != ENOENT) {
        taken.unlocked = "the stale lock " + lock.file + " cannot be removed (" + strerror(errno) + ")";
        return false;
    }
    taken.staleNote = "Removed the stale lock " + lock.file + " of pid " + std::to_string(long(lock.holder.pid)) +
                      ", which has ended";
    return true;
}

// Makes the lock `file` ours: a whole file first, then linked to the name,
// so no program ever reads a half-written lock, and a name that exists (a
// link planted there among them) is never written through.
void makeLock(const std::string& path, const std::string& file, UucpLockTaken& taken) {
    std::string temporary = lockDir + "/LTMP.XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0) {
        taken.unlocked = "the lock directory " + lockDir + " cannot be written (" + strerror(errno) + ")";
        return;
    }
    char text[16];
    int length = snprintf(text, sizeof text, "%10ld\n", long(::getpid()));
    bool written = ::fchmod(fd, 0644) == 0 && ::write(fd, text, size_t(length)) == length;
    written = ::close(fd) == 0 && written;
    int error = written ? 0 : errno;
    for (int attempt = 0; written && attempt < 2; ++attempt) {
        if (::link(temporary.c_str(), file.c_str()) == 0) {
            snprintf(heldFile, sizeof heldFile, "%s", file.c_str());
            break;
        }
        error = errno;
        if (error != EEXIST)
            break;
        // Another program made it meanwhile.
        UucpLock lock = readLockFile(file);
        if (lock.state == lockLive || lock.state == lockUnreadable) {
            refuse(path, lock, taken);
            break;
        }
        if (!removeStale(lock, taken))
            break;
    }
    ::unlink(temporary.c_str());
    if (!heldFile[0] && taken.refusal.empty() && taken.unlocked.empty())
        taken.unlocked = "the lock " + file + " cannot be made (" + strerror(error) + ")";
}

}   // namespace

void uucpLockSetDir(const std::string& dir) { lockDir = dir; }

UucpLock uucpLockRead(const std::string& path) {
    UucpLock lock;
    for (const std::string& file : lockFiles(path)) {
        lock = readLockFile(file);
        if (lock.state != lockFree)
            break;
    }
    return lock;
}

UucpLockTaken uucpLockTake(const std::string& path) {
    uucpLockRelease();
    UucpLockTaken taken;
    // A device that is not there has nothing to guard, and its lock name may
    // be another device's (a mistyped /tmp/x/ttyUSB0 is not /dev/ttyUSB0):
    // no lock, and its open fails as it would.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return taken;
    std::vector<std::string> files = lockFiles(path);
    for (const std::string& file : files) {
        UucpLock lock = readLockFile(file);
        if (lock.state == lockLive || lock.state == lockUnreadable) {
            refuse(path, lock, taken);
            return taken;
        }
        if (lock.state == lockStale && !removeStale(lock, taken))
            return taken;
    }
    if (!crashHookAdded) {
        crashHookAdded = true;
        addCrashHook(releaseHeldLock);
    }
    makeLock(path, files[0], taken);
    return taken;
}

void uucpLockRelease() {
    releaseHeldLock();
    heldFile[0] = '\0';
}

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "port/uucplock.h"

#include <algorithm>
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
// The most names one device's lock is made under.
constexpr int maxOwnNames = 2;
// The locks this process holds: fixed buffers, since the crash handler
// reads them.
char heldFiles[maxOwnNames][PATH_MAX] = {};
bool crashHookAdded = false;
void (*linkHook)(const std::string&) = nullptr;

std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The names programs lock the device `path` by: its base name (cu), and its
// path below /dev with '/' as '_' (minicom, mgetty: /dev/pts/3 is pts_3).
void addNames(const std::string& path, std::vector<std::string>& files) {
    auto add = [&](const std::string& name) {
        std::string file = lockDir + "/LCK.." + name;
        if (std::find(files.begin(), files.end(), file) == files.end())
            files.push_back(file);
    };
    add(baseName(path));
    if (path.rfind("/dev/", 0) == 0) {
        std::string below = path.substr(5);
        std::replace(below.begin(), below.end(), '/', '_');
        add(below);
    }
}

struct LockNames {
    std::vector<std::string> own;   // the real device's: the lock is made under each
    std::vector<std::string> all;   // and the link's it was given by, looked at too
};
LockNames lockNames(const std::string& path) {
    LockNames names;
    std::string real = path;
    if (char* resolved = realpath(path.c_str(), nullptr)) {
        real = resolved;
        free(resolved);
    }
    addNames(real, names.own);
    names.all = names.own;
    // A program given the link (/dev/serial/by-id/...) may have locked by it.
    addNames(path, names.all);
    return names;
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

// The locks go with the crash too, each if it still holds our pid.
void releaseHeldLock() {
    for (char* file : heldFiles) {
        if (!file[0])
            continue;
        int fd = openLock(file);
        if (fd >= 0) {
            pid_t pid = readLockPid(fd);
            ::close(fd);
            if (pid == ::getpid())
                ::unlink(file);
        }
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
    taken.staleNote += std::string(taken.staleNote.empty() ? "" : "\n") + "Removed the stale lock " + lock.file +
                       " of pid " + std::to_string(long(lock.holder.pid)) + ", which has ended";
    return true;
}

// Links the whole lock `temporary` to the name `file`, so no program ever
// reads a half-written lock, and a name that exists (a link planted there
// among them) is never written through. False and why when it cannot.
bool linkLock(const std::string& path, const std::string& temporary, const std::string& file, UucpLockTaken& taken) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (linkHook)
            linkHook(file);
        if (::link(temporary.c_str(), file.c_str()) == 0)
            return true;
        int error = errno;
        if (error != EEXIST) {
            taken.unlocked = "the lock " + file + " cannot be made (" + strerror(error) + ")";
            return false;
        }
        // Another program made it meanwhile.
        UucpLock lock = readLockFile(file);
        if (lock.state == lockLive || lock.state == lockUnreadable) {
            refuse(path, lock, taken);
            return false;
        }
        if (!removeStale(lock, taken))
            return false;
    }
    taken.unlocked = "the lock " + file + " cannot be made (" + strerror(EEXIST) + ")";
    return false;
}

// Makes the locks `files` ours, all of them or none: a program that looks
// by one name only must never find the line free while we hold it.
void makeLocks(const std::string& path, const std::vector<std::string>& files, UucpLockTaken& taken) {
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
    if (!written)
        taken.unlocked = "the lock " + files[0] + " cannot be made (" + strerror(errno) + ")";
    for (size_t i = 0; written && i < files.size() && i < size_t(maxOwnNames); ++i) {
        if (!linkLock(path, temporary, files[i], taken)) {
            uucpLockRelease();
            break;
        }
        snprintf(heldFiles[i], sizeof heldFiles[i], "%s", files[i].c_str());
    }
    ::unlink(temporary.c_str());
}

}   // namespace

void uucpLockSetDir(const std::string& dir) { lockDir = dir; }

void uucpLockSetLinkHook(void (*hook)(const std::string& file)) { linkHook = hook; }

UucpLock uucpLockRead(const std::string& path) {
    UucpLock lock;
    for (const std::string& file : lockNames(path).all) {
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
    LockNames names = lockNames(path);
    for (const std::string& file : names.all) {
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
    makeLocks(path, names.own, taken);
    return taken;
}

void uucpLockRelease() {
    releaseHeldLock();
    for (char* file : heldFiles)
        file[0] = '\0';
}

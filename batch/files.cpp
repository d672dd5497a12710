// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch/batch.h"

namespace {

// Looks after the batch's output files and the limit on open descriptors. Log names and the
// report's target can be judged before a run, with the problem given in words. The report goes to
// a temporary file that is renamed into place, which is why its folder must be writable. The job
// count comes from the soft descriptor limit and what /proc/self/fd lists.
std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// write may take only part of the text, so the loop goes on from done. An interrupted call is
// repeated; a return of 0 counts as failure.
bool writeAll(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

unsigned openFiles() {
    unsigned count = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            count += e->d_name[0] != '.';
        closedir(d);
    }
    return count;
}

// Descriptors free below `limit`: what new files and pipes can take (one
// inherited above it takes none of them).
unsigned freeBelow(rlim_t limit) {
    rlim_t used = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        const int own = dirfd(d);
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            long fd = strtol(e->d_name, nullptr, 10);
            // The descriptor reading this directory is left out, because it is closed again before
            // the caller opens anything.
            used += fd != own && rlim_t(fd) < limit;
        }
        closedir(d);
    }
    return limit > used ? unsigned(std::min<rlim_t>(limit - used, UINT_MAX)) : 0;
}

}   // namespace

std::string logNameClash(const std::vector<BatchPort>& ports) {
    // The pointers refer to the caller's vector, which does not change here. emplace keeps the
    // first port under a name, so the message can name both.
    std::map<std::string, const BatchPort*> names;
    for (const BatchPort& port : ports) {
        std::string name = logFileName(port);
        auto [at, added] = names.emplace(name, &port);
        if (!added)
            return at->second->word + " and " + port.word + " would share the log " + name +
                   ": give one of them by another name";
    }
    return "";
}

std::string jsonTargetProblem(const std::string& path, const std::string& firmware) {
    if (path == "-")
        return "";
    struct stat st;
    // lstat sees a link as a link; the rename in replaceFile would replace the link and leave its
    // target alone.
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode))
            return path + " is a symbolic link";
        if (!S_ISREG(st.st_mode))
            return path + " is not a regular file";
        struct stat fw;
        // Equal device and inode mean the same file, even under another path or a hard link.
        if (stat(firmware.c_str(), &fw) == 0 && fw.st_dev == st.st_dev && fw.st_ino == st.st_ino)
            return path + " is the firmware file";
    } else if (errno != ENOENT) {
        return path + ": " + strerror(errno);
    }
    std::string folder = folderOf(path);
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "no folder " + folder + " for " + path;
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        return "cannot write in " + folder + ": " + strerror(errno);
    return "";
}

bool replaceFile(const std::string& path, const std::string& text) {
    std::string temporary = path + ".XXXXXX";
    // mkstemp writes the chosen name over the Xs, so temporary is the real path from here on.
    int fd = mkstemp(temporary.data());
    if (fd < 0)
        return false;
    // The umask can only be read by setting it, so it is put straight back. With a umask of 022
    // the file's mode becomes 0644.
    mode_t mask = umask(0);
    umask(mask);
    bool ok = fchmod(fd, 0666 & ~mask) == 0 && writeAll(fd, text) && fsync(fd) == 0;
    // Kept because close and unlink may change errno.
    int error = errno;
    ok = close(fd) == 0 && ok;
    if (ok && rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    error = ok ? errno : error;
    unlink(temporary.c_str());
    errno = error;
    return false;
}

unsigned jobsAllowed(unsigned wanted, std::string& why) {
    why.clear();
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return wanted;
    // The batch holds one pipe per running port, and keeps a few spare for
    // starting the next one and for writing the report.
    constexpr unsigned spare = 8;
    const unsigned open = openFiles();
    unsigned used = open + spare;
    // A port's start takes a pipe: below that, not one port can run.
    if (freeBelow(files.rlim_cur) < 2) {
        // With a limit of 4 and descriptors 0 to 2 in use, one is free, too few for a pipe.
        why = "no port can run under the limit of " + std::to_string(files.rlim_cur) + " open files; " +
              std::to_string(used + 1) + " would do for one port at a time" +
              (wanted > 1 ? ", " + std::to_string(used + wanted) + " for " + std::to_string(wanted) + " at once" : "") +
              " (ulimit -n)";
        return 0;
    }
    // With a limit of 64 and 5 counted open, used is 13 and 51 ports may run. Where the spare ones
    // do not fit, one port still may, as a pipe has room.
    unsigned allowed = files.rlim_cur > used ? unsigned(std::min<rlim_t>(files.rlim_cur - used, UINT_MAX)) : 1;
    if (allowed >= wanted)
        return wanted;
    why = "the limit of " + std::to_string(files.rlim_cur) + " open files allows no more";
    return allowed;
}

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sys/stat.h>
#include <string_view>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "port/sysnodes.h"

namespace {

std::string sysfsRoot = "/sys";
std::string devRoot = "/dev";
std::string procRoot = "/proc";

bool allDigits(const char* text) {
    if (!*text)
        return false;
    for (; *text; ++text)
        if (*text < '0' || *text > '9')
            return false;
    return true;
}

// The index of a pseudo-terminal's slave device (the N of /dev/pts/N), -1
// for any other device.
long ptyIndex(dev_t rdev) {
    unsigned m = major(rdev);
    // Unix98 pty slaves take majors 136 to 143, 256 minors each.
    return m >= 136 && m <= 143 ? long(m - 136) * 256 + long(minor(rdev)) : -1;
}

// Whether the /dev/ptmx descriptor `fd` of process `pid` is the master of
// pty `index`: its fdinfo names the index.
bool mastersPty(const std::string& pid, const char* fd, long index) {
    std::string path = procRoot + "/" + pid + "/fdinfo/" + fd;
    int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    char text[1024];
    ssize_t n = ::read(file, text, sizeof text - 1);
    ::close(file);
    if (n <= 0)
        return false;
    text[n] = 0;
    const char* at = std::strstr(text, "tty-index:");
    return at && (at == text || at[-1] == '\n') && std::strtol(at + 10, nullptr, 10) == index;
}

// The devices one scan looks for, and what it found.
struct ScanTarget {
    long ptyIndex = -1;
    std::vector<PortHolder> holders;
};

// The fd entries of a /proc/PID/fd directory, read with getdents64 in as
// few calls as the directory needs (opendir would add a stat of its own,
// and a last call to find the end): the kernel fills the buffer as long as
// entries are left, so one that came back with room for another entry
// (the names are numbers) was the end.
struct DirEntries {
    static constexpr long bufferSize = 32768, roomForOne = 64;
    alignas(8) char buffer[bufferSize];
    long size = 0, at = 0;
    bool last = false;
    int fd;
    explicit DirEntries(int dirFd) : fd(dirFd) {}
    const char* next() {
        for (;;) {
            if (at >= size) {
                if (last)
                    return nullptr;
                size = ::syscall(SYS_getdents64, fd, buffer, bufferSize);
                at = 0;
                if (size <= 0)
                    return nullptr;
                last = size <= bufferSize - roomForOne;
            }
            const auto* e = reinterpret_cast<const dirent64*>(buffer + at);
            at += e->d_reclen;
            if (allDigits(e->d_name))
                return e->d_name;
        }
    }
};

// The text of a small file under the proc root ("" when none).
std::string procText(const std::string& name) {
    int file = ::open((procRoot + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return "";
    char text[65536];
    ssize_t n = ::read(file, text, sizeof text);
    ::close(file);
    return n > 0 ? std::string(text, size_t(n)) : "";
}

// The kernel's own threads, which hold no files: the children of kthreadd,
// pid 2 with no parent (in a pid namespace of a container, pid 2 is an
// ordinary process, and nothing is left out). Most of a quiet machine's
// processes are these.
std::unordered_set<long> kernelThreadPids() {
    std::unordered_set<long> pids;
    // "2 (kthreadd) S 0 0 0 0 -1 FLAGS ...": a kernel thread by its flags.
    constexpr unsigned long kernelThreadFlag = 0x00200000;   // PF_KTHREAD
    const std::string stat = procText("2/stat");
    unsigned long flags = 0;
    if (stat.rfind("2 (kthreadd) ", 0) != 0 || sscanf(stat.c_str() + 13, "%*c %*d %*d %*d %*d %*d %lu", &flags) != 1 ||
        !(flags & kernelThreadFlag))
        return pids;
    pids.insert(2);
    std::string children = procText("2/task/2/children");
    for (const char* p = children.c_str(); *p;) {
        char* end;
        long pid = std::strtol(p, &end, 10);
        // Each pid is followed by a blank: one without was cut short.
        if (end == p || (*end != ' ' && *end != '\n'))
            break;
        pids.insert(pid);
        p = end;
    }
    return pids;
}

// One pass over every process's descriptors, for every target at once: one
// readlink per descriptor. The kernel names an open file by the path it was
// opened through, so a name that is one of the targets' own is a match
// without more; any other name under /dev is looked up once per scan (its
// device number), since a device has other names (a link, a second node).
// Only device nodes are looked at closer: a stat of a file on a stuck
// network mount could hang. A pty's master (a "ptmx" descriptor) is looked
// at only in a process that holds one of the targets.
void scanHolders(std::vector<ScanTarget>& targets, const std::unordered_map<std::string, std::vector<size_t>>& byName,
                 const std::unordered_map<dev_t, std::vector<size_t>>& byDevice) {
    std::unordered_map<std::string, dev_t> devices;   // name under /dev -> its device (0: none)
    std::vector<int> held(targets.size(), 0);         // which targets this process holds
    std::vector<size_t> heldList;
    std::vector<std::string> masters;
    auto hold = [&](const std::vector<size_t>& which) {
        for (size_t t : which)
            if (!held[t]++)
                heldList.push_back(t);
    };
    DIR* proc = opendir(procRoot.c_str());
    if (!proc)
        return;
    const pid_t self = ::getpid();
    const std::unordered_set<long> kernelThreads = kernelThreadPids();
    std::string fdDir;
    while (dirent* e = readdir(proc)) {
        if (!allDigits(e->d_name) || std::atol(e->d_name) == long(self) || kernelThreads.count(std::atol(e->d_name)))
            continue;
        fdDir = procRoot + "/" + e->d_name + "/fd";
        int dir = ::open(fdDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            continue;   // another user's process, unless we are root
        heldList.clear();
        masters.clear();
        DirEntries entries(dir);
        while (const char* fd = entries.next()) {
            char name[4096];
            ssize_t n = ::readlinkat(dir, fd, name, sizeof name - 1);
            if (n <= 0)
                continue;
            std::string_view seen(name, size_t(n));
            if (seen.size() >= 4 && seen.substr(seen.size() - 4) == "ptmx") {
                masters.push_back(fd);
                continue;
            }
            std::string text(seen);
            if (auto it = byName.find(text); it != byName.end()) {
                hold(it->second);
                continue;
            }
            if (byDevice.empty() || text.rfind("/dev/", 0) != 0)
                continue;
            auto known = devices.find(text);
            if (known == devices.end()) {
                struct stat st;
                dev_t dev = ::stat(text.c_str(), &st) == 0 && S_ISCHR(st.st_mode) ? st.st_rdev : 0;
                known = devices.emplace(text, dev).first;
            }
            dev_t dev = known->second;
            struct stat st;
            // A node gone since it was opened ("... (deleted)"): the open
            // file itself tells.
            if (dev == 0 && text.size() > 10 && text.compare(text.size() - 10, 10, " (deleted)") == 0 &&
                ::fstatat(dir, fd, &st, 0) == 0 && S_ISCHR(st.st_mode))
                dev = st.st_rdev;
            if (auto it = byDevice.find(dev); dev != 0 && it != byDevice.end())
                hold(it->second);
        }
        ::close(dir);
        for (size_t t : heldList) {
            held[t] = 0;
            bool farEnd = false;
            for (size_t m = 0; m < masters.size() && !farEnd && targets[t].ptyIndex >= 0; ++m)
                farEnd = mastersPty(e->d_name, masters[m].c_str(), targets[t].ptyIndex);
            if (!farEnd) {
                pid_t pid = pid_t(std::atol(e->d_name));
                targets[t].holders.push_back({pid, ""});
            }
        }
    }
    closedir(proc);
}

// What a scan found for a path, kept for the next portHolders() of it.
std::unordered_map<std::string, std::vector<PortHolder>> seenHolders;

std::string text(pid_t pid) { return std::to_string(long(pid)); }

}   // namespace

void portmapSetSysfsRoot(const std::string& root) { sysfsRoot = root; }
void portmapSetDevRoot(const std::string& root) { devRoot = root; }
void portmapSetProcRoot(const std::string& root) { procRoot = root; }
const std::string& portmapSysfsRoot() { return sysfsRoot; }
const std::string& portmapDevRoot() { return devRoot; }
const std::string& portmapProcRoot() { return procRoot; }

bool portIsOwnTerminal(const std::string& path) {
    if (path == "/dev/tty")
        return true;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    if (st.st_rdev == makedev(5, 0))   // /dev/tty by another name
        return true;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
        struct stat own;
        if (::fstat(fd, &own) == 0 && S_ISCHR(own.st_mode) && own.st_rdev == st.st_rdev)
            return true;
    }
    return false;
}

std::string processName(pid_t pid) {
    std::ifstream file(procRoot + "/" + text(pid) + "/comm");
    std::string name;
    std::getline(file, name);
    // Another program's text: shown and logged, never obeyed.
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            c = '?';
    return name;
}

std::vector<std::vector<PortHolder>> portHoldersOfEach(const std::vector<std::string>& paths) {
    std::vector<ScanTarget> targets(paths.size());
    std::unordered_map<std::string, std::vector<size_t>> byName;
    std::unordered_map<dev_t, std::vector<size_t>> byDevice;
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        struct stat target;
        if (::stat(path.c_str(), &target) == 0 && S_ISCHR(target.st_mode)) {
            targets[i].ptyIndex = ptyIndex(target.st_rdev);
            byDevice[target.st_rdev].push_back(i);
        }
        // Open files are named as the kernel sees them, under /dev.
        std::string kernelPath = path;
        if (devRoot != "/dev" && path.rfind(devRoot + "/", 0) == 0)
            kernelPath = "/dev" + path.substr(devRoot.size());
        byName[path].push_back(i);
        if (kernelPath != path)
            byName[kernelPath].push_back(i);
    }
    if (!paths.empty())
        scanHolders(targets, byName, byDevice);
    std::vector<std::vector<PortHolder>> found;
    for (ScanTarget& t : targets) {
        std::sort(t.holders.begin(), t.holders.end(),
                  [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
        for (PortHolder& h : t.holders)
            h.program = processName(h.pid);
        found.push_back(std::move(t.holders));
    }
    return found;
}

void portHoldersSeen(const std::vector<std::string>& paths, const std::vector<std::vector<PortHolder>>& holders) {
    seenHolders.clear();
    for (size_t i = 0; i < paths.size() && i < holders.size(); ++i)
        seenHolders[paths[i]] = holders[i];
}

std::vector<PortHolder> portHolders(const std::string& path) {
    if (auto it = seenHolders.find(path); it != seenHolders.end()) {
        std::vector<PortHolder> holders = std::move(it->second);
        seenHolders.erase(it);
        return holders;
    }
    return portHoldersOfEach({path})[0];
}

std::string holderNames(const std::vector<PortHolder>& holders) {
    std::string names;
    for (const PortHolder& h : holders) {
        names += names.empty() ? "" : ", ";
        names += h.program.empty() ? "pid " + text(h.pid) : h.program + " (pid " + text(h.pid) + ")";
    }
    return names;
}

std::string holderAdvice(const std::vector<PortHolder>& holders) {
    bool modemManager = false;
    for (const PortHolder& h : holders)
        modemManager = modemManager || h.program == "ModemManager";
    // It probes every modem it sees with AT commands of its own.
    if (modemManager)
        return std::string(
                   "stop ModemManager (systemctl stop ModemManager) or mark the device ID_MM_DEVICE_IGNORE "
                   "in udev") +
               (holders.size() > 1 ? ", end the others" : "");
    return holders.size() > 1 ? "end those programs" : "end that program";
}

std::string portInUseReason(const std::string& path, const std::vector<PortHolder>& holders) {
    if (holders.empty())
        return path + " is in use by another program";
    return path + " is in use by " + holderNames(holders) + ": " + holderAdvice(holders) + ", then try again";
}

bool portIsConsole(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    unsigned m = major(st.st_rdev), n = minor(st.st_rdev);
    // /dev/console, and tty0 to tty63 (the serial ports of major 4 start
    // at minor 64).
    if ((m == 5 && n == 1) || (m == 4 && n < 64))
        return true;
    // Each line ends in the console's device number, "4:64".
    std::ifstream consoles(procRoot + "/consoles");
    for (std::string line; std::getline(consoles, line);) {
        size_t at = line.find_last_of(' ');
        unsigned cm = 0, cn = 0;
        if (at != std::string::npos && sscanf(line.c_str() + at + 1, "%u:%u", &cm, &cn) == 2 && cm == m && cn == n)
            return true;
    }
    return false;
}

std::string permissionAdvice(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return "";
    const group* g = getgrgid(st.st_gid);
    std::string name = g ? g->gr_name : std::to_string(st.st_gid);
    return "it belongs to group " + name + ": add your user to that group, then log in again";
}

bool serialDriverHolds(uint32_t base, std::string& why) {
    std::string node = serialDeviceForPort(base);
    if (node.empty())
        return false;
    std::string name = node.substr(devRoot.size() + 1);
    char window[40];
    snprintf(window, sizeof window, "0x%x-0x%x", unsigned(base), unsigned(base + 7));
    std::string owner = std::string("I/O ports ") + window + " are " + node + " of the kernel's serial driver";

    std::ifstream consoles(procRoot + "/consoles");
    std::string console;
    while (consoles >> console) {
        if (console == name) {
            why = owner + ", a system console: remove console=" + name +
                  " from the kernel command line and restart, then try again";
            return true;
        }
        std::getline(consoles, console);   // the rest of the line
    }
    std::vector<PortHolder> holders = portHolders(node);
    if (holders.empty())
        return false;
    why = owner + ", open in " + holderNames(holders) + ": " + holderAdvice(holders) +
          " (a login prompt on it: systemctl stop serial-getty@" + name + "), then try again";
    return true;
}

std::string serialDeviceForPort(uint32_t base) {
    std::string dir = sysfsRoot + "/class/tty";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return "";
    std::string found;
    // The lowest-numbered name wins if two claim the port (readdir order is
    // arbitrary).
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::ifstream file(dir + "/" + name + "/port");
        std::string text;
        if (!(file >> text))
            continue;
        unsigned long port = 0;
        if (sscanf(text.c_str(), "%lx", &port) != 1 || port != base)
            continue;
        if (found.empty() || name.size() < found.size() || (name.size() == found.size() && name < found))
            found = name;
    }
    closedir(d);
    return found.empty() ? "" : devRoot + "/" + found;
}

bool serialCoreDevice(dev_t dev) {
    // The serial core gives each of its ports the UART's clock in sysfs.
    std::string path = sysfsRoot + "/dev/char/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)) +
                       "/uartclk";
    return access(path.c_str(), F_OK) == 0;
}

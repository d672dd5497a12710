// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/sysnodes.h"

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

// The name the kernel gives an open file behind a /proc/PID/fd link.
std::string linkName(const std::string& link) {
    char text[4096];
    ssize_t n = ::readlink(link.c_str(), text, sizeof text - 1);
    return n > 0 ? std::string(text, size_t(n)) : "";
}

// Whether the open file `name` behind `link` is the device: by the name the
// kernel gives it, or by device number (the path may be a link). Only
// device nodes are looked at closer: a stat of a file on a stuck network
// mount could hang.
bool sameDevice(const std::string& link, const std::string& name, const std::string& path,
                const std::string& kernelPath, const struct stat* target) {
    if (name == path || name == kernelPath)
        return true;
    struct stat st;
    return target && name.rfind("/dev/", 0) == 0 && ::stat(link.c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
           st.st_rdev == target->st_rdev;
}

// The index of a pseudo-terminal's slave device (the N of /dev/pts/N), -1
// for any other device.
long ptyIndex(const struct stat* target) {
    if (!target)
        return -1;
    unsigned m = major(target->st_rdev);
    // Unix98 pty slaves take majors 136 to 143, 256 minors each.
    return m >= 136 && m <= 143 ? long(m - 136) * 256 + long(minor(target->st_rdev)) : -1;
}

// Whether the /dev/ptmx descriptor `fd` of process `pid` is the master of
// pty `index`: its fdinfo names the index.
bool mastersPty(const std::string& pid, const std::string& fd, long index) {
    std::ifstream info(procRoot + "/" + pid + "/fdinfo/" + fd);
    for (std::string line; std::getline(info, line);)
        if (line.rfind("tty-index:", 0) == 0)
            return std::strtol(line.c_str() + 10, nullptr, 10) == index;
    return false;
}

std::string text(pid_t pid) { return std::to_string(long(pid)); }

}   // namespace

void portmapSetSysfsRoot(const std::string& root) { sysfsRoot = root; }
void portmapSetDevRoot(const std::string& root) { devRoot = root; }
void portmapSetProcRoot(const std::string& root) { procRoot = root; }
const std::string& portmapSysfsRoot() { return sysfsRoot; }
const std::string& portmapDevRoot() { return devRoot; }
const std::string& portmapProcRoot() { return procRoot; }

int portIsOwnTerminal(const std::string& path) {
    if (path == "/dev/tty")
        return 1;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return 0;
    if (st.st_rdev == makedev(5, 0))   // /dev/tty by another name
        return 1;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
        struct stat own;
        if (::fstat(fd, &own) == 0 && S_ISCHR(own.st_mode) && own.st_rdev == st.st_rdev)
            return 1;
    }
    return 0;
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

std::vector<PortHolder> portHolders(const std::string& path) {
    struct stat target;
    bool haveTarget = ::stat(path.c_str(), &target) == 0 && S_ISCHR(target.st_mode);
    long index = ptyIndex(haveTarget ? &target : nullptr);
    // Open files are named as the kernel sees them, under /dev.
    std::string kernelPath = path;
    if (devRoot != "/dev" && path.rfind(devRoot + "/", 0) == 0)
        kernelPath = "/dev" + path.substr(devRoot.size());
    std::vector<PortHolder> holders;
    DIR* proc = opendir(procRoot.c_str());
    if (!proc)
        return holders;
    const pid_t self = ::getpid();
    while (dirent* e = readdir(proc)) {
        if (!allDigits(e->d_name) || std::atol(e->d_name) == long(self))
            continue;
        std::string fdDir = procRoot + "/" + e->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (!fds)
            continue;   // another user's process, unless we are root
        bool holds = false, farEnd = false;
        while (dirent* f = readdir(fds)) {
            if (!allDigits(f->d_name))
                continue;
            std::string link = fdDir + "/" + f->d_name;
            std::string name = linkName(link);
            if (name.empty())
                continue;
            if (index >= 0 && name.size() >= 4 && name.compare(name.size() - 4, 4, "ptmx") == 0)
                farEnd = farEnd || mastersPty(e->d_name, f->d_name, index);
            else
                holds = holds || sameDevice(link, name, path, kernelPath, haveTarget ? &target : nullptr);
        }
        closedir(fds);
        if (holds && !farEnd) {
            pid_t pid = pid_t(std::atol(e->d_name));
            holders.push_back({pid, processName(pid)});
        }
    }
    closedir(proc);
    std::sort(holders.begin(), holders.end(), [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
    return holders;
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

int portIsConsole(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return 0;
    unsigned m = major(st.st_rdev), n = minor(st.st_rdev);
    // /dev/console, and tty0 to tty63 (the serial ports of major 4 start
    // at minor 64).
    if ((m == 5 && n == 1) || (m == 4 && n < 64))
        return 1;
    // Each line ends in the console's device number, "4:64".
    std::ifstream consoles(procRoot + "/consoles");
    for (std::string line; std::getline(consoles, line);) {
        size_t at = line.find_last_of(' ');
        unsigned cm = 0, cn = 0;
        if (at != std::string::npos && sscanf(line.c_str() + at + 1, "%u:%u", &cm, &cn) == 2 && cm == m && cn == n)
            return 1;
    }
    return 0;
}

std::string permissionAdvice(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return "";
    const group* g = getgrgid(st.st_gid);
    std::string name = g ? g->gr_name : std::to_string(st.st_gid);
    return "it belongs to group " + name + ": add your user to that group, then log in again";
}

int serialDriverHolds(uint32_t base, std::string& reason) {
    std::string node = serialDeviceForPort(base);
    if (node.empty())
        return 0;
    std::string name = node.substr(devRoot.size() + 1);
    char window[40];
    snprintf(window, sizeof window, "0x%x-0x%x", unsigned(base), unsigned(base + 7));
    std::string owner = std::string("I/O ports ") + window + " are " + node + " of the kernel's serial driver";

    std::ifstream consoles(procRoot + "/consoles");
    std::string console;
    while (consoles >> console) {
        if (console == name) {
            reason = owner + ", a system console: remove console=" + name +
                     " from the kernel command line and restart, then try again";
            return 1;
        }
        std::getline(consoles, console);   // the rest of the line
    }
    std::vector<PortHolder> holders = portHolders(node);
    if (holders.empty())
        return 0;
    reason = owner + ", open in " + holderNames(holders) + ": " + holderAdvice(holders) +
             " (a login prompt on it: systemctl stop serial-getty@" + name + "), then try again";
    return 1;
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

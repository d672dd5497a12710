#include <cstdio>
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

// Whether the open file behind a /proc/PID/fd link is `path`: by the name
// the kernel gives it, or by device number (the path may be a link). Only
// device nodes are looked at closer: a stat of a file on a stuck network
// mount could hang.
bool sameDevice(const std::string& link, const std::string& path, const struct stat* target) {
    char text[4096];
    ssize_t n = ::readlink(link.c_str(), text, sizeof text - 1);
    if (n <= 0)
        return false;
    std::string name(text, size_t(n));
    if (name == path)
        return true;
    struct stat st;
    return target && name.rfind("/dev/", 0) == 0 && ::stat(link.c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
           st.st_rdev == target->st_rdev;
}

// A process name is another program's text: shown and logged, never obeyed.
std::string processName(const std::string& pid) {
    std::ifstream file(procRoot + "/" + pid + "/comm");
    std::string name;
    std::getline(file, name);
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return name.empty() ? "a program" : name;
}

}   // namespace

void portmapSetSysfsRoot(const std::string& root) { sysfsRoot = root; }
void portmapSetDevRoot(const std::string& root) { devRoot = root; }
void portmapSetProcRoot(const std::string& root) { procRoot = root; }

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

std::string deviceHolder(const std::string& path) {
    struct stat target;
    bool haveTarget = ::stat(path.c_str(), &target) == 0 && S_ISCHR(target.st_mode);
    DIR* proc = opendir(procRoot.c_str());
    if (!proc)
        return "";
    const std::string self = std::to_string(::getpid());
    std::string found;
    while (dirent* e = readdir(proc)) {
        if (!allDigits(e->d_name) || e->d_name == self)
            continue;
        std::string fdDir = procRoot + "/" + e->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (!fds)
            continue;   // another user's process, unless we are root
        bool holds = false;
        while (dirent* f = readdir(fds))
            if (allDigits(f->d_name) && sameDevice(fdDir + "/" + f->d_name, path, haveTarget ? &target : nullptr)) {
                holds = true;
                break;
            }
        closedir(fds);
        if (holds) {
            found = processName(e->d_name) + ", process " + e->d_name;
            break;
        }
    }
    closedir(proc);
    return found;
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
    std::string holder = deviceHolder(node);
    if (holder.empty())
        return 0;
    reason = owner + ", open in " + holder + ": end that program (a login prompt on it: systemctl stop serial-getty@" +
             name + "), then try again";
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

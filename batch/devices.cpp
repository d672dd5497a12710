// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "batch/batch.h"
#include "port/sysnodes.h"
#include "port/uucplock.h"

namespace {

// Collects the serial devices from sysfs, joins to each its by-id link, driver, USB id, open
// holders and UUCP lock, and lays the result out as a text table. A directory, link or file that
// cannot be read gives an empty result instead of an error. The names are filtered and sorted
// first, and that order then ties paths, holder lists and finished records together by position.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// readlink adds no terminating zero, so the string is built from the returned length.
std::string linkTarget(const std::string& path) {
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, size_t(n)) : "";
}

std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A missing or blank file gives an empty word, which usbIdAbove uses to tell whether a directory
// has the attribute.
std::string firstWord(const std::string& file) {
    std::ifstream in(file);
    std::string word;
    in >> word;
    return word;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The USB device above a tty's device in the sysfs tree, as "vvvv:pppp".
std::string usbIdAbove(const std::string& sysRoot, const std::string& device) {
    // Links are resolved first, because climbing by cutting at slashes needs the real directory
    // tree.
    char* real = realpath(device.c_str(), nullptr);
    if (!real)
        return "";
    std::string dir = real;
    free(real);
    // The root is resolved too, or the prefix test below would fail when the root itself is
    // reached through a link.
    char* rootReal = realpath(sysRoot.c_str(), nullptr);
    std::string root = rootReal ? rootReal : sysRoot;
    free(rootReal);
    // Climbs one directory at a time and stops at the root. The nearest idVendor wins, so an
    // adapter behind a hub reports its own id, not the hub's.
    while (dir.size() > root.size() && dir.rfind(root, 0) == 0) {
        std::string vendor = firstWord(dir + "/idVendor");
        if (!vendor.empty())
            return vendor + ":" + firstWord(dir + "/idProduct");
        dir = dir.substr(0, dir.rfind('/'));
    }
    return "";
}

// ttyS10 after ttyS9.
bool naturalLess(const std::string& a, const std::string& b) {
    size_t i = a.find_first_of("0123456789"), j = b.find_first_of("0123456789");
    std::string pa = a.substr(0, i), pb = b.substr(0, j);
    if (pa != pb || i == std::string::npos || j == std::string::npos)
        return a < b;
    // With equal text before the first digit, the shorter rest sorts first: for ttyS9 and ttyS10
    // the rests have 1 and 2 characters. Rests of equal length compare as text.
    return a.size() - i != b.size() - j ? a.size() - i < b.size() - j : a < b;
}

}   // namespace

std::vector<SerialDeviceInfo> listSerialDevices() {
    const std::string& sysRoot = portmapSysfsRoot();
    const std::string& devRoot = portmapDevRoot();
    const std::string ttyDir = sysRoot + "/class/tty";
    std::vector<std::string> names;
    for (const std::string& name : entries(ttyDir)) {
        // Virtual terminals and pseudo-terminals have no device behind them;
        // a legacy port whose probe found no UART reports type 0.
        if (!exists(ttyDir + "/" + name + "/device"))
            continue;
        // A device without a type file gives an empty word here and stays in the list.
        if (firstWord(ttyDir + "/" + name + "/type") == "0")
            continue;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end(), naturalLess);

    std::vector<std::pair<std::string, std::string>> byId;   // (link, target name)
    const std::string byIdDir = devRoot + "/serial/by-id";
    for (const std::string& link : entries(byIdDir))
        byId.push_back({byIdDir + "/" + link, baseName(linkTarget(byIdDir + "/" + link))});

    // Who holds each: one pass over /proc for them all.
    std::vector<std::string> paths;
    for (const std::string& name : names)
        paths.push_back(devRoot + "/" + name);
    std::vector<std::vector<PortHolder>> holders = portHoldersOfEach(paths);
    std::vector<SerialDeviceInfo> devices;
    for (const std::string& name : names) {
        SerialDeviceInfo info;
        info.path = devRoot + "/" + name;
        const std::string device = ttyDir + "/" + name + "/device";
        info.driver = baseName(linkTarget(device + "/driver"));
        info.usbId = usbIdAbove(sysRoot, device);
        // There is no early exit: with several links to one device, the last one read stays.
        for (const auto& [link, target] : byId)
            if (target == name)
                info.byId = link;
        // One record is pushed per name, so devices.size() is the position of the current name.
        // Skipping a name in this loop would shift the holder lists.
        info.openBy = std::move(holders[devices.size()]);
        UucpLock lock = uucpLockRead(info.path);
        if (lock.state == lockLive)
            info.lock = holderNames({lock.holder});
        else if (lock.state == lockStale)
            info.lock = "stale (pid " + std::to_string(long(lock.holder.pid)) + ")";
        else if (lock.state == lockUnreadable)
            info.lock = "unreadable";
        devices.push_back(info);
    }
    return devices;
}

std::string formatDeviceList(const std::vector<SerialDeviceInfo>& devices) {
    if (devices.empty())
        return "no serial devices\n";
    constexpr size_t columns = 6;
    std::vector<std::vector<std::string>> rows = {{"DEVICE", "BY-ID", "DRIVER", "USB ID", "LOCK", "OPEN BY"}};
    auto orDash = [](const std::string& text) { return text.empty() ? std::string("-") : text; };
    for (const SerialDeviceInfo& d : devices)
        rows.push_back(
            {d.path, orDash(d.byId), orDash(d.driver), orDash(d.usbId), orDash(d.lock), orDash(holderNames(d.openBy))});
    size_t width[columns] = {};
    for (const auto& row : rows)
        for (size_t c = 0; c < columns; ++c)
            width[c] = std::max(width[c], row[c].size());
    std::string text;
    for (const auto& row : rows) {
        std::string line;
        // Pads to the column width plus two blanks: a 6-byte cell in a 12-byte column gets 8. The
        // last cell gets none.
        for (size_t c = 0; c < columns; ++c)
            line += c + 1 < columns ? row[c] + std::string(width[c] - row[c].size() + 2, ' ') : row[c];
        text += line + "\n";
    }
    return text;
}

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "port/directuart.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "port/uartregisters.h"

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define TORVANE_PORT_IO 1
#endif

// Parses the whole listing first, because whether a range is a container shows only from the entry
// after it. Returns true at the first overlapping range that counts and names it in `owner`, which
// stays untouched otherwise; empty text gives no conflict.
bool ioportsConflict(const std::string& ioports, uint32_t base, std::string& owner) {
    struct Entry {
        size_t depth;
        unsigned from, to;
        std::string name;
    };
    std::vector<Entry> entries;
    std::istringstream lines(ioports);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned from = 0, to = 0;
        int used = 0;
        size_t depth = line.find_first_not_of(' ');
        // sscanf does not count %n in its result, so 2 means both bounds were read, and `used`
        // stays 0 unless the colon matched too. The indentation in `depth` is the nesting level.
        if (depth == std::string::npos || sscanf(line.c_str() + depth, "%x-%x :%n", &from, &to, &used) < 2 || used == 0)
            continue;
        std::string name = line.substr(depth + size_t(used));
        size_t first = name.find_first_not_of(' ');
        entries.push_back({depth, from, to, first == std::string::npos ? "" : name.substr(first)});
    }
    // Both ends are inclusive: base 0x3f8 gives last 0x3ff, so a range starting at 0x400 does not
    // overlap.
    uint32_t last = base + 7;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (e.to < base || e.from > last)
            continue;
        // A bus or bridge range holds the ranges nested under it; only what
        // actually claims the ports counts.
        bool container = i + 1 < entries.size() && entries[i + 1].depth > e.depth;
        // Ranges named "serial..." are passed over here; makeDirect asks serialDriverHolds about
        // the kernel's driver before it opens the device.
        if (container || e.name.rfind("serial", 0) == 0)
            continue;
        owner = e.name;
        return true;
    }
    return false;
}

#ifdef TORVANE_PORT_IO

bool DirectUart::open(uint32_t base, std::string& why) {
    close();
    char window[40];
    const uint32_t last = base + uartRegisterCount - 1;
    snprintf(window, sizeof window, "0x%x-0x%x", unsigned(base), unsigned(last));
    // Base 0xFFF8 ends at 0xFFFF and passes; 0xFFF9 would end at 0x10000 and is refused.
    if (last > 0xFFFF) {
        why = std::string("I/O ports ") + window + " pass the end of the port space";
        return false;
    }
    std::ifstream file("/proc/ioports");
    std::stringstream text;
    text << file.rdbuf();
    std::string owner;
    if (ioportsConflict(text.str(), base, owner)) {
        why = std::string("I/O ports ") + window + " belong to " + owner;
        return false;
    }
    // Without this grant, inb and outb would fault in user space, so `open_` is set only after it
    // succeeds.
    if (ioperm(base, uartRegisterCount, 1) != 0) {
        why = std::string("no access to I/O ports ") + window + ": " + strerror(errno);
        return false;
    }
    base_ = base;
    open_ = true;
    return true;
}

void DirectUart::close() {
    if (!open_)
        return;
    ioperm(base_, uartRegisterCount, 0);
    open_ = false;
}

uint8_t DirectUart::readRegister(unsigned offset) {
    if (!open_)
        return 0xFF;
    uint64_t start = monotonicNanos();
    // The modulo keeps any offset inside the eight ports granted: offset 9 reads register 1.
    uint8_t v = inb(uint16_t(base_ + offset % uartRegisterCount));
    paceUntil(start);
    return v;
}

void DirectUart::writeRegister(unsigned offset, uint8_t value) {
    if (!open_)
        return;
    uint64_t start = monotonicNanos();
    outb(value, uint16_t(base_ + offset % uartRegisterCount));
    paceUntil(start);
}

void DirectUart::dropLinesAtCrash() {
    // Zero in MCR clears DTR and RTS together, with no pacing on this path.
    if (open_)
        outb(0x00, uint16_t(base_ + regMcr));
}

#else

// Always refuses, so the stubs below never have a device to serve.
bool DirectUart::open(uint32_t, std::string& why) {
    why = "this machine has no I/O ports";
    return false;
}
void DirectUart::close() {}
uint8_t DirectUart::readRegister(unsigned) { return 0xFF; }
void DirectUart::writeRegister(unsigned, uint8_t) {}
void DirectUart::dropLinesAtCrash() {}

#endif

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// Helpers of the tests on the simulated line and the debug log.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "tests/lib/sim_line_fixture.h"
#include "tests/lib/text_files.h"

// Opens the log on a fresh temp file and only then switches options.debug on; the destructor
// undoes this in reverse order.
LogCapture::LogCapture() {
    char name[] = "/tmp/serial-log-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0)
        close(fd);
    path_ = name;
    debugLogOpen(path_.c_str());
    options.debug = true;
}

LogCapture::~LogCapture() {
    options.debug = false;
    debugLogClose();
    unlink(path_.c_str());
}

std::string LogCapture::text() {
    // The file is read back by its path, so text still buffered in the log would be missing.
    debugLogFlush();
    return withoutCr(readFileText(path_));
}

// Matches keep their trace order; none gives an empty vector.
std::vector<PortAccess> accessesTo(const std::vector<PortAccess>& trace, uint32_t address, bool write) {
    std::vector<PortAccess> out;
    for (const PortAccess& a : trace)
        if (a.address == address && a.write == write)
            out.push_back(a);
    return out;
}

// Built from the range, so zero bytes stay in the string.
std::string bytesOf(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/debuglog.h"
#include "tests/lib/text_files.h"
#include "modem/modem.h"
#include "platform/clock.h"
#include "port/portio.h"
#include "serial/serial.h"
#include "sim/simmodem.h"
#include "sim/uart16550.h"
#include "sim/vclock.h"

// A simulated modem behind a simulated 16550 at COM1, on a fresh virtual
// clock, the port open at 9600 with XON/XOFF on, as the port check leaves
// it; the debug log on a temp file.
class ModemLineTest : public ::testing::Test {
protected:
    std::unique_ptr<SimUart> uart;
    std::unique_ptr<SimModem> modem;
    std::string logPath;

    ModemLineTest() {
        vclockReset();
        setClockSource(vclockSource());
        char name[] = "/tmp/modem-log-XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        logPath = name;
        debugLogOpen(logPath.c_str());
        std::memset(&modemInfo, 0, sizeof modemInfo);
    }
    ~ModemLineTest() override {
        closePort();
        portDetachAll();
        if (uart)
            uart->connect(nullptr);
        debugLogClose();
        unlink(logPath.c_str());
        setClockSource(nullptr);
    }

    void start(const ModemProfile& profile) {
        portDetachAll();
        uart = std::make_unique<SimUart>();
        modem = std::make_unique<SimModem>(profile);
        portAttach(0x3F8, uart.get());
        uart->connect(modem.get());
        debugLogOpen(logPath.c_str());   // a fresh log for each modem
        openPort(1);
        setBaudRate(9600);
        setXonXoff(1);
    }
    void start(ModelCode code) { start(modemProfileFor(code)); }

    // The log as written, without its CR bytes, one entry per line.
    std::vector<std::string> logLines() { return logLinesOf(readFileText(logPath)); }
    size_t countHeard(const std::string& prefix) {
        size_t n = 0;
        for (const std::string& c : modem->commandsHeard())
            n += c.rfind(prefix, 0) == 0;
        return n;
    }
};

// The catalogue's row of a code; nullptr for none. The tests pair the
// catalogue with the modems' own table by code, never by position.
inline const ModelEntry* catalogueRow(ModelCode code) {
    for (const ModelEntry& row : modelCatalogueRows)
        if (row.code == code)
            return &row;
    return nullptr;
}

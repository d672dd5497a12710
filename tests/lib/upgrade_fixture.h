// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
// A port check or a download on the simulated line and the headless
// console: a packed program file, the debug log in a scratch directory, and
// the screen as it stood whenever a key was read.

#include <gtest/gtest.h>

#include <array>
#include <dirent.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/debuglog.h"
#include "platform/clock.h"
#include "control/mainscreen.h"
#include "platform/options.h"
#include "control/startup.h"
#include "control/portcheck.h"
#include "download/download.h"
#include "modem/modem.h"
#include "console/console.h"
#include "port/portio.h"
#include "port/portmap.h"
#include "port/uucplock.h"
#include "screen/window.h"
#include "serial/serial.h"
#include "sim/firmware.h"
#include "sim/simline.h"
#include "sim/vclock.h"
#include "store/blocks.h"
#include "store/scramble.h"
#include "tests/lib/text_files.h"

struct PackedBlock {
    ModelCode code;
    std::string version;
    std::string payload;   // plain; stored scrambled
};

using Screen = std::array<std::string, screenRows + 1>;   // rows 1 to 25

inline std::vector<Screen>& keyScreens() {
    static std::vector<Screen> screens;
    return screens;
}

inline Screen currentScreen() {
    Screen s;
    for (int row = 1; row <= screenRows; ++row)
        s[row] = consoleRowText(row);
    return s;
}

inline int openWindows() {
    int n = 0;
    for (const TextWindow& w : windowTable)
        n += w.width != 0;
    return n;
}

inline int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

inline void captureScreenAtKey() { keyScreens().push_back(currentScreen()); }

// Text written on the screen from `column` of `row`, trailing blanks cut.
inline std::string screenText(const Screen& s, int row, int column = 1) {
    std::string text = s[row].substr(static_cast<size_t>(column - 1));
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

class UpgradeTest : public ::testing::Test {
protected:
    std::string dir;
    std::string lockDir;   // the lock files of real ports
    std::string logPath;
    std::string programPath;
    static constexpr int64_t epoch = 0x6000'0000;   // low 16 bits 0

    void SetUp() override {
        char name[] = "/tmp/torvane-upgrade-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        logPath = dir + "/torvane.log";
        programPath = dir + "/torvane";
        options = ProgramOptions{};
        options.debug = true;
        options.programPath = programPath;
        lineOptions = LineOptions{};
        lineOptions.sim = true;
        portmapSetLines(lineOptions);
        consoleUseHeadless();
        consoleSetMode(modeColour);
        clearWindows();
        keyScreens().clear();
        consoleOnKeyRead(captureScreenAtKey);
        std::memset(&modemInfo, 0, sizeof modemInfo);
        currentBlockHeader = BlockHeader{};
        portChoice = -1;
        otherAddress = 0;
        lockDir = dir + "/lock";
        std::filesystem::create_directories(lockDir);
        uucpLockSetDir(lockDir);
        ASSERT_EQ(debugLogOpen(logPath.c_str()), 1);
    }

    void TearDown() override {
        // A key the test did not give means a menu or notice it did not expect.
        EXPECT_EQ(consoleKeyUnderruns(), 0) << "the program read more keys than the test gave";
        simLineStop();
        portDetachAll();
        debugLogClose();
        consoleOnKeyRead(nullptr);
        uucpLockSetDir("/nonexistent");
        std::filesystem::remove_all(dir);
    }

    // Starts over for the next case of a table.
    void freshCase() {
        TearDown();
        SetUp();
    }

    // Writes the program file: a small DOS image and the blocks behind it.
    void pack(const std::vector<PackedBlock>& blocks) {
        std::string file(1024, '\x90');
        file[0] = 'M';
        file[1] = 'Z';
        file[2] = file[3] = 0;   // last page full
        file[4] = 2;             // two pages
        file[5] = 0;
        for (const PackedBlock& b : blocks)
            file += encodeBlock(b.code, b.version, b.payload);
        std::ofstream out(programPath, std::ios::binary);
        out << file;
    }

    void startLine(const SimLineLayout& layout = simLineDefaultLayout()) {
        simLineStart(layout, false);
        vclockSetEpoch(epoch);
    }

    // One port check of `com`, as the main menu runs it.
    void checkPort(int com) {
        portChoice = static_cast<int16_t>(com);
        portCheck();
    }

    std::string logText() {
        debugLogFlush();
        return readFileText(logPath);
    }

    const std::vector<Screen>& screens() { return keyScreens(); }

    Screen before;
    int fdsBefore = 0;
    int windowsBefore = 0;

    // The title window, and what a port check must leave as it finds it.
    void drawTitle() {
        drawTitleWindow();
        before = currentScreen();
        fdsBefore = openDescriptors();
        windowsBefore = openWindows();
    }

    // What every port check leaves: the screen as it was, no window and no
    // file open, the port closed with DTR and RTS dropped, every key used.
    void expectCleanEnd(int com) {
        EXPECT_EQ(currentScreen(), before) << "screen not restored";
        EXPECT_EQ(openWindows(), windowsBefore);
        EXPECT_EQ(openDescriptors(), fdsBefore) << "a file left open";
        if (SimUart* uart = simLineUart(com)) {
            EXPECT_EQ(uart->mcr(), 0x00) << "port left open";
        }
        if (SimModem* modem = simLineModem(com)) {
            EXPECT_FALSE(modem->dtr());
            EXPECT_FALSE(modem->rts());
        }
        EXPECT_FALSE(consoleKeysLeft());
        EXPECT_EQ(consoleKeyUnderruns(), 0);
    }
};

// The platform clock for a test: a fixed calendar time, and every pause
// noted and passed on to the virtual clock.
struct TestClock : ClockSource {
    int64_t time = 0x6000'0000;
    std::vector<unsigned> pauses;
    int64_t now() override { return time; }
    void pause(unsigned seconds) override {
        pauses.push_back(seconds);
        vclockSource()->pause(seconds);
    }
};

// Stands between the program and a simulated UART and watches the download
// from the program's side: the bar after every payload byte written, and
// the answer lines as the program reads them.
struct LineWatch : UartDevice {
    SimUart& uart;
    uint32_t payloadWrites = 0;   // THR writes while the progress window is open
    // The bar (screen row 15, columns 7 to 74) each time it changed, with
    // the number of payload bytes written before it was seen.
    std::vector<std::pair<uint32_t, std::string>> bars;
    // Payload bytes written before the first byte of the first line read
    // that begins "Wrong Hex" or "Ready for" (-1: none).
    long abortLineAt = -1;
    std::string written;   // every byte written to the THR
    std::string line;
    uint32_t lineStart = 0;

    explicit LineWatch(SimUart& u) : uart(u) {}

    static bool progressOpen() { return consoleCharAt(6, 14) == 0xDA; }

    uint8_t readRegister(unsigned offset) override {
        uint8_t value = uart.readRegister(offset);
        if (offset == 0 && !(uart.lcr() & 0x80) && progressOpen() && value != 0x11 && value != 0x13) {
            if (line.empty())
                lineStart = payloadWrites;
            line += char(value);
            if (value == '\n') {
                if (abortLineAt < 0 && (line.rfind("Wrong Hex", 0) == 0 || line.rfind("Ready for", 0) == 0))
                    abortLineAt = lineStart;
                line.clear();
            }
        }
        return value;
    }
    void writeRegister(unsigned offset, uint8_t value) override {
        if (offset == 0 && !(uart.lcr() & 0x80))
            written += char(value);
        if (offset == 0 && !(uart.lcr() & 0x80) && progressOpen()) {
            std::string bar = consoleRowText(15).substr(6, 68);
            if (bars.empty() || bars.back().second != bar)
                bars.emplace_back(payloadWrites, bar);
            ++payloadWrites;
        }
        uart.writeRegister(offset, value);
    }
};

inline SimLineLayout layoutWith(int com, const ModemProfile& profile) {
    SimLineLayout layout;
    layout.com[com - 1].uart = true;
    layout.com[com - 1].modem = profile;
    return layout;
}

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// The fault catalogue: whole port checks from the main menu on the simulated
// line, each with one fault of the modem or the line that strikes at a given
// moment, and what must follow every one of them: the notice, the log's last
// lines, the port closed with the modem lines dropped, the screen as it was,
// the program file untouched, and a second check that works as the first.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <sstream>

#include "tests/lib/upgrade_fixture.h"

namespace {

using ::testing::HasSubstr;

// Stands in front of COM1's UART and strikes once, at the first byte the
// program sends after `when` holds.
struct Striker : UartDevice {
    SimUart& uart;
    SimModem& modem;
    std::function<bool(const Striker&)> when;
    std::function<void(SimModem&)> strike;
    bool struck = false;
    uint32_t payloadWrites = 0;   // written while the progress window is open

    Striker(SimUart& u, SimModem& m) : uart(u), modem(m) {}
    uint8_t readRegister(unsigned offset) override { return uart.readRegister(offset); }
    void writeRegister(unsigned offset, uint8_t value) override {
        if (offset == 0 && !(uart.lcr() & 0x80)) {
            if (LineWatch::progressOpen())
                ++payloadWrites;
            if (!struck && when && when(*this)) {
                struck = true;
                strike(modem);
            }
        }
        uart.writeRegister(offset, value);
    }
};

bool heardFlashCommand(const Striker& s) {
    for (const std::string& c : s.modem.commandsHeard())
        if (c.rfind("AT*F", 0) == 0)
            return true;
    return false;
}

std::function<bool(const Striker&)> afterPayloadBytes(uint32_t n) {
    return [n](const Striker& s) { return s.payloadWrites >= n; };
}

// From here on every write to the log fails as on a full disk.
void fillLogDisk() {
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    ASSERT_GE(dup2(full, debugLogFd()), 0);
    close(full);
}

struct FaultRow {
    const char* fault;
    const char* strikes;
    std::vector<std::string> profileFaults;     // applyModemFault names, from power-on
    std::function<bool(const Striker&)> when;   // or a strike during the check
    std::function<void(SimModem&)> strike;
    const char* keys;   // after "1\r" in the main menu
    const char* notice;
    std::vector<std::string> logTail;                     // the log's last lines
    const char* logHas = nullptr;                         // and lines in a row before them
    std::function<void(ModemProfile&)> tweak = nullptr;   // a fault with no name
};

// A failure names the row, not the row's bytes.
void PrintTo(const FaultRow& row, std::ostream* out) { *out << row.fault << ", " << row.strikes; }

std::vector<std::string> times(int n, const std::string& line) { return std::vector<std::string>(size_t(n), line); }

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct FileState {
    std::string bytes;
    timespec mtime{};
    bool operator==(const FileState& o) const {
        return bytes == o.bytes && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

FileState fileState(const std::string& path) {
    FileState s;
    s.bytes = readFileText(path);
    struct stat st {};
    if (stat(path.c_str(), &st) == 0)
        s.mtime = st.st_mtim;
    return s;
}

class FaultCatalogueTest : public UpgradeTest, public ::testing::WithParamInterface<FaultRow> {
protected:
    FileState programBefore;

    // What every port check leaves, and the program file and log as well.
    void expectCleanEnd(const char* when) {
        SCOPED_TRACE(when);
        UpgradeTest::expectCleanEnd(1);
        EXPECT_EQ(openWindows(), 1) << "only the title window stays";
        EXPECT_TRUE(fileState(programPath) == programBefore) << "program file touched";
        EXPECT_TRUE(debugLogIsOpen());
    }

    // The screen at the first key read of a check shows the main menu.
    static bool mainMenuShown(const Screen& s) { return s[10].find("COM1 - io addr $3F8") != std::string::npos; }
};

const std::string v320 = "V3.20";

std::vector<FaultRow> faultRows() {
    return {
        {"modem silent",
         "from the start",
         {"silent"},
         nullptr,
         nullptr,
         "\r",
         "No UART or Modem found",
         times(10, "T>AT&F")},
        {"CTS never raised",
         "from the start",
         {"no-cts"},
         nullptr,
         nullptr,
         "\r",
         "No UART or Modem found",
         {"*** Check COM1", "UART: bad CTS"}},
        // A hold past the bound ends the stream: nothing more goes out blind.
        {"CTS dropped and never back",
         "at payload byte 600",
         {},
         afterPayloadBytes(600),
         [](SimModem& m) { m.setNoCts(true); },
         "u\r\r",
         "Modem failed to upgrade",
         {"*** Transmit held too long", "*** Download aborted!"}},
        {"XOFF and no XON",
         "at the first sector erase",
         {"xoff-hold=3600000000"},
         nullptr,
         nullptr,
         "u\r\r",
         "Modem failed to upgrade",
         {"*** Transmit held too long", "*** Download aborted!"}},
        {"modem gone",
         "after the flash command",
         {},
         heardFlashCommand,
         [](SimModem& m) { m.powerOff(); },
         "u\r\r",
         "Modem failed to upgrade",
         {"*** Transmit held too long", "*** Download aborted!"}},
        // The log stops where the disk filled; the upgrade goes on.
        {"disk full under the log",
         "after the flash command",
         {},
         heardFlashCommand,
         [](SimModem&) { fillLogDisk(); },
         "u\r\r",
         "Modem upgraded successfully",
         {"R>AT*F:0013301C", "R>OK", "*** Downloading 11550 byte to modem."}},
        {"garbage after every line",
         "from the start",
         {"noise"},
         nullptr,
         nullptr,
         "\r",
         "Can't upgrade modem",
         {"R>49", "R>\xFF", "R>", "R>OK", "*** Country code is: 49"}},
        {"overlong version line",
         "from the start",
         {"long-version"},
         nullptr,
         nullptr,
         "u\r\r",
         "Modem upgraded successfully",
         {"T>AT&F2&W0&W1", "R>AT&F2&W0&W1", "R>OK"}},
        {"overlong garbage after every line",
         "from the start",
         {},
         nullptr,
         nullptr,
         "\r",
         "Can't upgrade modem",
         {"R>", "R>OK", "*** Country code is: 49"},
         nullptr,
         [](ModemProfile& p) { p.lineNoise = std::string(3000, 'Z'); }},
        {"overlong model name",
         "from the start",
         {"long-name"},
         nullptr,
         nullptr,
         "\r",
         "Can't upgrade modem",
         {"*** Country code is: 49"}},
        {"bytes lost in the payload",
         "in the stream",
         {"drop=500"},
         nullptr,
         nullptr,
         "u\r\r",
         "Modem failed to upgrade",
         {"R>Wrong Hex in record 13", "*** Download aborted!"}},
        {"modem does not come back",
         "after the stream",
         {"no-restart"},
         nullptr,
         nullptr,
         "u\r\r",
         "Modem failed to upgrade",
         std::vector<std::string>{"*** Download completed!"} + times(10, "T>AT&F")},
        {"old version after the stream",
         "after the stream",
         {"wrong-version=V3.10"},
         nullptr,
         nullptr,
         "u\r\r",
         "Modem failed to upgrade",
         {"R>V3.10 R34", "R>", "R>OK"}},
    };
}

TEST_P(FaultCatalogueTest, EndsCleanlyAndTheNextCheckWorks) {
    const FaultRow& row = GetParam();
    SCOPED_TRACE(row.strikes);
    pack({{0x1301, v320, makeFirmwarePayload(v320, 4096, 0x1301)}});
    programBefore = fileState(programPath);

    ModemProfile healthy = modemProfileFor(0x1301);
    healthy.countryCode = 49;
    ModemProfile faulty = healthy;
    for (const std::string& f : row.profileFaults) {
        std::string error;
        ASSERT_TRUE(applyModemFault(faulty, f, error)) << error;
    }
    if (row.tweak)
        row.tweak(faulty);
    startLine(layoutWith(1, faulty));
    SimModem& modem = *simLineModem(1);
    Striker striker(*simLineUart(1), modem);
    striker.when = row.when;
    striker.strike = row.strike;
    portAttach(0x3F8, &striker);

    drawTitle();
    consolePushKeys(std::string("1\r") + row.keys);
    EXPECT_EQ(mainMenuStep(), 1);

    ASSERT_FALSE(screens().empty());
    EXPECT_THAT(screens().back()[17], HasSubstr(row.notice));
    std::vector<std::string> log = logLinesOf(logText());
    ASSERT_GE(log.size(), row.logTail.size());
    EXPECT_EQ(std::vector<std::string>(log.end() - long(row.logTail.size()), log.end()), row.logTail);
    if (row.logHas) {
        EXPECT_THAT(logText(), HasSubstr(dosText(row.logHas))) << row.logHas;
    }
    EXPECT_EQ(row.when != nullptr, striker.struck) << "the fault did not strike";
    expectCleanEnd("after the fault");

    // The fault goes away and the user switches the modem off and on (a
    // broken download leaves only its boot loader): the next check from
    // the main menu upgrades it.
    modem.profile() = healthy;
    modem.setNoCts(false);
    modem.powerCycle();
    striker.when = nullptr;
    keyScreens().clear();
    consolePushKeys(
        "1\r"
        "u\r"
        "\r");
    EXPECT_EQ(mainMenuStep(), 1);
    ASSERT_FALSE(screens().empty());
    EXPECT_TRUE(mainMenuShown(screens().front()));
    EXPECT_THAT(screens().back()[17], HasSubstr("Modem upgraded successfully"));
    EXPECT_EQ(modem.firmwareVersion(), v320);
    expectCleanEnd("after the second check");
}

std::string rowName(const ::testing::TestParamInfo<FaultRow>& info) {
    std::string name;
    for (const char* c = info.param.fault; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultCatalogueTest, ::testing::ValuesIn(faultRows()), rowName);

}   // namespace

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// The simulated modem as the peer of a whole upgrade: the program's own
// download over the simulated 16550, on the headless console.
#include <algorithm>
#include <cstdio>

#include "platform/options.h"
#include "download/download.h"
#include "fixture.h"
#include "console/console.h"
#include "sim/firmware.h"
#include "store/blocks.h"

namespace {

class UpgradeTest : public ModemLineTest {
protected:
    std::string payload;
    FILE* file = nullptr;

    UpgradeTest() {
        consoleUseHeadless();
        options = ProgramOptions{};
    }
    ~UpgradeTest() override {
        if (file)
            std::fclose(file);
        options = ProgramOptions{};
    }

    // A block for `code` holding firmware `version`, as the program file
    // stores it (scrambled), open at its payload.
    void makeBlock(ModelCode code, const std::string& version, size_t imageSize) {
        payload = makeFirmwarePayload(version, imageSize, code);
        const std::string block = encodeBlock(code, version, payload);
        if (file)
            std::fclose(file);
        file = std::tmpfile();
        std::fwrite(block.data(), 1, block.size(), file);
        // Where findBlock would leave the file and the header.
        std::fseek(file, blockHeaderSize, SEEK_SET);
        decodeBlockHeader(reinterpret_cast<const uint8_t*>(block.data()), currentBlockHeader);
    }
    bool logHas(const std::string& line) {
        for (const std::string& l : logLines())
            if (l == line)
                return true;
        return false;
    }
    std::string received() const {
        return std::string(modem->receivedPayload().begin(), modem->receivedPayload().end());
    }
    // The port check's identification in command mode, then the download.
    void upgrade(ModelCode code, const std::string& version = "V3.20") {
        ASSERT_EQ(identifyModem(), 1);
        readModelAndFeatures();
        modemInfo.countryCode = readCountryCode();
        makeBlock(code, version, 6000);
        downloadFirmware(file, 0);
    }
};

TEST_F(UpgradeTest, CommandModeUpgradeAtEachSpeed) {
    for (uint32_t speed : {57600u, 115200u, 9600u}) {
        SCOPED_TRACE(speed);
        start(0x2301);
        options.downloadSpeed = speed;
        upgrade(0x2301);
        EXPECT_TRUE(logHas("*** Download completed!"));
        EXPECT_EQ(received(), payload);
        EXPECT_EQ(modem->bytesLost(), 0u);
        EXPECT_EQ(modem->firmwareVersion(), "V3.20");
        EXPECT_FALSE(modem->inFlashMode());
        // The country code and the profiles were restored.
        EXPECT_EQ(modem->countryCode(), 49);
        EXPECT_TRUE(modem->profilesStored());
        if (speed == 115200u) {
            EXPECT_GT(modem->xoffsSent(), 0u);   // it had to hold the sender while erasing
        }
    }
}

TEST_F(UpgradeTest, ReflashFromFlashModeAt9600) {
    ModemProfile p = modemProfileFor(0x0102);
    p.startInFlashMode = true;
    start(p);
    ASSERT_EQ(identifyModem(), 0);
    ASSERT_EQ(identifyFlashMode(), 1);
    ASSERT_EQ(modemInfo.modelCode, 0x0102);
    options.downloadSpeed = 9600;
    modemInfo.countryCode = 0;
    makeBlock(0x0102, "V1.31", 3000);
    downloadFirmware(file, 1);
    EXPECT_EQ(received(), payload);
    EXPECT_EQ(modem->firmwareVersion(), "V1.31");
    EXPECT_EQ(modem->countryCode(), 22);
    EXPECT_TRUE(modem->profilesStored());
}

TEST_F(UpgradeTest, FaultsEndAsTheProgramSays) {
    struct Case {
        const char* fault;
        const char* logLine;   // the download's own verdict in the log
        bool upgraded;         // the success path ran (profiles stored)
        bool inFlashMode;      // where the modem ends
        size_t seeds;          // AT_D commands: 2 after a retry with the clock seed
    } cases[] = {
        {"challenge=fixed", "*** Download completed!", true, false, 2},
        {"xoff-hold=3000000", "*** Download completed!", true, false, 1},
        {"flash-error", "*** Error in flash command.", false, false, 1},
        {"challenge=nan", "*** Error in flash command.", false, false, 2},
        {"wrong-hex=3000", "*** Download aborted!", false, true, 1},
        {"ready-at=3000", "*** Download aborted!", false, true, 1},
        {"cts-pace", "*** Download completed!", true, false, 1},
        {"drop=2000", "*** Download aborted!", false, true, 1},
        {"no-restart", "*** Download completed!", false, true, 1},
        {"wrong-version", "*** Download completed!", false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ModemProfile p = modemProfileFor(0x1300);
        std::string error;
        ASSERT_TRUE(applyModemFault(p, c.fault, error)) << error;
        start(p);
        options.downloadSpeed = 57600;
        upgrade(0x1300);
        EXPECT_TRUE(logHas(c.logLine));
        EXPECT_EQ(countHeard("AT_D"), c.seeds);
        EXPECT_EQ(modem->profilesStored(), c.upgraded);
        EXPECT_EQ(modem->inFlashMode(), c.inFlashMode);
    }
}

TEST_F(UpgradeTest, BrokenDownloadLeavesTheModemInFlashModeUntilReflashed) {
    ModemProfile p = modemProfileFor(0x0301);
    p.wrongHexAtByte = 5000;
    start(p);
    upgrade(0x0301);
    ASSERT_TRUE(modem->inFlashMode());
    // The user switches it off and on: only the boot loader runs, at 9600.
    modem->powerCycle();
    modem->profile().wrongHexAtByte = 0;
    uart->wakePeer();
    closePort();
    openPort(1);
    setBaudRate(9600);
    setXonXoff(1);
    ASSERT_EQ(identifyModem(), 0);
    ASSERT_EQ(identifyFlashMode(), 1);
    EXPECT_EQ(modemInfo.modelCode, 0x0301);
    options.downloadSpeed = 9600;
    makeBlock(0x0301, "V3.21", 3000);
    downloadFirmware(file, 1);
    EXPECT_EQ(modem->firmwareVersion(), "V3.21");
    EXPECT_FALSE(modem->inFlashMode());
}

// A program with one of the faults that a real modem would refuse, against
// the simulated one.

// The clock of a program that leaves out the pauses.
struct NoPauseClock : ClockSource {
    int64_t now() override { return vclockSource()->now(); }
    void pause(unsigned) override {}
};

TEST_F(UpgradeTest, ModemRefusesAProgramThatLeavesOutThePause) {
    start(0x1301);
    options.downloadSpeed = 57600;
    NoPauseClock noPause;
    setClockSource(&noPause);
    upgrade(0x1301);
    setClockSource(vclockSource());
    EXPECT_TRUE(logHas("*** Download completed!"));
    // All ten tries of AT&F came while it restarted: no ATI3 followed.
    std::vector<std::string> lines = logLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "T>AT&F"), 1 + 10);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "T>ATI3"), 1);
    EXPECT_FALSE(modem->profilesStored());
    // The modem itself was fine: it comes back with the new firmware.
    vclockAdvance(1000000);
    EXPECT_EQ(modem->firmwareVersion(), "V3.20");
}

// The line as the port check leaves it, then one register changed.
TEST_F(UpgradeTest, ModemRefusesAProgramWithDtrOffOrAnotherFrame) {
    struct Case {
        const char* name;
        unsigned offset;
        uint8_t value;
        int answered;
    } cases[] = {
        {"DTR off", 4, 0x0A, 0}, {"RTS off", 4, 0x09, 1}, {"7E1", 3, 0x1A, 0},
        {"7N1", 3, 0x02, 0},     {"8O1", 3, 0x0B, 0},     {"8N2", 3, 0x07, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(0x1301);
        portOut(0x3F8 + c.offset, c.value);
        EXPECT_EQ(identifyModem(), c.answered);
    }
}

TEST_F(UpgradeTest, ModemRefusesAnotherModelsBlock) {
    start(0x1301);
    options.downloadSpeed = 57600;
    consolePushKeys("\r");
    upgrade(0x1300);
    EXPECT_TRUE(logHas("*** Download aborted!"));
    EXPECT_EQ(modem->loadsFailed(), 1u);
    EXPECT_FALSE(modem->profilesStored());
    modem->powerCycle();
    EXPECT_EQ(modem->firmwareVersion(), "V3.10");
    EXPECT_FALSE(modem->inFlashMode());
}

}   // namespace

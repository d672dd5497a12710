// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// Whole port checks from the main menu on the simulated line: the upgrade in
// command mode and in flash mode, every way a check can fail, and the choice
// of the firmware block.
#include <gmock/gmock.h>

#include "tests/lib/upgrade_fixture.h"
#include "port/sysnodes.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The inner text of the info window's rows (screen rows 9 to 11 from column 8).
std::string infoRow(const Screen& s, int row) { return screenText(s, 8 + row, 8).substr(0, 66); }

std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// One command exchange of the log: the command, its echo, the answer lines
// with the blank line before the result, and the result.
std::string exchange(const std::string& command, const std::vector<std::string>& answers = {},
                     const char* result = "OK") {
    std::string text = "T>" + command + "\r\n" + "R>" + command + "\r\n";
    for (const std::string& a : answers)
        text += "R>" + a + "\r\n";
    if (!answers.empty())
        text += "R>\r\n";
    return text + "R>" + result + "\r\n";
}

using PortCheckTest = UpgradeTest;

TEST_F(PortCheckTest, UpgradesAModemInCommandMode) {
    const std::string payload = makeFirmwarePayload("V3.20", 2048, 0x1301);
    pack({{0x1301, "V3.20", payload}});
    startLine();
    drawTitle();
    consolePushKeys(
        "1\r"
        "u\r"
        "\r");
    ASSERT_EQ(mainMenuStep(), 1);

    const std::string expectedLog = dosText(
        "T28 Internal: V3.20\n"
        "\n*** Check COM1\n"
        "UART: good\n\n" +
        exchange("AT&F") + exchange("ATI3", {"V3.10 R34"}) + "*** Current version: V3.10\n" +
        exchange("ATI10", {"1,147,153,190", "HalvoFax T28c International"}) +
        exchange("ATI7", {"Modulations V.34 V.FC VFC"}) + "*** Modem model: HalvoFax T28c International\n" +
        exchange("ATI6", {"49"}) + "*** Country code is: 49\n" +
        // The seed command carries its own CR LF.
        "T>AT_D5A3C\r\n\r\n"
        "R>AT_D5A3C\r\n"
        "R>OK\r\n" +
        exchange("ATI98", {"A239"}) +
        // 0xC3A57 / 0xA239 = 0x13 remainder 0x301C
        "T>AT*F:0013301C\r\n\r\n"
        "R>AT*F:0013301C\r\n"
        "R>OK\r\n"
        "*** Downloading " +
        std::to_string(payload.size()) +
        " byte to modem.\n"
        "*** Download completed!\n" +
        exchange("AT&F") + exchange("ATI3", {"V3.20 R34"}) + exchange("ATI98", {"2D2B"}) +
        // The modem restarts on Z without a result.
        "T>AT*NC49Z\r\n"
        "R>AT*NC49Z\r\n" +
        exchange("AT&F2&W0&W1"));
    EXPECT_EQ(logText(), expectedLog);

    ASSERT_EQ(screens().size(), 5u);
    const Screen& offer = screens()[2];
    EXPECT_EQ(trimmed(infoRow(offer, 1)), "Modem type:      HalvoFax T28c International");
    EXPECT_EQ(trimmed(infoRow(offer, 2)), "Current version: V3.10");
    EXPECT_EQ(trimmed(infoRow(offer, 3)), "Upgrade version: V3.20");
    EXPECT_THAT(offer[17], HasSubstr("Don't upgrade modem"));
    EXPECT_THAT(offer[18], HasSubstr("Upgrade modem"));
    const Screen& done = screens()[4];
    EXPECT_THAT(done[17], HasSubstr("Modem upgraded successfully"));
    EXPECT_EQ(trimmed(infoRow(done, 3)), "Upgrade version: V3.20");
    // Colour mode: the info window's inside is light grey on brown.
    expectCleanEnd(1);

    SimModem* modem = simLineModem(1);
    EXPECT_EQ(std::string(modem->receivedPayload().begin(), modem->receivedPayload().end()), payload);
    EXPECT_EQ(modem->bytesLost(), 0u);
    EXPECT_EQ(modem->firmwareVersion(), "V3.20");
    EXPECT_EQ(modem->countryCode(), 49);
    EXPECT_TRUE(modem->profilesStored());
    EXPECT_EQ(modem->rate(), 38400u);
    EXPECT_EQ(options.downloadSpeed, 57600u);
}

uint8_t attributesAtKey[4];

void captureAttributes() {
    attributesAtKey[0] = consoleAttributeAt(6, 8);     // info window frame
    attributesAtKey[1] = consoleAttributeAt(8, 9);     // its text
    attributesAtKey[2] = consoleAttributeAt(7, 10);    // its cleared inside
    attributesAtKey[3] = consoleAttributeAt(28, 16);   // the menu's frame
}

TEST_F(PortCheckTest, InfoWindowColours) {
    struct Case {
        uint8_t textMode;
        uint8_t frame, text, inside, menuFrame;
    } cases[] = {
        {3, 0x61, 0x67, 0x67, 0x04},   // blue on brown, light grey on brown, red on black
        {7, 0x07, 0x07, 0x07, 0x07},   // monochrome: no colour is ever set
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.textMode));
        freshCase();
        options.textMode = c.textMode;
        consoleSetMode(c.textMode);
        pack({{0x1301, "V3.20", makeFirmwarePayload("V3.20", 256, 0x1301)}});
        startLine();
        drawTitle();
        consoleOnKeyRead(captureAttributes);
        consolePushKeys("\x1b");
        checkPort(1);
        EXPECT_EQ(attributesAtKey[0], c.frame);
        EXPECT_EQ(attributesAtKey[1], c.text);
        EXPECT_EQ(attributesAtKey[2], c.inside);
        EXPECT_EQ(attributesAtKey[3], c.menuFrame);
        EXPECT_EQ(consoleGetAttribute(), 0x07);
        expectCleanEnd(1);
    }
}

// The modem on COM2 is stuck in flash mode; it is loaded at 9600 whatever
// the download speed, which the check then puts back.
TEST_F(PortCheckTest, ReflashesAModemStuckInFlashMode) {
    for (uint32_t speed : {57600u, 115200u}) {
        SCOPED_TRACE(speed);
        freshCase();
        options.downloadSpeed = speed;
        const std::string payload = makeFirmwarePayload("V3.20", 2048, 0x0301);
        pack({{0x0301, "V3.20", payload}});
        startLine();
        uint32_t loaderRate = 0, speedDuring = 0;
        simLineModem(2)->onLoadEnd = [&](const SimModem& m) {
            loaderRate = m.rate();
            speedDuring = options.downloadSpeed;
        };
        drawTitle();
        consolePushKeys(
            "2\r"
            "u\r"
            "\r");
        ASSERT_EQ(mainMenuStep(), 2);

        std::string silentTries;
        for (int i = 0; i < 10; ++i)
            silentTries += "T>AT&F\r\n";
        const std::string expectedLog = dosText(
            "T28 Internal: V3.20\n"
            "\n*** Check COM2\n"
            "UART: good\n\n" +
            silentTries +
            "R>HalvoFax R34c\r\n"
            "R>Ready for Flash download\r\n"
            // No line end: the next line goes on from it.
            "*** Modem in FLASH mode"
            "*** Downloading " +
            std::to_string(payload.size()) +
            " byte to modem.\n"
            "*** Download completed!\n" +
            exchange("AT&F") + exchange("ATI3", {"V3.20 R34"}) + exchange("ATI98", {"2D2B"}) +
            "T>AT *NC22 Z\r\n"
            "R>AT *NC22 Z\r\n" +
            exchange("AT&F2&W0&W1"));
        EXPECT_EQ(logText(), expectedLog);

        ASSERT_EQ(screens().size(), 5u);
        const Screen& offer = screens()[2];
        EXPECT_EQ(trimmed(infoRow(offer, 1)), "Modem type:      HalvoFax T28c");
        EXPECT_EQ(trimmed(infoRow(offer, 2)), "Current version: Modem in FLASH mode, no version");
        EXPECT_EQ(trimmed(infoRow(offer, 3)), "Upgrade version: V3.20");
        EXPECT_THAT(screens()[4][17], HasSubstr("Modem upgraded successfully"));
        expectCleanEnd(2);

        SimModem* modem = simLineModem(2);
        EXPECT_EQ(std::string(modem->receivedPayload().begin(), modem->receivedPayload().end()), payload);
        EXPECT_EQ(loaderRate, 9600u);
        EXPECT_EQ(speedDuring, 9600u);
        EXPECT_EQ(options.downloadSpeed, speed);
        EXPECT_FALSE(modem->inFlashMode());
        EXPECT_EQ(modem->firmwareVersion(), "V3.20");
    }
}

std::string tenTimes(const std::string& line) {
    std::string text;
    for (int i = 0; i < 10; ++i)
        text += line;
    return text;
}

struct FailureCase {
    const char* name;
    int com;
    std::optional<ModemProfile> modem;   // on COM1; else the default line
    bool carryBlock;
    const char* keys;
    bool infoWindow;
    std::vector<std::string> infoRows;   // rows 1 to 3 when the notice shows
    const char* notice;
    std::string log;   // the whole log, or its start
    bool logIsPrefix;
};

ModemProfile withFault(ModelCode code, const char* fault) {
    ModemProfile p = modemProfileFor(code);
    p.countryCode = 49;
    std::string error;
    EXPECT_TRUE(applyModemFault(p, fault, error)) << error;
    return p;
}

TEST_F(PortCheckTest, EveryWayACheckEndsWithoutAnUpgrade) {
    const std::string identified = dosText("UART: good\n\n" + exchange("AT&F") + exchange("ATI3", {"V3.10 R34"}) +
                                           "*** Current version: V3.10\n");
    const FailureCase cases[] = {
        {"no UART at the address",
         4,
         std::nullopt,
         true,
         "\r",
         false,
         {},
         "No UART or Modem found",
         dosText("UART: scratch bad\nUART: P_MCR bad\nUART: P_MCR bad #2\nUART: baud bad 300\n"
                 "UART: baud bad 2400\n"),
         false},
        {"modem switched off",
         3,
         std::nullopt,
         true,
         "\r",
         false,
         {},
         "No UART or Modem found",
         dosText("UART: bad CTS\n"),
         false},
        {"modem answers nothing",
         1,
         withFault(0x1301, "silent"),
         true,
         "\r",
         true,
         {"", "", ""},
         "No UART or Modem found",
         dosText("UART: good\n\n" + tenTimes("T>AT&F\r\n")),
         false},
        {"no flash support",
         1,
         withFault(0x1301, "no-flash"),
         true,
         "\r",
         true,
         {"Modem type:      HalvoFax T28c International", "Current version: V3.10", "Modem does not support FLASH."},
         "Can't upgrade modem",
         identified,
         true},
        {"no block for the modem",
         1,
         std::nullopt,
         false,
         "\r",
         true,
         {"Modem type:      HalvoFax T28c International", "Current version: V3.10", "No FLASH data for this modem."},
         "Can't upgrade modem",
         identified,
         true},
        {"user declines",
         1,
         std::nullopt,
         true,
         "d\r",
         true,
         {"Modem type:      HalvoFax T28c International", "Current version: V3.10", "Upgrade version: V3.20"},
         "Don't upgrade modem",
         identified,
         true},
        {"Esc in the upgrade menu",
         1,
         std::nullopt,
         true,
         "\x1b",
         true,
         {"Modem type:      HalvoFax T28c International", "Current version: V3.10", "Upgrade version: V3.20"},
         "Don't upgrade modem",
         identified,
         true},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        pack(c.carryBlock ? std::vector<PackedBlock>{{0x1301, "V3.20", makeFirmwarePayload("V3.20", 256, 0x1301)}}
                          : std::vector<PackedBlock>{});
        SimLineLayout layout = simLineDefaultLayout();
        if (c.modem)
            layout.com[0].modem = *c.modem;
        startLine(layout);
        drawTitle();
        std::string titleLog = logText();
        consolePushKeys(c.keys);
        checkPort(c.com);

        ASSERT_FALSE(screens().empty());
        const Screen& shown = screens().front();
        EXPECT_THAT(shown[17], HasSubstr(c.notice));
        EXPECT_EQ(shown[8] != before[8], c.infoWindow) << "info window";
        for (size_t row = 0; row < c.infoRows.size(); ++row)
            EXPECT_EQ(trimmed(infoRow(shown, int(row) + 1)), c.infoRows[row]);
        std::string log = logText().substr(titleLog.size());
        if (c.logIsPrefix)
            EXPECT_EQ(log.substr(0, c.log.size()), c.log);
        else
            EXPECT_EQ(log, c.log);
        if (SimModem* modem = simLineModem(1)) {
            EXPECT_EQ(modem->loadsCompleted() + modem->loadsFailed(), 0u);
        }
        expectCleanEnd(c.com);
    }
}

// A call rings in while a command is answered, before the flash and after
// the download alike: the "RING" line is logged and passed over, so the
// modem is identified, upgraded, judged by its new version and given back
// its country code and profiles.
TEST_F(PortCheckTest, RingLinesAreNoAnswers) {
    struct Case {
        const char* command;
        bool afterDownload;   // sent again after the download
    } cases[] = {{"AT&F", true}, {"ATI3", true}, {"ATI10", false}, {"ATI6", false}, {"ATI98", true}};
    for (const auto& [command, afterDownload] : cases) {
        SCOPED_TRACE(command);
        freshCase();
        pack({{0x1301, "V3.20", makeFirmwarePayload("V3.20", 2048, 0x1301)}});
        SimLineLayout layout = simLineDefaultLayout();
        layout.com[0].modem = withFault(0x1301, (std::string("ring=") + command).c_str());
        startLine(layout);
        drawTitle();
        consolePushKeys("u\r\r");
        checkPort(1);
        ASSERT_EQ(screens().size(), 3u);
        EXPECT_EQ(trimmed(infoRow(screens()[0], 2)), "Current version: V3.10");
        EXPECT_THAT(screens()[2][17], HasSubstr("Modem upgraded successfully"));
        SimModem& modem = *simLineModem(1);
        EXPECT_EQ(modem.firmwareVersion(), "V3.20");
        EXPECT_EQ(modem.countryCode(), 49);
        EXPECT_TRUE(modem.profilesStored());
        const std::string log = logText();
        // Before the flash and after the download.
        const std::string ringing = "R>" + std::string(command) + "\r\r\nR>RING\r\r\n";
        const size_t first = log.find(ringing);
        ASSERT_NE(first, std::string::npos) << log;
        EXPECT_LT(first, log.find("*** Downloading")) << log;
        if (afterDownload) {
            EXPECT_NE(log.find(ringing, log.find("*** Download completed!")), std::string::npos) << log;
        }
        expectCleanEnd(1);
    }
}

// A peer that talks without end and answers nothing: the check gives up at
// the first exchange that passes its bounds and ends with the notice well
// within a minute, its log small.
TEST_F(PortCheckTest, APeerThatNeverFallsQuietEndsTheCheck) {
    for (const char* talk : {"talk=1", "talk=100000"}) {
        SCOPED_TRACE(talk);
        freshCase();
        pack({{0x1301, "V3.20", makeFirmwarePayload("V3.20", 256, 0x1301)}});
        SimLineLayout layout = simLineDefaultLayout();
        ModemProfile p = withFault(0x1301, talk);
        p.deafCommands = 1000;
        layout.com[0].modem = p;
        startLine(layout);
        drawTitle();
        consolePushKeys("\r");
        uint64_t start = vclockNow();
        checkPort(1);
        EXPECT_LT(vclockNow() - start, 60'000'000u);
        ASSERT_FALSE(screens().empty());
        EXPECT_THAT(screens().front()[17], HasSubstr("No UART or Modem found"));
        EXPECT_LT(logText().size(), 100'000u);
        expectCleanEnd(1);
    }
}

// A block that could not be judged (empty version) or is too short for a
// load counts as none; 68 bytes is the shortest offered.
TEST_F(PortCheckTest, UnusableBlocksAreNoBlock) {
    struct Case {
        const char* version;
        size_t length;
        const char* row3;
        const char* keys;
    } cases[] = {
        {"V3.20", 0, "No FLASH data for this modem.", "\r"},
        {"V3.20", 67, "No FLASH data for this modem.", "\r"},
        {"", 4096, "No FLASH data for this modem.", "\r"},
        {"V3.20", 68, "Upgrade version: V3.20", "\x1b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + "/" + std::to_string(c.length));
        freshCase();
        pack({{0x1301, c.version, std::string(c.length, '\n')}});
        startLine();
        drawTitle();
        consolePushKeys(c.keys);
        checkPort(1);
        ASSERT_FALSE(screens().empty());
        EXPECT_EQ(trimmed(infoRow(screens().front(), 3)), c.row3);
        EXPECT_EQ(simLineModem(1)->loadsCompleted() + simLineModem(1)->loadsFailed(), 0u);
        expectCleanEnd(1);
    }
}

// Demo firmware (the demo mark where the boot loader skips text) goes to
// the simulated line only: on a real port the user is told why not, wherever
// a repacking left the mark.
TEST_F(PortCheckTest, DemoFirmwareOnlyOnTheSimulatedLine) {
    const std::string firmware = makeFirmwarePayload("V3.20", 1024, 0x1301);
    const std::string mark = demoFirmwareMark;
    const std::string markText = mark.substr(0, mark.size() - 2);   // without its CR LF
    const size_t firstRecordEnd = firmware.find('\n') + 1;
    struct Case {
        const char* name;
        std::string payload;
        bool simulated;
    } cases[] = {
        {"sim", mark + firmware, true},
        {"mark first", mark + firmware, false},
        {"after a line end", "\r\n" + mark + firmware, false},
        {"after other text", "; built 2024-01-01\n\n" + mark + firmware, false},
        {"line ends converted", markText + "\n" + firmware, false},
        {"between records", firmware.substr(0, firstRecordEnd) + mark + firmware.substr(firstRecordEnd), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        ASSERT_TRUE(checkFirmwarePayload(c.payload).ok) << "the boot loader would not take " << c.name;
        pack({{0x1301, "V3.20", c.payload}});
        startLine();
        // COM1 of a real machine with no serial device at 0x3F8: what
        // serves it is still the simulated UART, but the program cannot know.
        portmapSetSysfsRoot(dir);
        lineOptions.sim = c.simulated;
        portmapSetLines(lineOptions);
        drawTitle();
        consolePushKeys(c.simulated ? "u\r\r" : "\r");
        checkPort(1);
        lineOptions.sim = true;
        portmapSetLines(lineOptions);
        portmapSetSysfsRoot("/sys");
        ASSERT_FALSE(screens().empty());
        const Screen& last = screens().back();
        if (c.simulated) {
            EXPECT_THAT(last[17], HasSubstr("Modem upgraded successfully"));
            EXPECT_EQ(simLineModem(1)->firmwareVersion(), "V3.20");
        } else {
            EXPECT_EQ(trimmed(infoRow(last, 3)), "Demo firmware V3.20: for the simulated line only.");
            EXPECT_THAT(last[17], HasSubstr("Can't upgrade modem"));
            EXPECT_THAT(last[22], HasSubstr("demo firmware"));
            EXPECT_EQ(simLineModem(1)->firmwareVersion(), "V3.10");
            for (const std::string& heard : simLineModem(1)->commandsHeard())
                EXPECT_THAT(heard, Not(StartsWith("AT*F")));
        }
        expectCleanEnd(1);
    }
}

// A load broken off after the first erase leaves only the boot loader, at
// the download speed: the user is told to switch the modem off and on; the
// check before that finds nothing, the one after it reflashes the modem.
TEST_F(PortCheckTest, AfterABrokenLoadAPowerCycleLetsTheCheckReflash) {
    pack({{0x1301, "V3.20", makeFirmwarePayload("V3.20", 4096, 0x1301)}});
    SimLineLayout layout = simLineDefaultLayout();
    layout.com[0].modem->wrongHexAtByte = 2000;
    startLine(layout);
    SimModem& modem = *simLineModem(1);
    drawTitle();
    consolePushKeys(
        "u\r"
        "\r");
    checkPort(1);
    ASSERT_FALSE(screens().empty());
    const Screen& failed = screens().back();
    EXPECT_THAT(failed[17], HasSubstr("Modem failed to upgrade"));
    EXPECT_EQ(trimmed(screenText(failed, 22, 8).substr(0, 66)),
              "The modem may be left in flash mode, with only its boot loader.");
    EXPECT_EQ(trimmed(screenText(failed, 23, 8).substr(0, 66)),
              "Switch the modem off and on, then check this port again: Torvane");
    EXPECT_EQ(trimmed(screenText(failed, 24, 8).substr(0, 66)), "finds it in flash mode and reflashes it.");
    expectCleanEnd(1);
    ASSERT_TRUE(modem.inFlashMode());
    EXPECT_EQ(modem.rate(), 57600u);

    modem.profile().wrongHexAtByte = 0;
    keyScreens().clear();
    consolePushKeys("\r");
    checkPort(1);
    ASSERT_FALSE(screens().empty());
    EXPECT_THAT(screens().back()[17], HasSubstr("No UART or Modem found"));
    expectCleanEnd(1);

    modem.powerCycle();
    keyScreens().clear();
    consolePushKeys(
        "u\r"
        "\r");
    checkPort(1);
    ASSERT_FALSE(screens().empty());
    EXPECT_EQ(trimmed(infoRow(screens().front(), 2)), "Current version: Modem in FLASH mode, no version");
    EXPECT_THAT(screens().back()[17], HasSubstr("Modem upgraded successfully"));
    EXPECT_EQ(modem.firmwareVersion(), "V3.20");
    expectCleanEnd(1);
}

// Keys typed ahead answer no question they were not typed for: not the
// upgrade menu, and not the notice at the end of the upgrade.
TEST_F(PortCheckTest, TypedAheadKeysAreDropped) {
    struct Case {
        const char* name;
        const char* typedBefore;   // typed before the first question
        const char* answerMenu;
        const char* typedAfter;   // typed after the menu was answered
        const char* answerNotice;
        unsigned loads;
        const char* notice;
    } cases[] = {
        {"u Enter while the modem is identified", "u\r", "\x1b", "", "", 0, nullptr},
        {"Enter during the stream", "", "u\r", "\r", "\r", 1, "Modem upgraded successfully"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        pack({{0x1301, "V3.20", makeFirmwarePayload("V3.20", 256, 0x1301)}});
        startLine();
        drawTitle();
        consolePushTypeAhead(c.typedBefore);
        consolePushKeys(c.answerMenu);
        consolePushTypeAhead(c.typedAfter);
        consolePushKeys(c.answerNotice);
        checkPort(1);
        EXPECT_EQ(simLineModem(1)->loadsCompleted(), c.loads);
        if (c.notice) {
            ASSERT_FALSE(screens().empty());
            EXPECT_THAT(screens().back()[17], HasSubstr(c.notice));
        }
        expectCleanEnd(1);
    }
}

// The no-data window; when the program file carries no block at all, a
// line between the info window and the notice says why and what to do.
TEST_F(PortCheckTest, NoFlashDataWindow) {
    struct Case {
        const char* name;
        std::vector<PackedBlock> blocks;
        bool hint;
    } cases[] = {
        {"no blocks at all", {}, true},
        {"a block for another model", {{0x0300, "V3.20", makeFirmwarePayload("V3.20", 256, 0x0300)}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        pack(c.blocks);
        startLine();
        drawTitle();
        consolePushKeys("\r");
        checkPort(1);
        ASSERT_EQ(screens().size(), 1u);
        const Screen& s = screens()[0];
        EXPECT_EQ(screenText(s, 22, 8), "This version of Torvane does not have flash data for this modem.   \xBA");
        EXPECT_EQ(screenText(s, 23, 8).substr(0, 60), "You can call the Halvo BBS at +1-555-0142 to get the correct");
        EXPECT_EQ(trimmed(screenText(s, 24, 8).substr(0, 66)), "version of Torvane for your modem.");
        EXPECT_EQ(s[21][5], '\xC9');   // double frame, screen rows 21 to 25
        EXPECT_EQ(s[25][5], '\xC8');
        if (c.hint) {
            EXPECT_EQ(trimmed(screenText(s, 14, 8).substr(0, 66)), noFirmwareHint);
            EXPECT_EQ(s[13][5], '\xC9');   // its own frame, screen rows 13 to 15
            EXPECT_EQ(s[15][5], '\xC8');
        } else {
            EXPECT_EQ(trimmed(screenText(s, 14, 8).substr(0, 66)), "");
        }
        EXPECT_EQ(consoleAttributeAt(6, 21), 0x07);   // restored once closed
        EXPECT_EQ(consoleAttributeAt(6, 13), 0x07);
        expectCleanEnd(1);
    }
}

// The modem's block may stand behind a break in the chain: the no-data
// window says the blocks are damaged, where, and what to do, instead of
// "no flash data for this modem"; the log says it at the inventory and at
// the check.
TEST_F(PortCheckTest, ABrokenBlockChainIsSaidInsteadOfNoFirmware) {
    const std::string sound = encodeBlock(0x0300, "V3.20", makeFirmwarePayload("V3.20", 256, 0x0300));
    const std::string cutHeader = encodeBlock(0x1301, "V3.20", makeFirmwarePayload("V3.20", 256, 0x1301));
    const size_t breakAt = 1024 + sound.size();
    struct Case {
        const char* name;
        std::string tail;   // behind the sound block
        std::string damage;
    } cases[] = {
        {"foreign tag", std::string(blockHeaderSize, 'x') + cutHeader, "not a block header"},
        {"short header", cutHeader.substr(0, 20), "block header cut short"},
        {"payload cut short", cutHeader.substr(0, cutHeader.size() - 100),
         "block payload runs past the end of the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        pack({{0x0300, "V3.20", makeFirmwarePayload("V3.20", 256, 0x0300)}});
        std::ofstream(programPath, std::ios::binary | std::ios::app) << c.tail;
        startLine();
        drawTitle();
        consolePushKeys("\r");
        checkPort(1);
        ASSERT_EQ(screens().size(), 1u);
        const Screen& shown = screens()[0];
        EXPECT_EQ(trimmed(infoRow(shown, 3)), "No FLASH data for this modem.");
        std::string window;
        for (int row = 22; row <= 24; ++row)
            window += (row > 22 ? " " : "") + trimmed(shown[row].substr(7, 66));
        const std::string damage = c.damage + " at offset " + std::to_string(breakAt);
        EXPECT_EQ(trimmed(window), "The firmware blocks of this copy of Torvane are damaged: " + damage +
                                       ". Pack the firmware into the program again with torvane-pack.");
        EXPECT_THAT(shown[17], HasSubstr("Can't upgrade modem"));
        const std::string log = logText();
        const std::string line = dosText("*** Firmware blocks damaged: " + damage + "\n");
        const size_t atInventory = log.find(line);
        ASSERT_LT(atInventory, log.find("*** Check COM1")) << log;
        EXPECT_NE(log.find(line, atInventory + 1), std::string::npos) << log;
        expectCleanEnd(1);
    }
}

// The country code that the steps after a download restore.
TEST_F(PortCheckTest, CountryCodeIsKeptOnlyForRegionalModems) {
    struct Case {
        ModelCode code;
        int16_t modemCountry;
        int16_t kept;
        const char* logLines;
    } cases[] = {
        {0x1300, 49, 49, "*** Country code is: 49\n"},
        {0x0300, 49, 0, "*** Country code is: 49\n*** Clearing country code - not an international modem.\n"},
        {0x1301, 0, 0, "*** Country code not set or unreadable.\n"},
        {0x0301, 0, 0,
         "*** Country code not set or unreadable.\n*** Clearing country code - not an international modem.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        freshCase();
        pack({});
        ModemProfile p = modemProfileFor(c.code);
        p.countryCode = c.modemCountry;
        startLine(layoutWith(1, p));
        consolePushKeys("\r");
        checkPort(1);
        EXPECT_EQ(modemInfo.countryCode, c.kept);
        // The decision is logged right after the ATI6 exchange; nothing follows
        // when no block is carried.
        std::string log = logText();
        std::string tail = dosText(exchange("ATI6", {std::to_string(c.modemCountry)}) + c.logLines);
        ASSERT_GE(log.size(), tail.size());
        EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
        EXPECT_THAT(log, Not(HasSubstr("T>AT_D")));
    }
}

TEST_F(PortCheckTest, EmptyModelName) {
    pack({});
    ModemProfile p = modemProfileFor(0x1300);
    p.modelName = "";
    startLine(layoutWith(1, p));
    consolePushKeys("\r");
    checkPort(1);
    ASSERT_EQ(screens().size(), 1u);
    EXPECT_EQ(infoRow(screens()[0], 1).substr(0, 18), "Modem type:       ");
    EXPECT_EQ(trimmed(infoRow(screens()[0], 1)), "Modem type:");
    EXPECT_THAT(logText(), Not(HasSubstr("*** Modem model:")));
}

// What the modem sends reaches the log so that showing the log with cat
// cannot drive the terminal; its ordinary answers keep their bytes.
TEST_F(PortCheckTest, ModemControlBytesAreEscapedInTheLog) {
    pack({});
    ModemProfile p = modemProfileFor(0x1300);
    p.version = "V3.10\x1b]0;owned\x07";
    // The 8-bit CSI (C1), and a code page 437 letter that stays.
    const std::string csi = "\x9b";
    p.modelName = "HalvoFax T28c\x1b[2J" + csi + "2J Internation\xa0l";
    startLine(layoutWith(1, p));
    consolePushKeys("\r");
    checkPort(1);
    const std::string log = logText();
    EXPECT_THAT(log, HasSubstr("R>V3.10\\x1B]0;owned\\x07 R34\r\r\n"));
    EXPECT_THAT(log, HasSubstr("*** Current version: V3.10\\x1B]0;owned\\x07\r\n"));
    EXPECT_THAT(log, HasSubstr("*** Modem model: HalvoFax T28c\\x1B[2J\\x9B2J Internation\xa0l\r\n"));
    EXPECT_THAT(log, HasSubstr("R>OK\r\r\n"));
    EXPECT_THAT(log, Not(HasSubstr("\x1b")));
    EXPECT_THAT(log, Not(HasSubstr("\x07")));
    EXPECT_THAT(log, Not(HasSubstr("\x9b")));
}

struct ChoiceCase {
    const char* name;
    ModelCode modem;
    std::vector<std::pair<ModelCode, const char*>> carried;
    bool overwrite, r34, vfc;
    const char* offered;                 // nullptr: no block
    const char* featureList = nullptr;   // the modem's ATI10 features, when not its family's
    const char* ati7Line = nullptr;
};

TEST_F(PortCheckTest, ChoosesTheBlockByTheOptions) {
    const ChoiceCase cases[] = {
        {"exact block", 0x1301, {{0x0301, "A"}, {0x1301, "B"}}, false, false, false, "B"},
        {"no exact block, no overwrite", 0x1301, {{0x0301, "A"}}, false, false, false, nullptr},
        {"overwrite takes another region", 0x1301, {{0x0301, "A"}}, true, false, false, "A"},
        {"overwrite prefers the exact block", 0x1301, {{0x0301, "A"}, {0x1301, "B"}}, true, false, false, "B"},
        {"overwrite does not ignore bit 14", 0x1301, {{0x4301, "A"}}, true, false, false, nullptr},
        {"r34 crosses to the newer family", 0x0101, {{0x0301, "NEW"}}, false, true, false, "NEW"},
        {"r34 only when the newer family is carried",
         0x0101,
         {{0x0301, "NEW"}, {0x0101, "OLD"}},
         false,
         true,
         false,
         "OLD"},
        {"r34 with the older family carried, no own block",
         0x0101,
         {{0x0301, "NEW"}, {0x0100, "EXT"}},
         false,
         true,
         false,
         nullptr},
        {"r34 cross finds nothing", 0x0101, {{0x0300, "EXT"}}, false, true, false, nullptr},
        {"overwrite wins over r34", 0x0101, {{0x0301, "NEW"}}, true, true, false, nullptr},
        {"r34 needs a modem without 153", 0x0300, {{0x0300, "OWN"}, {0x0301, "INT"}}, false, true, false, "OWN"},
        {"vfc crosses to the older family", 0x0300, {{0x0100, "VFC"}}, false, false, true, "VFC"},
        {"vfc replaces the own block", 0x0300, {{0x0300, "OWN"}, {0x0100, "VFC"}}, false, false, true, "VFC"},
        {"without vfc the own block", 0x0300, {{0x0300, "OWN"}, {0x0100, "VFC"}}, false, false, false, "OWN"},
        {"vfc only when the older family is carried",
         0x0300,
         {{0x0300, "OWN"}, {0x0301, "INT"}},
         false,
         false,
         true,
         "OWN"},
        {"overwrite wins over vfc", 0x0300, {{0x0300, "OWN"}, {0x0100, "VFC"}}, true, false, true, "OWN"},
        {"vfc cross finds nothing: the own block is not looked for",
         0x0300,
         {{0x0300, "OWN"}, {0x0102, "NB"}},
         false,
         false,
         true,
         nullptr},
        {"vfc needs the VFC report",
         0x0300,
         {{0x0300, "OWN"}, {0x0100, "VFC"}},
         false,
         false,
         true,
         "OWN",
         nullptr,
         "Modulations V.34 V.FC"},
        {"vfc needs 147 or 149", 0x0300, {{0x0300, "OWN"}, {0x0100, "VFC"}}, false, false, true, "OWN", "1,153,190"},
        {"r34 needs 147 or 149", 0x0101, {{0x0301, "NEW"}}, false, true, false, nullptr, "1,190"},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        std::vector<PackedBlock> blocks;
        for (auto [code, version] : c.carried)
            blocks.push_back({code, version, makeFirmwarePayload(version, 256, code)});
        pack(blocks);
        options.overwrite = c.overwrite;
        options.crossToR34 = c.r34;
        options.crossToVfc = c.vfc;
        ModemProfile modem = modemProfileFor(c.modem);
        if (c.featureList)
            modem.featureList = c.featureList;
        if (c.ati7Line)
            modem.ati7Line = c.ati7Line;
        startLine(layoutWith(1, modem));
        drawTitle();
        consolePushKeys("\x1b");
        checkPort(1);
        ASSERT_EQ(screens().size(), 1u);
        EXPECT_EQ(modemInfo.modelCode, c.modem);
        EXPECT_EQ(trimmed(infoRow(screens()[0], 3)),
                  c.offered ? std::string("Upgrade version: ") + c.offered : "No FLASH data for this modem.");
        expectCleanEnd(1);
    }
}

}   // namespace

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// The download on the simulated line: the handshake as the modem hears it,
// a refused flash command, the stream with its bar, pacing and aborts, and
// what follows the stream.
#include <gmock/gmock.h>

#include "tests/lib/upgrade_fixture.h"

#include "download/handshake.h"
#include "tests/lib/bar_hook.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string received(const SimModem& modem) {
    return std::string(modem.receivedPayload().begin(), modem.receivedPayload().end());
}

// The commands the modem heard from the seeding command on.
std::vector<std::string> heardFromSeed(const SimModem& modem) {
    const std::vector<std::string>& all = modem.commandsHeard();
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].rfind("AT_D5A3C", 0) == 0)
            return std::vector<std::string>(all.begin() + long(i), all.end());
    return {};
}

std::vector<std::string> heardAfter(const SimModem& modem, size_t count) {
    const std::vector<std::string>& all = modem.commandsHeard();
    return std::vector<std::string>(all.begin() + long(count < all.size() ? count : all.size()), all.end());
}

class DownloadTest : public UpgradeTest {
protected:
    TestClock clock;

    // COM1 with this modem, a block for its code, and the platform clock
    // under the test's control.
    void startWith(const ModemProfile& modem, const std::string& version, const std::string& payload) {
        pack({{modem.code, version, payload}});
        startLine(layoutWith(1, modem));
        clock.pauses.clear();
        setClockSource(&clock);
    }
    SimModem& modem() { return *simLineModem(1); }

    // COM1 checked from the main menu, "Upgrade modem" taken, the notice closed.
    void upgradeCom1() {
        consolePushKeys(
            "u\r"
            "\r");
        checkPort(1);
    }
    // The same with `watch` between the program and COM1's UART.
    void upgradeWatched(LineWatch& watch) {
        portAttach(0x3F8, &watch);
        upgradeCom1();
        portDetachAll();
    }

    // The notice row of the last key read.
    bool noticeShown(const char* text) {
        return !screens().empty() && screens().back()[17].find(text) != std::string::npos;
    }
};

ModemProfile commandModeModem(ModelCode code = 0x1301) {
    ModemProfile p = modemProfileFor(code);
    p.countryCode = 49;
    return p;
}

ModemProfile flashModeModem(ModelCode code = 0x0301) {
    ModemProfile p = modemProfileFor(code);
    p.startInFlashMode = true;
    return p;
}

std::string answerLine(const std::string& line) { return "\r\n" + line + "\r\n\r\nOK\r\n"; }

TEST_F(DownloadTest, HandshakeAsTheModemHearsIt) {
    struct Case {
        const char* name;
        std::string ati98;   // the raw answer
        int64_t clockTime;
        std::vector<std::string> heard;
    } cases[] = {
        {"16 is used", answerLine("0010"), 0, {"AT_D5A3C", "ATI98", "AT*F:C3A50007"}},
        {"15 asks again with the clock",
         answerLine("000F"),
         0x60000000,
         {"AT_D5A3C", "ATI98", "AT_D0010", "ATI98", "AT*F:D0B00007"}},
        {"the bound minus 1 is used", answerLine("C3A4"), 0, {"AT_D5A3C", "ATI98", "AT*F:00100017"}},
        {"the bound asks again; low bits 5",
         answerLine("C3A5"),
         0x60000005,
         {"AT_D5A3C", "ATI98", "AT_D0015", "ATI98", "AT*F:00100007"}},
        {"clock above the bound is lowered",
         answerLine("000F"),
         0x6000D000,
         {"AT_D5A3C", "ATI98", "AT_D5000", "ATI98", "AT*F:D0B00007"}},
        {"0x prefix and blanks", answerLine("  0x0010  "), 0, {"AT_D5A3C", "ATI98", "AT*F:C3A50007"}},
        {"a letter past F ends the number", answerLine("12G4"), 0, {"AT_D5A3C", "ATI98", "AT*F:ADE80007"}},
        {"no number at all: bare flash command",
         answerLine("NONE"),
         0,
         {"AT_D5A3C", "ATI98", "AT_D0010", "ATI98", "AT*F"}},
        {"ERROR: bare flash command, no clock seed", "\r\nERROR\r\n", 0, {"AT_D5A3C", "ATI98", "AT*F"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        ModemProfile p = commandModeModem();
        p.answers["ATI98"] = c.ati98;
        startWith(p, "V3.20", makeFirmwarePayload("V3.20", 256));
        clock.time = c.clockTime;
        LineWatch watch(*simLineUart(1));
        upgradeWatched(watch);
        EXPECT_EQ(heardFromSeed(modem()), c.heard);
        // The seed command with its own CR LF and the exchange's; the flash
        // command as it stands, the last thing sent.
        EXPECT_THAT(watch.written, HasSubstr("AT_D5A3C\r\n\r\nATI98\r\n"));
        const std::string flash = c.heard.back() + "\r\n";
        ASSERT_GE(watch.written.size(), flash.size());
        EXPECT_EQ(watch.written.substr(watch.written.size() - flash.size()), flash);
        EXPECT_EQ(watch.written.find(c.heard.back()), watch.written.size() - flash.size());
        // The modem's own challenge was another: it refuses.
        EXPECT_TRUE(noticeShown("Flash command failed"));
    }
}

TEST_F(DownloadTest, RefusedFlashCommandLeavesTheRestOfTheRunAt9600) {
    ModemProfile p = commandModeModem();
    p.flashCommandError = true;
    const std::string payload = makeFirmwarePayload("V3.20", 1024, 0x1301);
    startWith(p, "V3.20", payload);
    upgradeCom1();
    ASSERT_EQ(screens().size(), 3u);
    EXPECT_TRUE(noticeShown("Flash command failed"));
    EXPECT_EQ(options.downloadSpeed, 9600u);
    const std::string log = logText();
    EXPECT_THAT(log, HasSubstr(dosText("R>ERROR\r\n*** Error in flash command.\n")));
    EXPECT_THAT(log, Not(HasSubstr("Downloading")));
    EXPECT_TRUE(clock.pauses.empty());
    EXPECT_EQ(modem().loadsCompleted(), 0u);

    // Mended, the modem takes a second upgrade in the same run, at 9600.
    modem().profile().flashCommandError = false;
    uint32_t loaderRate = 0;
    uint16_t divisor = 0;
    modem().onLoadEnd = [&](const SimModem& m) {
        loaderRate = m.rate();
        divisor = simLineUart(1)->divisor();
    };
    size_t heardBefore = modem().commandsHeard().size();
    upgradeCom1();
    EXPECT_TRUE(noticeShown("Modem upgraded successfully"));
    EXPECT_EQ(loaderRate, 9600u);
    EXPECT_EQ(divisor, 12);
    EXPECT_EQ(received(modem()), payload);
    std::vector<std::string> heard = heardAfter(modem(), heardBefore);
    EXPECT_NE(std::find_if(heard.begin(), heard.end(), [](const std::string& c) { return c.rfind("AT*F:", 0) == 0; }),
              heard.end());
}

// Only the whole line "ERROR" after the flash command is a refusal; a
// modem already in flash mode is held to the same rule.
TEST_F(DownloadTest, OnlyTheLineErrorRefuses) {
    struct Case {
        const char* answer;
        bool refused;
    } cases[] = {
        {"ERROR", true}, {"ERROR 1", false}, {" ERROR", false}, {"error", false}, {"ERRORS", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        freshCase();
        ModemProfile p = flashModeModem();
        // The boot loader says more after its ready line.
        p.questionAnswers = {"HalvoFax R34c\r\nReady for Flash download\r\n" + std::string(c.answer) + "\r\n"};
        const std::string payload = makeFirmwarePayload("V3.20", 512, 0x0301);
        startWith(p, "V3.20", payload);
        upgradeCom1();
        EXPECT_TRUE(noticeShown(c.refused ? "Flash command failed" : "Modem upgraded successfully"));
        EXPECT_EQ(modem().loadsCompleted(), c.refused ? 0u : 1u);
        EXPECT_THAT(logText(), HasSubstr(dosText("R>" + std::string(c.answer) + "\r\n")));
        // Nothing but the question mark went to a modem in flash mode.
        EXPECT_EQ(modem().questionMarks(), 1u);
        // The flash-mode check puts the speed back, refused or not.
        EXPECT_EQ(options.downloadSpeed, 57600u);
    }
}

TEST_F(DownloadTest, StreamOfAHundredThousandBytes) {
    const std::string payload = payloadOfLength("V3.20", 100000, 0x1301);
    ASSERT_EQ(payload.size(), 100000u);
    startWith(commandModeModem(), "V3.20", payload);
    LineWatch watch(*simLineUart(1));
    upgradeWatched(watch);

    EXPECT_TRUE(noticeShown("Modem upgraded successfully"));
    EXPECT_EQ(watch.payloadWrites, 100000u);
    EXPECT_EQ(received(modem()), payload);   // the key ran on across the chunks
    EXPECT_EQ(modem().bytesLost(), 0u);
    EXPECT_GT(modem().xoffsSent(), 0u);

    // One star per 1470 bytes, each drawn after the piece that reached it:
    // the first seen once 1480 bytes are out, the last once 99984 are.
    ASSERT_EQ(watch.bars.size(), 69u);
    EXPECT_EQ(watch.bars[0], std::make_pair(0u, std::string(68, ' ')));
    EXPECT_EQ(watch.bars[1].first, 1480u);
    EXPECT_EQ(watch.bars[68].first, 99984u);
    for (size_t k = 1; k <= 68; ++k)
        EXPECT_EQ(watch.bars[k].second, std::string(k, '*') + std::string(68 - k, ' ')) << k;
    // Pieces of 40 with one of 16 at the end of each chunk of 24576.
    EXPECT_EQ(watch.bars[17].first, 24576u + 11 * 40);   // 17 * 1470 = 24990, in the second chunk

    const std::string log = logText();
    EXPECT_THAT(log, HasSubstr(dosText("*** Downloading 100000 byte to modem.\n*** Download completed!\n")));
    EXPECT_EQ(clock.pauses, (std::vector<unsigned>{3, 4}));
}

// Chunks of 24576: a payload that fills its last chunk ends with one more
// read of nothing, and one 40 bytes past a chunk sends its second chunk as
// a single piece.
TEST_F(DownloadTest, PayloadsAtChunkBoundaries) {
    for (size_t length : {size_t(2 * 24576), size_t(24576 + 40)}) {
        SCOPED_TRACE(length);
        freshCase();
        const std::string payload = payloadOfLength("V3.20", length, 0x1301);
        ASSERT_EQ(payload.size(), length);
        options.downloadSpeed = 115200;
        startWith(commandModeModem(), "V3.20", payload);
        LineWatch watch(*simLineUart(1));
        upgradeWatched(watch);
        EXPECT_TRUE(noticeShown("Modem upgraded successfully"));
        EXPECT_EQ(watch.payloadWrites, length);
        EXPECT_EQ(received(modem()), payload);
        EXPECT_THAT(logText(), HasSubstr(dosText("*** Download completed!\n")));
    }
}

// The bar of a payload too short for a star per column: the bar spans the
// 68 cells, never more. (A payload under 68 bytes is never offered.)
TEST_F(DownloadTest, BarOfShortPayloads) {
    struct Case {
        size_t length;
        std::vector<std::pair<uint32_t, int>> stars;   // bytes written before seen, star column
    } cases[] = {
        {100, {{40, 40}, {80, 68}}},
        {68 * 68, {{80, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        freshCase();
        // Line ends only: nothing for the loader but the length.
        std::string payload(c.length, '\n');
        startWith(flashModeModem(), "V3.20", payload);
        LineWatch watch(*simLineUart(1));
        upgradeWatched(watch);
        EXPECT_EQ(watch.payloadWrites, c.length);
        // Each star lands in its own cell and nowhere else.
        std::string expected(68, ' ');
        for (size_t k = 0; k < c.stars.size(); ++k) {
            ASSERT_LT(k + 1, watch.bars.size());
            EXPECT_EQ(watch.bars[k + 1].first, c.stars[k].first);
            expected[size_t(c.stars[k].second - 1)] = '*';
            EXPECT_EQ(watch.bars[k + 1].second, expected);
        }
        EXPECT_THAT(logText(), HasSubstr(dosText("*** Download completed!\n")));
    }
}

TEST_F(DownloadTest, AnswerLinesThatEndTheStream) {
    struct Case {
        const char* name;
        const char* fault;          // on the modem, or nullptr
        std::string loaderAnswer;   // to a '?' at the head of the payload
        bool aborted;
    } cases[] = {
        {"Wrong Hex from the loader", "wrong-hex=2000", "", true},
        {"Ready for Flash download", nullptr, "HalvoFax R34c\r\nReady for Flash download\r\n", true},
        {"Wrong Hex and more", nullptr, "Wrong Hexadecimal\r\n", true},
        {"Ready for, alone", nullptr, "Ready for\r\n", true},
        {"lower-case h", nullptr, "Wrong hex\r\n", false},
        {"Ready for after a blank", nullptr, " Ready for Flash download\r\n", false},
        {"Ready alone", nullptr, "Ready\r\n", false},
        {"an empty line", nullptr, "\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        ModemProfile p = flashModeModem();
        std::string payload = makeFirmwarePayload("V3.20", 1024, 0x0301);
        if (c.fault) {
            std::string error;
            ASSERT_TRUE(applyModemFault(p, c.fault, error)) << error;
        } else {
            p.questionAnswers = {"HalvoFax R34c\r\nReady for Flash download\r\n", c.loaderAnswer};
            payload = "?" + payload;
        }
        startWith(p, "V3.20", payload);
        LineWatch watch(*simLineUart(1));
        size_t heardBefore = modem().commandsHeard().size();
        upgradeWatched(watch);

        const std::string log = logText();
        EXPECT_THAT(log, HasSubstr(dosText(c.aborted ? "*** Download aborted!\n" : "*** Download completed!\n")));
        EXPECT_TRUE(noticeShown(c.aborted ? "Modem failed to upgrade" : "Modem upgraded successfully"));
        if (c.aborted) {
            // Within one piece of the line's first byte, and nothing more
            // said to the modem after the 3-second pause.
            ASSERT_GE(watch.abortLineAt, 0);
            EXPECT_LE(long(watch.payloadWrites) - watch.abortLineAt, 40);
            EXPECT_LT(watch.payloadWrites, payload.size());
            EXPECT_EQ(heardAfter(modem(), heardBefore), std::vector<std::string>{});
            EXPECT_EQ(clock.pauses, std::vector<unsigned>{3});
            EXPECT_EQ(serialPort.baudRate, 9600u);
        } else {
            EXPECT_EQ(watch.payloadWrites, payload.size());
            // Every answer line is logged, empty ones too.
            std::string shown = c.loaderAnswer.substr(0, c.loaderAnswer.size() - 2);
            EXPECT_THAT(log, HasSubstr(dosText("R>" + shown + "\r\n*** Download completed!")));
        }
    }
}

// A program file that ends inside the payload: nothing reaches the modem,
// not even the first piece, and the log says why.
TEST_F(DownloadTest, AFileShorterThanItsHeaderSendsNothing) {
    ModemProfile p = flashModeModem();
    const std::string payload = makeFirmwarePayload("V3.20", 1024, 0x0301);
    startLine(layoutWith(1, p));
    setClockSource(&clock);
    const std::string path = dir + "/short.bin";
    {
        std::string stored = payload;
        uint8_t key = scrambleStart;
        scrambleBytes(reinterpret_cast<uint8_t*>(stored.data()), stored.size(), key);
        std::ofstream(path, std::ios::binary) << stored;
    }
    currentBlockHeader = BlockHeader{blockMagic, uint32_t(payload.size() + 1000), 0x0301, "V3.20"};
    FILE* file = fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    portChoice = 1;
    openPort(1);
    setBaudRate(9600);
    setXonXoff(1);
    options.downloadSpeed = 9600;
    consolePushKeys("\r");
    downloadFirmware(file, 1);
    fclose(file);
    closePort();

    EXPECT_TRUE(modem().receivedPayload().empty());
    EXPECT_EQ(modem().questionMarks(), 0u);
    const std::string log = logText();
    EXPECT_THAT(log,
                HasSubstr(dosText("*** Payload not read, nothing sent: the program file ends inside the payload\n")));
    EXPECT_THAT(log, Not(HasSubstr("*** Downloading")));
    EXPECT_TRUE(noticeShown("Can't upgrade modem"));
    EXPECT_FALSE(loadedPayload.loaded);
}

// The program file rewritten in place during the stream (a cp over it, here
// a shorter file of other firmware): the modem still gets the payload that
// was stored when the upgrade was offered, whole, and is judged by it.
TEST_F(DownloadTest, AFileRewrittenDuringTheStreamChangesNothingSent) {
    const std::string payload = makeFirmwarePayload("V3.20", 60000, 0x1301);
    startWith(commandModeModem(), "V3.20", payload);
    const std::string stored = readFileText(programPath);
    const std::string other = makeFirmwarePayload("V9.99", 30000, 0x1301);
    BarHook hook(20, [&] {
        std::string copy = stored.substr(0, 1024) + encodeBlock(0x1301, "V9.99", other);
        std::ofstream(programPath, std::ios::binary | std::ios::trunc) << copy;
    });
    upgradeCom1();

    EXPECT_FALSE(hook.atColumn) << "the bar never reached the column";
    EXPECT_EQ(received(modem()), payload);
    EXPECT_EQ(modem().firmwareVersion(), "V3.20");
    EXPECT_THAT(logText(), HasSubstr(dosText("*** Download completed!\n")));
    EXPECT_TRUE(noticeShown("Modem upgraded successfully"));
}

// XON/XOFF holds the stream while the loader erases; nothing is lost at any
// of the speeds, even when the first erase stalls for seconds.
TEST_F(DownloadTest, FlowControlLosesNoByte) {
    struct Case {
        uint32_t speed;
        const char* fault;
    } cases[] = {{9600, "xoff-hold=3000000"}, {57600, nullptr}, {115200, nullptr}, {115200, "xoff-hold=3000000"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speed);
        freshCase();
        ModemProfile p = commandModeModem();
        if (c.fault) {
            std::string error;
            ASSERT_TRUE(applyModemFault(p, c.fault, error));
        }
        options.downloadSpeed = c.speed;
        const std::string payload = makeFirmwarePayload("V3.20", 8192, 0x1301);
        startWith(p, "V3.20", payload);
        upgradeCom1();
        EXPECT_TRUE(noticeShown("Modem upgraded successfully"));
        EXPECT_EQ(received(modem()), payload);
        EXPECT_EQ(modem().bytesLost(), 0u);
        EXPECT_GT(modem().xoffsSent(), 0u);
        EXPECT_EQ(simLineUart(1)->overruns(), 0u);
    }
}

// A hold past the bound of the send (here the first erase stalls for 20 s)
// ends the stream as aborted: nothing more goes out blind, and the modem
// is not asked anything after it.
TEST_F(DownloadTest, AHoldThatRunsOutEndsTheStream) {
    ModemProfile p = commandModeModem();
    p.firstEraseExtraMicros = 20'000'000;
    const std::string payload = makeFirmwarePayload("V3.20", 16384, 0x1301);
    startWith(p, "V3.20", payload);
    LineWatch watch(*simLineUart(1));
    upgradeWatched(watch);
    EXPECT_TRUE(noticeShown("Modem failed to upgrade"));
    EXPECT_THAT(logText(), HasSubstr(dosText("*** Transmit held too long\n*** Download aborted!\n")));
    // Held after the loader's first XOFF, with a piece at most behind it.
    EXPECT_LT(watch.payloadWrites, 200u);
    EXPECT_EQ(modem().bytesLost(), 0u);
    ASSERT_FALSE(modem().commandsHeard().empty());
    EXPECT_EQ(modem().commandsHeard().back().rfind("AT*F:", 0), 0u);
}

TEST_F(DownloadTest, UpgradeJudgedByTheVersionPrefix) {
    struct Case {
        const char* sent;
        const char* reported;
        bool success;
    } cases[] = {
        {"V1.200", "V1.200", true},
        {"V1.200", "V1.2007", true},
        {"V1.200", "V1.20", false},
        {"V1.200", "v1.200", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sent) + " / " + c.reported);
        freshCase();
        ModemProfile p = commandModeModem();
        p.versionAfterDownload = c.reported;
        startWith(p, c.sent, makeFirmwarePayload(c.sent, 256, 0x1301));
        size_t heardBefore = 0;
        modem().onLoadEnd = [&](const SimModem& m) { heardBefore = m.commandsHeard().size(); };
        upgradeCom1();
        EXPECT_TRUE(noticeShown(c.success ? "Modem upgraded successfully" : "Modem failed to upgrade"));
        std::vector<std::string> after = heardAfter(modem(), heardBefore);
        std::vector<std::string> expected = {"AT&F", "ATI3"};
        if (c.success)
            expected.insert(expected.end(), {"ATI98", "AT*NC49Z", "AT&F2&W0&W1"});
        EXPECT_EQ(after, expected);
        EXPECT_EQ(clock.pauses, (c.success ? std::vector<unsigned>{3, 4} : std::vector<unsigned>{3}));
        EXPECT_EQ(serialPort.baudRate, c.success ? 38400u : 9600u);
        EXPECT_EQ(modem().profilesStored(), c.success);
    }
}

TEST_F(DownloadTest, RestoresTheCountryCode) {
    struct Case {
        ModelCode code;
        int16_t country;
        const char* command;
        int16_t after;
    } cases[] = {{0x1301, 49, "AT*NC49Z", 49}, {0x1301, 0, "AT *NC22 Z", 22}, {0x0301, 49, "AT *NC22 Z", 22}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        freshCase();
        ModemProfile p = modemProfileFor(c.code);
        p.countryCode = c.country;
        startWith(p, "V3.20", makeFirmwarePayload("V3.20", 256, c.code));
        upgradeCom1();
        EXPECT_TRUE(noticeShown("Modem upgraded successfully"));
        const std::vector<std::string>& heard = modem().commandsHeard();
        ASSERT_GE(heard.size(), 2u);
        EXPECT_EQ(heard[heard.size() - 2], c.command);
        EXPECT_EQ(heard.back(), "AT&F2&W0&W1");
        EXPECT_EQ(modem().countryCode(), c.after);
        EXPECT_EQ(modem().rate(), 38400u);   // heard at 38400
    }
}

TEST_F(DownloadTest, ModemThatDoesNotComeBack) {
    ModemProfile p = commandModeModem();
    p.noRestartAfterDownload = true;
    startWith(p, "V3.20", makeFirmwarePayload("V3.20", 256, 0x1301));
    upgradeCom1();
    EXPECT_TRUE(noticeShown("Modem failed to upgrade"));
    EXPECT_THAT(logText(), HasSubstr(dosText("*** Download completed!\n")));
    EXPECT_EQ(clock.pauses, std::vector<unsigned>{3});
    EXPECT_FALSE(modem().profilesStored());
}

}   // namespace

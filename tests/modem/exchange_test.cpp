// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// The command exchange against the simulated modem through the simulated 16550.
#include <gmock/gmock.h>

#include "fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::Not;

using Lines = std::vector<std::string>;

class ExchangeTest : public ModemLineTest {};

TEST_F(ExchangeTest, FinalsCapturesAndEchoes) {
    struct Case {
        const char* name;
        std::string answer;   // what the modem sends after its echo of "ATX"
        int result;
        const char* first;
        const char* second;
    } cases[] = {
        {"OK alone", "\r\nOK\r\n", 1, "", ""},
        {"two lines", "\r\nINFO1\r\nINFO2\r\n\r\nOK\r\n", 1, "INFO1", "INFO2"},
        {"third dropped", "\r\nINFO1\r\nINFO2\r\nINFO3\r\nOK\r\n", 1, "INFO1", "INFO2"},
        {"one line", "\r\nINFO1\r\n\r\nOK\r\n", 1, "INFO1", ""},
        {"silence", "", 0, "", ""},
        {"line then ERROR", "\r\nINFO1\r\n\r\nERROR\r\n", 0, "INFO1", ""},
        {"lower-case ok", "\r\nok\r\n", 0, "ok", ""},
        {"OK and a blank", "\r\nOK \r\n\r\nOK\r\n", 1, "OK ", ""},
        {"ERROR and a number", "\r\nERROR 3\r\nOK\r\n", 1, "ERROR 3", ""},
        {"NUL ends a line", std::string("\r\nV1\0junk\r\nOK\r\n", 14), 1, "V1", "junk"},
        {"0xFF is a byte", "\r\n\xFFOK\r\n\r\nOK\r\n", 1, "\xFFOK", ""},
        {"cut by silence", "\r\nINF", 0, "INF", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModemProfile p = modemProfileFor(0x0300);
        p.answers["ATX"] = c.answer;
        start(p);
        char first[249] = "stale", second[249] = "stale";
        EXPECT_EQ(modemCommand("ATX", first, second), c.result);
        EXPECT_STREQ(first, c.first);
        EXPECT_STREQ(second, c.second);
    }
}

TEST_F(ExchangeTest, EchoIsSkippedWholeOrWithoutOneOrTwoCharacters) {
    for (EchoMode echo : {EchoMode::full, EchoMode::dropFirst, EchoMode::dropTwo, EchoMode::off}) {
        SCOPED_TRACE(int(echo));
        ModemProfile p = modemProfileFor(0x0100);
        p.echo = echo;
        start(p);
        char first[249], second[249];
        EXPECT_EQ(modemCommand("AT&F", first, second), 1);
        EXPECT_STREQ(first, "");
        EXPECT_STREQ(second, "");
    }
}

TEST_F(ExchangeTest, WithoutFirstBufferTheFirstLineGoesToTheSecond) {
    ModemProfile p = modemProfileFor(0x0300);
    p.answers["ATX"] = "\r\nINFO1\r\nINFO2\r\n\r\nOK\r\n";
    start(p);
    char second[249];
    EXPECT_EQ(modemCommand("ATX", nullptr, second), 1);
    EXPECT_STREQ(second, "INFO1");
    EXPECT_EQ(modemCommand("ATX", nullptr, nullptr), 1);
}

TEST_F(ExchangeTest, EchoOfACommandEndingInCrLfCountsAsAnAnswer) {
    start(0x0300);
    char first[249];
    EXPECT_EQ(modemCommand("AT_D5A3C\r\n", first, nullptr), 1);
    EXPECT_STREQ(first, "AT_D5A3C");
    EXPECT_EQ(modem->seed(), 0x5A3C);
}

TEST_F(ExchangeTest, LogsTheCommandAfterTheQuietWaitAndEveryLine) {
    ModemProfile p = modemProfileFor(0x0300);
    p.answers["ATX"] = "\r\nINFO1\r\n\r\nERROR\r\nAFTER\r\n";
    start(p);
    EXPECT_EQ(modemCommand("ATX", nullptr, nullptr), 0);
    // The DOS text log turns "\r\n" into CR CR LF; CRs are dropped here.
    EXPECT_EQ(logLines(), (Lines{"T>ATX", "R>ATX", "R>INFO1", "R>", "R>ERROR"}));
    // What came after the final stays for the next reader.
    char line[249];
    EXPECT_EQ(readLine(line, 248), 1);
    EXPECT_STREQ(line, "AFTER");
}

TEST_F(ExchangeTest, SilenceWritesOnlyTheCommand) {
    ModemProfile p = modemProfileFor(0x0300);
    p.silent = true;
    start(p);
    uint64_t before = vclockNow();
    EXPECT_EQ(modemCommand("AT&F", nullptr, nullptr), 0);
    EXPECT_EQ(logLines(), Lines{"T>AT&F"});
    // A quiet wait and one line-reader time-out, each of some 131072 polls.
    EXPECT_GT(vclockNow() - before, 2 * 131072u);
}

// A peer that never falls quiet: the exchange ends within its bound, and
// an answer that comes between the talk is still taken.
TEST_F(ExchangeTest, APeerThatKeepsTalkingEndsTheExchange) {
    struct Case {
        const char* name;
        uint64_t talkMicros;
        bool answers;
        int result;
    } cases[] = {
        {"never quiet, no answer", 1, false, 0},
        {"a line every 100 ms, no answer", 100000, false, 0},
        {"a line every 100 ms, then OK", 100000, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModemProfile p = modemProfileFor(0x0300);
        p.talkMicros = c.talkMicros;
        p.deafCommands = c.answers ? 0 : 1000;
        start(p);
        uint64_t before = vclockNow();
        EXPECT_EQ(modemCommand("AT&F", nullptr, nullptr), c.result);
        // The bound of one exchange, some 8.4 s of polls on this line.
        EXPECT_LT(vclockNow() - before, 10'000'000u);
        const Matcher<std::string> givenUp = HasSubstr("*** Answer without end");
        EXPECT_THAT(readFileText(logPath), c.answers ? Not(givenUp) : givenUp);
        EXPECT_LE(logLines().size(), size_t(exchangeLineLimit) + 2);
    }
}

TEST_F(ExchangeTest, LongLinesComeInPiecesOf248) {
    ModemProfile p = modemProfileFor(0x0300);
    p.answers["ATX"] = "\r\n" + std::string(300, 'x') + "\r\nOK\r\n";
    start(p);
    char first[249], second[249];
    EXPECT_EQ(modemCommand("ATX", first, second), 1);
    EXPECT_EQ(std::string(first), std::string(248, 'x'));
    EXPECT_EQ(std::string(second), std::string(52, 'x'));
}

}   // namespace

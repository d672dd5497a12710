// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// The pure pieces of the handshake and the bar: answer parsing, the clock
// seed, the flash command's text and where the stars go.
#include <gtest/gtest.h>

#include <string>

#include "download/download.h"
#include "download/handshake.h"
#include "sim/simmodem.h"

namespace {

TEST(ParseChallenge, ReadsHexLikeTheModemWritesIt) {
    struct Case {
        const char* line;
        uint16_t value;
    } cases[] = {
        {"1A2B", 0x1A2B},   {"  1a2b", 0x1A2B},  {"0x0010", 0x10}, {"0X10", 0x10},
        {"10  ", 0x10},     {"12G4", 0x12},      {"", 0},          {"OK", 0},
        {"xyz", 0},         {"0x", 0},           {"+20", 0x20},    {"-1", 0xFFFF},
        {"123456", 0x3456}, {"\t ffff", 0xFFFF}, {"0xg", 0},       {"C3A5", challengeBound},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseChallenge(c.line), c.value) << '"' << c.line << '"';
}

TEST(ClockSeed, StaysWithinTheUsableChallenges) {
    struct Case {
        int64_t now;
        uint16_t seed;
    } cases[] = {
        {0, 0x0010},
        {5, 0x0015},
        {0x10000 + 5, 0x0015},   // only the low 16 bits count
        {16, 0x0010},
        {challengeBound - 1, challengeBound - 1},
        {challengeBound, challengeBound - 0x8000},
        {0xFFFF, 0xFFFF - 0x8000},
        {0x8005, 0x8005},   // below the bound: kept
    };
    for (const Case& c : cases)
        EXPECT_EQ(clockSeed(c.now), c.seed) << c.now;
    for (int64_t t = 0; t < 0x10000; ++t) {
        uint16_t seed = clockSeed(t);
        ASSERT_GE(seed, 16);
        ASSERT_LT(seed, challengeBound);
    }
}

std::string flashCommand(uint16_t challenge) {
    char text[24];
    formatFlashCommand(challenge, text, sizeof text);
    return text;
}

TEST(FlashCommand, CarriesQuotientAndRemainderAsEightDigits) {
    EXPECT_EQ(flashCommand(0), "AT*F\r\n");
    // Worked out by hand from the dividend 0xC3A57; small values keep
    // their leading zeros.
    EXPECT_EQ(flashCommand(16), "AT*F:C3A50007\r\n");
    EXPECT_EQ(flashCommand(0x1234), "AT*F:00AB119B\r\n");
    EXPECT_EQ(flashCommand(challengeBound - 1), "AT*F:00100017\r\n");
}

// The program and the modem's firmware each hold the handshake's values;
// neither may change them alone.
TEST(FlashCommand, ProgramAndModemAgreeOnTheHandshake) {
    EXPECT_EQ(handshakeDividend, modemHandshakeDividend);
    EXPECT_EQ(handshakeSeed, modemProgramSeed);
    EXPECT_EQ(challengeBound, modemChallengeLimit);
}

TEST(ProgressBar, OneStarPerSixtyEighth) {
    // 100000 bytes: 1470 bytes a column; the first star after 1480 bytes.
    EXPECT_EQ(barColumnFor(1440, 100000), 0);
    EXPECT_EQ(barColumnFor(1480, 100000), 1);
    EXPECT_EQ(barColumnFor(99944, 100000), 67);
    EXPECT_EQ(barColumnFor(99984, 100000), 68);
    EXPECT_EQ(barColumnFor(100000, 100000), 68);
    EXPECT_EQ(barColumnFor(4623, 68 * 68), 67);   // from 68 * 68 bytes on, the bar ends at 68 exactly
    EXPECT_EQ(barColumnFor(68 * 68, 68 * 68), 68);
    // Between 68 and 68 * 68 bytes the remainder would reach past the bar.
    EXPECT_EQ(barColumnFor(100, 100), 68);
    EXPECT_EQ(barColumnFor(68, 100), 68);
    EXPECT_EQ(barColumnFor(40, 100), 40);
    // Below 68 bytes there is no whole byte per column: the bar is spread.
    EXPECT_EQ(barColumnFor(0, 50), 0);
    EXPECT_EQ(barColumnFor(40, 50), 54);
    EXPECT_EQ(barColumnFor(50, 50), 68);
    EXPECT_EQ(barColumnFor(1, 1), 68);
    EXPECT_EQ(barColumnFor(0, 0), 0);
    // Far past the original limit of 68 * 32768 bytes.
    EXPECT_EQ(barColumnFor(68u * 40000u, 68u * 40000u), 68);
    EXPECT_EQ(barColumnFor(40000u, 68u * 40000u), 1);
}

}   // namespace

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>

#include "console/consolebackend.h"
#include "platform/signals.h"
#include "tests/lib/screen_fixture.h"

using ConsoleTest = ScreenTest;

// The mark shows which area is in force: after the refused call, area position (3,2) must still
// map to screen column 10+3-1 = 12 and row 5+2-1 = 6. A reset of the area or of the cursor would
// put the X elsewhere.
TEST_F(ConsoleTest, InvalidRectangleKeepsAreaAndCursor) {
    struct Rect {
        int left, top, right, bottom;
    };
    // The first four cases go one step past an edge of the 80 by 25 screen. The next two have left
    // greater than right (6 and 5) and top greater than bottom (9 and 8), and the last starts at
    // negative coordinates.
    const Rect invalid[] = {{0, 1, 10, 10}, {1, 0, 10, 10}, {1, 1, 81, 25}, {1, 1, 80, 26},
                            {6, 5, 5, 8},   {5, 9, 9, 8},   {-3, -3, 2, 2}};
    for (const Rect& r : invalid) {
        consoleSetMode(modeColour);
        consoleWindow(10, 5, 20, 8);
        consoleGotoXY(3, 2);
        consoleWindow(r.left, r.top, r.right, r.bottom);
        consolePutChar('X');
        EXPECT_EQ(consoleCharAt(12, 6), 'X') << r.left << "," << r.top << "," << r.right << "," << r.bottom;
        consoleClear();
        EXPECT_EQ(consoleCharAt(12, 6), ' ');
        EXPECT_EQ(consoleCharAt(9, 5), ' ');
        // Blank cells look alike inside and outside the area, so the second clear uses a new
        // attribute. Two opposite corners must take 0x1F while the next column and the next row
        // keep 0x07.
        consoleSetAttribute(0x1F);
        consoleClear();
        EXPECT_EQ(consoleAttributeAt(10, 5), 0x1F);
        EXPECT_EQ(consoleAttributeAt(20, 8), 0x1F);
        EXPECT_EQ(consoleAttributeAt(21, 8), 0x07) << "clear went outside the area";
        EXPECT_EQ(consoleAttributeAt(20, 9), 0x07) << "clear went outside the area";
    }
}

// Ignored means that the cursor stays at (2,2) and is not moved to the nearest valid cell.
TEST_F(ConsoleTest, PositionOutsideAreaIsIgnored) {
    consoleWindow(10, 5, 20, 8);   // 11 by 4
    consoleGotoXY(2, 2);
    for (auto [x, y] : {std::pair{12, 1}, {0, 1}, {1, 0}, {1, 5}, {-1, 2}})
        consoleGotoXY(x, y);
    consolePutChar('a');
    // Area position (2,2) is screen column 10+2-1 = 11 and row 5+2-1 = 6.
    EXPECT_EQ(consoleCharAt(11, 6), 'a');
    // The last column and row are still valid, so the limits are inclusive.
    consoleGotoXY(11, 4);
    consolePutChar('b');
    EXPECT_EQ(consoleCharAt(20, 8), 'b');
}

TEST_F(ConsoleTest, WritingPastLastColumnWrapsOnSameRowWithoutScrolling) {
    // With line advance off, text that passes the last column goes on at column 1 of its own row.
    consoleSetLineAdvance(false);
    consoleWindow(10, 5, 14, 6);
    consolePutString("12345");
    // From column 4 of a five-column area, a and b fill columns 4 and 5, then c and d land in
    // columns 1 and 2. Column 3 stays blank and the cursor stops there.
    consoleGotoXY(4, 2);
    consolePutString("abcd");
    // The row text counts from 0, so offset 9 is screen column 10, the left edge of the area.
    EXPECT_EQ(consoleRowText(5).substr(9, 5), "12345") << "the area scrolled";
    EXPECT_EQ(consoleRowText(6).substr(9, 5), "cd ab");
    EXPECT_EQ(consoleRowText(7).substr(9, 5), "     ");
    EXPECT_EQ(consoleWhereX(), 3);
    EXPECT_EQ(consoleWhereY(), 2);
}

// Bits 0-3 hold the foreground, 4-6 the background and bit 7 blink. The two setters differ:
// setting the foreground clears blink, setting the background keeps it. For 0x9E with background
// 6, 0x8E stays and 0x60 is added, giving 0xEE.
TEST_F(ConsoleTest, ForegroundAndBackgroundKeepTheOtherBits) {
    struct Case {
        uint8_t before;
        bool foreground;
        uint8_t colour;
        uint8_t after;
    };
    const Case cases[] = {
        {0x9E, true, 0x04, 0x14},    // blink cleared, background kept
        {0x9E, true, 0x8F, 0x1F},    // only bits 0-3 of the colour
        {0x9E, false, 0x06, 0xEE},   // blink and foreground kept
        {0x07, false, 0x0B, 0x37},   // only bits 4-6
    };
    for (const Case& c : cases) {
        consoleSetAttribute(c.before);
        if (c.foreground)
            consoleSetForeground(c.colour);
        else
            consoleSetBackground(c.colour);
        EXPECT_EQ(consoleGetAttribute(), c.after) << std::hex << int(c.before) << " " << int(c.colour);
    }
}

TEST_F(ConsoleTest, CellsCopyOutAndBackIncludingScreenEdge) {
    consoleWindow(78, 24, 80, 25);
    consoleSetAttribute(0x4E);
    consolePutString("abc");
    consoleGotoXY(1, 2);
    consolePutString("def");
    // Four columns by two rows, with a character byte and an attribute byte for each cell.
    uint8_t cells[4 * 2 * 2];
    consoleGetCells(78, 24, 81, 25, cells);   // one column past the screen
    // A column past the screen reads as two zero bytes but keeps its place, so the second row
    // starts at byte 8.
    const uint8_t expectedRow[] = {'a', 0x4E, 'b', 0x4E, 'c', 0x4E, 0, 0, 'd', 0x4E};
    EXPECT_EQ(0, memcmp(cells, expectedRow, sizeof expectedRow));
    // Wiping the whole screen first proves that the text and attributes checked below come from
    // the copy back.
    consoleSetAttribute(0x07);
    consoleWindow(1, 1, 80, 25);
    consoleClear();
    consolePutCells(78, 24, 81, 25, cells);
    EXPECT_EQ(consoleRowText(24).substr(77), "abc");
    EXPECT_EQ(consoleRowText(25).substr(77), "def");
    EXPECT_EQ(consoleAttributeAt(80, 25), 0x4E);
    EXPECT_EQ(consoleRowText(1), std::string(80, ' ')) << "the cell past the edge was written elsewhere";
}

TEST_F(ConsoleTest, DirectVideoBatchesUntilKeyReadBiosShowsEveryOperation) {
    consoleSetDirectVideo(true);
    int before = consolePresentCount();
    consolePutString("one");
    consoleGotoXY(5, 5);
    consolePutChar('x');
    EXPECT_EQ(consolePresentCount(), before);
    // Waiting for a key shows the batched changes, so the three operations above count as one
    // presentation.
    keys("a");
    EXPECT_EQ(consoleReadKey(), 'a');
    EXPECT_EQ(consolePresentCount(), before + 1);

    consoleSetDirectVideo(false);
    // The count is taken again because it must not include anything shown by the switch itself.
    // From here a whole string counts as one operation, not one per character.
    before = consolePresentCount();
    consolePutString("two");
    consolePutChar('y');
    EXPECT_EQ(consolePresentCount(), before + 2);
}

TEST_F(ConsoleTest, ServiceShowsAPendingChangeWhileTheProgramWaits) {
    consoleSetDirectVideo(true);
    int before = consolePresentCount();
    for (int i = 0; i < 100000; i++)
        consoleService();
    EXPECT_EQ(consolePresentCount(), before) << "nothing had changed";

    consolePutString("progress");
    // Polls as a serial wait would, until the change is shown or a deadline
    // far beyond the batching delay passes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The deadline makes a missing presentation fail the test instead of hanging it.
    while (consolePresentCount() == before && std::chrono::steady_clock::now() < deadline)
        consoleService();
    EXPECT_EQ(consolePresentCount(), before + 1);
    for (int i = 0; i < 100000; i++)
        consoleService();
    EXPECT_EQ(consolePresentCount(), before + 1) << "shown again without a change";
}

TEST_F(ConsoleTest, NothingShownOutsideTheSession) {
    // Direct video is off so that a missing presentation cannot be mere batching.
    consoleSetDirectVideo(false);
    consoleSetMode(modeUserTerminal);
    int before = consolePresentCount();
    consoleClear();
    consolePutString("after");
    EXPECT_EQ(consolePresentCount(), before);
    EXPECT_EQ(consoleGetMode(), modeUserTerminal);
}

// The PC's sixteen colours on 256 colours: each the nearest of the
// terminal's fixed colours (the 6x6x6 cube and the grey ramp, 16 to 255).
TEST(TerminalColours, EachPcColourIsTheNearestOfThe256) {
    struct Rgb {
        int r, g, b;
    };
    const Rgb pc[16] = {{0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
                        {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
                        {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
                        {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF}};
    // Valid from index 16 up. The cube index is 36 times red plus 6 times green plus blue: 130
    // gives 114, so levels 3, 1 and 0, which is (175, 95, 0).
    auto paletteRgb = [](int index) {
        if (index >= 232) {
            int grey = 8 + 10 * (index - 232);
            return Rgb{grey, grey, grey};
        }
        const int level[6] = {0, 95, 135, 175, 215, 255};
        int cube = index - 16;
        return Rgb{level[cube / 36], level[cube / 6 % 6], level[cube % 6]};
    };
    // The squared distance is enough, since it is only compared.
    auto distance = [](Rgb a, Rgb b) {
        return (a.r - b.r) * (a.r - b.r) + (a.g - b.g) * (a.g - b.g) + (a.b - b.b) * (a.b - b.b);
    };
    for (int colour = 0; colour < 16; colour++) {
        // On a tie the lower index stays, because the comparison is strict.
        int nearest = 16;
        for (int index = 17; index < 256; index++)
            if (distance(paletteRgb(index), pc[colour]) < distance(paletteRgb(nearest), pc[colour]))
                nearest = index;
        EXPECT_EQ(terminalColour256(colour), nearest) << "PC colour " << colour;
    }
    EXPECT_EQ(terminalColour256(6), 130) << "brown";
}

namespace {
void firstHook() { std::fputs("first;", stderr); }
void secondHook() { std::fputs("second;", stderr); }
// Uses write because stdio calls are not async-signal-safe and this runs inside a signal handler.
void crashHook() {
    ssize_t n = write(STDERR_FILENO, "restored;", 9);
    (void)n;
}
}   // namespace

// Hooks run in reverse order of adding, and a repeated hook keeps its first place. The final $
// rejects a second run of the first hook at the end. Setting the flag directly stands for a signal
// that arrived before the wait for a key.
TEST_F(ConsoleTest, PendingSignalEndsKeyReadThroughExitHooks) {
    EXPECT_EXIT(
        {
            addExitHook(firstHook);
            addExitHook(secondHook);
            addExitHook(firstHook);   // once only
            pendingSignal = SIGTERM;
            consoleReadKey();
        },
        testing::ExitedWithCode(128 + SIGTERM), "second;first;$");
}

// The process must still die by the signal itself, not with an exit code, so that its parent sees
// the real cause.
TEST(Signals, CrashSignalRunsCrashHookAndKeepsDefaultAction) {
    EXPECT_EXIT(
        {
            installSignalHandlers();
            addCrashHook(crashHook);
            raise(SIGSEGV);
        },
        testing::KilledBySignal(SIGSEGV), "restored;");
}

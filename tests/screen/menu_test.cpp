// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include <cstring>

#include "frontend/screentexts.h"
#include "screen/menu.h"
#include "tests/lib/screen_fixture.h"

using MenuTest = ScreenTest;

namespace {

// A row holds its text, the result Enter gives on it and the index of its hot letter; a null text
// ends the list. Index 3 in the COM rows picks the digit, so '1' to '4' reach them. The longest
// text has 19 characters, which makes the box 19 + 4 = 23 wide and 7 + 2 = 9 high.
const MenuItem sevenRows[] = {
    {"Help on Torvane", 999, 0},
    {"COM1 - io addr $3F8", 1, 3},
    {"COM2 - io addr $2F8", 2, 3},
    {"COM3 - io addr $3E8", 3, 3},
    {"COM4 - io addr $2E8", 4, 3},
    {"Other COM port", 0, 0},
    {"Quit", -1, 0},
    {nullptr, 0, 0},
};

// Two rows share the hot letter A, "cherry" has a lower-case one and the last row has none (-1),
// so HotLetters can try each kind of lookup on one menu.
const MenuItem fruit[] = {
    {"Apple", 1, 0}, {"Avocado", 2, 0}, {"Banana", 3, 0}, {"cherry", 4, 0}, {"no hot letter", 5, -1}, {nullptr, 0, 0},
};

// Which row (from 1) of a menu at (left, top) is highlighted, 0 for none.
int highlightedRow(const Shot& shot, int left, int top, int rows) {
    // Samples the first text column of each row. A second highlighted row turns the result into
    // -1, and it stays -1 from then on, so a highlight left behind on an old row cannot pass for a
    // correct one.
    int found = 0;
    for (int i = 1; i <= rows; i++)
        if (shot.attributeAt(left + 2, top + i) == 0x70)
            found = found ? -1 : i;
    return found;
}

}   // namespace

TEST_F(MenuTest, PlacementAndLayoutOfCentredMenu) {
    // A shot is taken for each key code the program reads, so a lone Esc gives exactly one,
    // showing the menu as it first opened.
    keys("\x1b");
    EXPECT_EQ(runMenu(-1, -1, sevenRows), -1);
    ASSERT_EQ(shots.size(), 1u);
    const Shot& s = shots[0];
    // 23 by 9 at column 28, row 8.
    EXPECT_EQ(s.charAt(28, 8), 0xC9);
    // The right edge is 28 + 23 - 1 = 50 and the bottom edge 8 + 9 - 1 = 16.
    EXPECT_EQ(s.charAt(50, 8), 0xBB);
    EXPECT_EQ(s.charAt(28, 16), 0xC8);
    EXPECT_EQ(s.charAt(50, 16), 0xBC);
    EXPECT_EQ(s.attributeAt(28, 8), 0x04);
    // The 21 inner columns are a blank margin, the 15 characters of the text, 4 blanks up to the
    // longest row and the other margin.
    EXPECT_EQ(s.textAt(29, 9, 21), " Help on Torvane     ");
    EXPECT_EQ(s.textAt(30, 15, 4), "Quit");
    // The highlight covers the 19 text columns only.
    for (int x = 30; x <= 48; x++)
        EXPECT_EQ(s.attributeAt(x, 9), 0x70) << x;
    EXPECT_EQ(s.attributeAt(29, 9), 0x07);
    EXPECT_EQ(s.attributeAt(49, 9), 0x07);
    EXPECT_EQ(s.attributeAt(30, 10), 0x07);
    EXPECT_FALSE(s.cursorShown);
    // From here on the live console is checked, not the shot: closing the menu must bring back the
    // plain attribute and the cursor it had hidden.
    EXPECT_EQ(consoleGetAttribute(), 0x07);
    int x, y;
    EXPECT_TRUE(consoleCursor(x, y));
}

// Three one-letter rows make a box of 5 by 5, so the top is (25 - 5) / 2 = 10. Enter without any
// move takes the first row.
TEST_F(MenuTest, ThreeRowMenuOpensAtRowTen) {
    const MenuItem three[] = {{"a", 1, 0}, {"b", 2, 0}, {"c", 3, 0}, {nullptr, 0, 0}};
    keys("\r");
    EXPECT_EQ(runMenu(-1, -1, three), 1);
    EXPECT_EQ(shots[0].charAt(37, 10), 0xC9);   // (80 - 5) / 2 drops the half
    EXPECT_EQ(shots[0].charAt(41, 14), 0xBC);
    EXPECT_EQ(shots[0].charAt(37, 9), ' ');
}

TEST_F(MenuTest, UpAndDownWrapAround) {
    // An arrow key is two codes and so gives two shots. shots[0] is the opening state, shots[1]
    // falls between the two codes and shots[2] comes after the move, when the Esc is read.
    keys(up + "\x1b");
    runMenu(-1, -1, sevenRows);
    EXPECT_EQ(highlightedRow(shots[0], 28, 8, 7), 1);
    EXPECT_EQ(highlightedRow(shots[1], 28, 8, 7), 0) << "unhighlighted while the key is acted on";
    EXPECT_EQ(highlightedRow(shots[2], 28, 8, 7), 7);

    shots.clear();
    // Row 1 goes up to 7, down to 1 and down to 2, whose result is 1. Each arrow takes two shots,
    // so shots[4] is the state after the first Down.
    keys(up + down + down + "\r");
    EXPECT_EQ(runMenu(-1, -1, sevenRows), 1);
    EXPECT_EQ(highlightedRow(shots[4], 28, 8, 7), 1);
}

TEST_F(MenuTest, HotLetters) {
    struct Case {
        std::string keys;
        int result;
    };
    const Case cases[] = {
        {"b\r", 3},
        {"B\r", 3},
        {"C\r", 4},                 // upper-case key, lower-case letter in the row
        {down + down + "a\r", 3},   // shared by two rows: nothing moves
        {down + "z\r", 2},          // no row has it
        {down + "n\r", 2},          // only a row without a hot letter has it
        {"\x09\r", 1},
        {extended(59) + "\r", 1},   // other extended keys do nothing
    };
    // Each run starts again on the first row, and Enter then reports where the hot letter left the
    // highlight. The shots pile up over the cases, which does no harm because only results are
    // compared.
    for (const Case& c : cases) {
        keys(c.keys);
        EXPECT_EQ(runMenu(5, 5, fruit), c.result) << c.keys;
    }
}

TEST_F(MenuTest, DigitHotLetterOnlyMovesTheHighlight) {
    // The digit is the hot letter of the fourth row, whose result happens to be 3. The second shot
    // exists only because the menu still waits for Enter after the jump.
    keys("3\r");
    EXPECT_EQ(runMenu(-1, -1, sevenRows), 3);
    ASSERT_EQ(shots.size(), 2u);
    EXPECT_EQ(highlightedRow(shots[1], 28, 8, 7), 4);
}

TEST_F(MenuTest, MenuClosesWithRestoreAndDefinedPosition) {
    keys("\r");
    EXPECT_EQ(runMenu(3, 4, fruit), 1);
    EXPECT_EQ(shots[0].charAt(3, 4), 0xC9);
    // The screen was blank before the menu opened, so a full restore leaves 80 blanks in every
    // row.
    for (int y = 1; y <= screenRows; y++)
        EXPECT_EQ(consoleRowText(y), std::string(80, ' '));
}

TEST_F(MenuTest, HighlightIsSetInMonoToo) {
    useMono();
    consoleSetAttribute(0x0F);
    keys("\x1b");
    runMenu(-1, -1, fruit);
    // Frame in the current attribute, highlight 0x70, plain rows 0x07.
    const Shot& s = shots[0];
    // The longest text has 13 characters and there are five rows, so the box is 17 by 7 and starts
    // at column 31, row 9.
    int left = (80 - (13 + 4)) / 2, top = (25 - 7) / 2;
    EXPECT_EQ(s.attributeAt(left, top), 0x0F);
    EXPECT_EQ(s.attributeAt(left + 2, top + 1), 0x70);
    EXPECT_EQ(s.attributeAt(left + 2, top + 2), 0x0F) << "rows are first written in the current attribute";
    // The menu leaves 0x07 behind even though it was entered with 0x0F; the caller's attribute is
    // not brought back.
    EXPECT_EQ(consoleGetAttribute(), 0x07);
}

TEST_F(MenuTest, NoticeAtRowSixteenReturnsMinusOneWhateverTheKeys) {
    for (const std::string& k : {std::string("\r"), std::string("\x1b"), up + down + "n\r"}) {
        shots.clear();
        keys(k);
        // The text has 22 characters, so the box is 26 wide from column 27 to 52. Only the -1
        // coordinate is centred; the row is taken as given. With a single row, Up and Down wrap
        // onto the same row, and both Enter and Esc yield -1.
        const MenuItem notice[] = {{"No UART or Modem found", -1, 0}, {nullptr, 0, 0}};
        EXPECT_EQ(runMenu(-1, 16, notice), -1);
        for (const Shot& s : shots) {
            EXPECT_EQ(s.charAt(27, 16), 0xC9);
            EXPECT_EQ(s.charAt(52, 18), 0xBC);
            EXPECT_EQ(s.textAt(29, 17, 22), "No UART or Modem found");
        }
        EXPECT_EQ(highlightedRow(shots.back(), 27, 16, 1), 1);
    }
    shots.clear();
    keys("\r");
    showNotice("Flash command failed");
    // 20 characters give a box 24 wide at column 28, with the text two columns further in and one
    // row below the top at 16.
    EXPECT_EQ(shots[0].textAt((80 - 24) / 2 + 2, 17, 20), "Flash command failed");
    EXPECT_EQ(consoleRowText(17), std::string(80, ' '));
}

namespace {

struct BoxCase {
    const char* name;
    std::string keys;     // before Enter
    std::string buffer;   // all 20 bytes
    int position;         // where the cursor stands at the Enter
};

// Pads with NULs to the full buffer size. Texts with a NUL inside must come in as a std::string
// with an explicit length, or they would be cut there.
std::string bytes(const std::string& text) {
    std::string all = text;
    all.resize(20, '\0');
    return all;
}

}   // namespace

TEST_F(MenuTest, InputBoxOverwriteRules) {
    // Typing can move the cursor to 19, Right only to 18. Right puts a blank into the cell it
    // arrives at if that holds NUL, not into the one it leaves: after "2F8" it goes from 3 to 4,
    // so byte 3 stays NUL and byte 4 becomes a blank.
    const BoxCase cases[] = {
        {"typing", "2F8", bytes("2F8"), 3},
        {"left then overwrite", "3F8" + left + left + "E", bytes("3E8"), 2},
        {"20th character ignored", std::string(20, '9'), bytes(std::string(19, '9')), 19},
        {"right stops at 18",
         [] {
             std::string k;
             for (int i = 0; i < 25; i++)
                 k += right;
             return k;
         }(),
         bytes(std::string(1, '\0') + std::string(18, ' ')), 18},
        {"backspace at start", "\b\b", bytes(""), 0},
        {"backspace blanks", "abc\b", bytes("ab "), 2},
        {"right after typing", "2F8" + right, bytes(std::string("2F8\0 ", 5)), 4},
        {"left, left, left, right x3", "2F8" + left + left + left + right + right + right, bytes("2F8 "), 3},
        {"left at start", left + "7", bytes("7"), 1},
        {"other extended key", "1" + extended(72) + "2", bytes("12"), 2},
    };
    for (const BoxCase& c : cases) {
        shots.clear();
        char buffer[20];
        // The filler shows up in the comparison of all 20 bytes if the box leaves any of them
        // unset.
        std::memset(buffer, 'q', sizeof buffer);
        keys(c.keys + "\r");
        EXPECT_EQ(inputBox("Enter the IO address for the UART in hex", buffer, 20), 1) << c.name;
        EXPECT_EQ(std::string(buffer, 20), c.buffer) << c.name;
        // Enter is the last key, so the last shot shows the box just before it closes.
        const Shot& last = shots.back();
        EXPECT_EQ(last.column, 20 + c.position) << c.name;
        EXPECT_EQ(last.row, 12) << c.name;
        EXPECT_TRUE(last.cursorShown) << c.name;
        // The screen shows what the buffer holds, NUL as blank.
        for (int p = 0; p < 19; p++) {
            char shown = char(last.charAt(20 + p, 12));
            char held = c.buffer[size_t(p)] ? c.buffer[size_t(p)] : ' ';
            EXPECT_EQ(shown, held) << c.name << " position " << p;
        }
    }
}

TEST_F(MenuTest, InputBoxWindowAndEsc) {
    char buffer[20];
    keys("12\x1b");
    EXPECT_EQ(inputBox("Enter the IO address for the UART in hex", buffer, 20), -1);
    // Esc is told apart by the result alone: what was typed before it stays in the buffer.
    EXPECT_STREQ(buffer, "12");
    const Shot& s = shots[0];
    // The prompt has 40 characters and the box is 44 wide, columns 18 to 61. The prompt starts
    // right beside the frame at 19, the input one column further in at 20.
    EXPECT_EQ(s.charAt(18, 10), 0xC9);
    EXPECT_EQ(s.charAt(61, 13), 0xBC);
    EXPECT_EQ(s.attributeAt(18, 10), 0x04);
    EXPECT_EQ(s.textAt(19, 11, 40), "Enter the IO address for the UART in hex");
    EXPECT_EQ(s.column, 20);
    for (int y = 1; y <= screenRows; y++)
        EXPECT_EQ(consoleRowText(y), std::string(80, ' '));
}

TEST_F(MenuTest, HelpScreen) {
    keys("x");
    showHelp(helpLines);
    ASSERT_EQ(shots.size(), 1u);
    const Shot& s = shots[0];
    EXPECT_EQ(s.charAt(1, 8), 0xC9);
    EXPECT_EQ(s.charAt(80, 24), 0xBC);
    EXPECT_EQ(s.charAt(1, 25), ' ');
    EXPECT_EQ(s.attributeAt(1, 8), 0x61);
    // The frame takes rows 8 and 24, which leaves rows 9 to 23 for exactly 15 lines; a further
    // line would run into the bottom edge.
    for (int i = 0; i < 15; i++)
        EXPECT_EQ(s.textAt(2, 9 + i, std::strlen(helpLines[i])), helpLines[i]) << "line " << i + 1;
    EXPECT_EQ(helpLines[15], nullptr);
    EXPECT_EQ(s.attributeAt(2, 9), 0x67);
    EXPECT_EQ(s.attributeAt(79, 23), 0x67) << "the inside is cleared to brown";
    EXPECT_FALSE(s.cursorShown);
    int x, y;
    EXPECT_TRUE(consoleCursor(x, y));
    EXPECT_EQ(consoleGetAttribute(), 0x07);
    for (int row = 1; row <= screenRows; row++)
        EXPECT_EQ(consoleRowText(row), std::string(80, ' '));
}

TEST_F(MenuTest, HelpScreenLeavesSecondCodeOfExtendedKey) {
    // Help closes on the first code it reads. An arrow key sends two, so the second, 80, is still
    // there for the next read.
    keys(down);
    showHelp(helpLines);
    EXPECT_EQ(consoleReadKey(), 80);
}

TEST_F(MenuTest, HelpScreenInMonoSetsNoColour) {
    useMono();
    keys("x");
    showHelp(helpLines);
    EXPECT_EQ(shots[0].attributeAt(1, 8), 0x07);
    EXPECT_EQ(shots[0].attributeAt(2, 9), 0x07);
}

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include <cstring>

#include "tests/lib/screen_fixture.h"

using WindowTest = ScreenTest;

namespace {

// Fills the screen with distinct characters and attributes.
void fillPattern() {
    // The window is set to the full screen first, so that the coordinates below are screen
    // coordinates and no cell is left out.
    consoleWindow(1, 1, screenColumns, screenRows);
    for (int y = 1; y <= screenRows; y++)
        for (int x = 1; x <= screenColumns; x++) {
            // The attribute wraps at 256: column 80, row 25 gives 585, stored as 73. The
            // characters stay printable, from '!' to 'z'.
            consoleSetAttribute(uint8_t(x * 7 + y));
            consoleGotoXY(x, y);
            consolePutChar(uint8_t('!' + (x + y) % 90));
        }
    consoleSetAttribute(0x07);
}

// Compares characters and attributes only; the cursor position and visibility may differ.
bool sameScreen(const Shot& a, const Shot& b) {
    for (int y = 1; y <= screenRows; y++)
        if (a.text[y] != b.text[y] || a.attributes[y] != b.attributes[y])
            return false;
    return true;
}

}   // namespace

TEST_F(WindowTest, FramesOfBothStylesWithAttributes) {
    struct Style {
        int style;
        uint8_t h, v, tl, tr, bl, br;
    };
    // Styles 1 and 2 draw the same double frame; style 0 is the single one.
    const Style styles[] = {{0, 0xC4, 0xB3, 0xDA, 0xBF, 0xC0, 0xD9},
                            {1, 0xCD, 0xBA, 0xC9, 0xBB, 0xC8, 0xBC},
                            {2, 0xCD, 0xBA, 0xC9, 0xBB, 0xC8, 0xBC}};
    for (const Style& s : styles) {
        // Set again on each pass, because openWindow leaves the attribute at 0x07. With cyan as
        // background the current attribute is 0x37, which is what the inside is cleared with.
        consoleSetBackground(colourCyan);
        int handle = openWindow(10, 5, 6, 4, s.style, 0x4E);
        ASSERT_EQ(handle, 0);
        const std::string top = {char(s.tl), char(s.h), char(s.h), char(s.h), char(s.h), char(s.tr)};
        const std::string bottom = {char(s.bl), char(s.h), char(s.h), char(s.h), char(s.h), char(s.br)};
        EXPECT_EQ(consoleRowText(5).substr(9, 6), top) << "style " << s.style;
        EXPECT_EQ(consoleRowText(8).substr(9, 6), bottom);
        for (int y : {6, 7}) {
            EXPECT_EQ(consoleCharAt(10, y), s.v);
            EXPECT_EQ(consoleCharAt(15, y), s.v);
            EXPECT_EQ(consoleAttributeAt(15, y), 0x4E);
            EXPECT_EQ(consoleCharAt(11, y), ' ');
            EXPECT_EQ(consoleAttributeAt(11, y), 0x37) << "inside cleared with the caller's attribute";
        }
        EXPECT_EQ(consoleAttributeAt(10, 5), 0x4E);
        EXPECT_EQ(consoleAttributeAt(15, 8), 0x4E);
        EXPECT_EQ(consoleGetAttribute(), 0x07);
        // Output now goes to the inner area.
        consolePutString("abcdx");
        // The inside is four cells wide, so the fifth character wraps to the first cell of the
        // same row and overwrites the "a".
        EXPECT_EQ(consoleRowText(6).substr(10, 4), "xbcd");
        closeWindow(handle, 1);
    }
}

TEST_F(WindowTest, NarrowAndFlatWindows) {
    // Two columns leave no room for an inside: the frame's sides touch, and the column to the
    // right must stay blank.
    int narrow = openWindow(10, 5, 2, 3, 1, 0x04);
    EXPECT_EQ(consoleRowText(5).substr(9, 3), "\xC9\xBB ");
    EXPECT_EQ(consoleRowText(6).substr(9, 3), "\xBA\xBA ");
    EXPECT_EQ(consoleRowText(7).substr(9, 3), "\xC8\xBC ");
    // With a height of 2, the top and bottom rows are adjacent and there are no side pieces.
    int flat = openWindow(30, 10, 5, 2, 0, 0x04);
    EXPECT_EQ(consoleRowText(10).substr(29, 6), "\xDA\xC4\xC4\xC4\xBF ");
    EXPECT_EQ(consoleRowText(11).substr(29, 6), "\xC0\xC4\xC4\xC4\xD9 ");
    EXPECT_EQ(consoleRowText(12).substr(29, 6), "      ");
    closeWindow(flat, 1);
    closeWindow(narrow, 1);
}

TEST_F(WindowTest, LowestFreeSlotIsTakenAndFullTableChangesNothing) {
    EXPECT_EQ(openWindow(1, 1, 10, 5, 0, 0x04), 0);
    EXPECT_EQ(openWindow(2, 2, 10, 5, 0, 0x04), 1);
    EXPECT_EQ(openWindow(3, 3, 10, 5, 0, 0x04), 2);
    closeWindow(1, 1);
    // A width of 0 marks a free slot in the table.
    EXPECT_EQ(windowTable[1].width, 0);
    EXPECT_EQ(openWindow(4, 4, 10, 5, 0, 0x04), 1);
    // Slots 0 to 2 are taken again at this point, so this loop fills the rest of the table in
    // order.
    for (int expected = 3; expected < windowSlots; expected++)
        EXPECT_EQ(openWindow(int16_t(expected), int16_t(expected), 10, 5, 0, 0x04), expected);
    Shot before = takeShot();
    // With no slot free, openWindow returns -1 before it has drawn anything.
    EXPECT_EQ(openWindow(40, 10, 10, 5, 1, 0x61), -1);
    EXPECT_TRUE(sameScreen(before, takeShot()));
}

TEST_F(WindowTest, ClosingFreeOrUnknownSlotIsHarmless) {
    int handle = openWindow(5, 5, 10, 5, 1, 0x04);
    closeWindow(handle, 1);
    Shot before = takeShot();
    closeWindow(handle, 1);
    closeWindow(3, 1);
    // -1 is what openWindow returns when the table is full, so a failed handle can be passed on
    // without effect. windowSlots is the first index past the table.
    closeWindow(-1, 1);
    closeWindow(windowSlots, 1);
    drawFrame(windowSlots, 1, 0x04);
    windowPrint(-1, "x");
    windowPrintCentred(windowSlots, 1, "x");
    EXPECT_TRUE(sameScreen(before, takeShot()));
}

TEST_F(WindowTest, RestoreOneGivesBackExactlyTheCellsUnderneath) {
    fillPattern();
    Shot before = takeShot();
    int lower = openWindow(5, 3, 30, 10, 1, 0x31);
    windowPrint(lower, "lower %d", 1);
    // The two windows overlap in columns 20 to 34, rows 8 to 12. The upper one saves cells of the
    // lower one there, so it must be closed first; the other order would put parts of the lower
    // window back on the screen.
    int upper = openWindow(20, 8, 40, 12, 0, 0x61);
    windowPrintCentred(upper, 2, "upper");
    closeWindow(upper, 1);
    closeWindow(lower, 1);
    EXPECT_TRUE(sameScreen(before, takeShot()));
    EXPECT_EQ(windowTable[lower].savedCells, nullptr);
}

TEST_F(WindowTest, OtherRestoreFlagsLeaveTheWindowOnScreen) {
    // Only flag 1 puts the saved cells back. With the other values the slot is still freed and
    // savedCells is null afterwards.
    for (int flag : {0, 2}) {
        fillPattern();
        int handle = openWindow(5, 3, 30, 10, 1, 0x31);
        Shot open = takeShot();
        closeWindow(handle, flag);
        EXPECT_TRUE(sameScreen(open, takeShot())) << "flag " << flag;
        EXPECT_EQ(windowTable[handle].width, 0);
        EXPECT_EQ(windowTable[handle].savedCells, nullptr);
    }
}

TEST_F(WindowTest, CloseKeepsAreaSoClearEmptiesTheClosedInside) {
    int lower = openWindow(1, 1, 40, 10, 1, 0x31);
    windowPrint(lower, "kept");
    int upper = openWindow(3, 3, 10, 4, 1, 0x04);
    // The cells come back, but the output area does not return to the lower window. A caller that
    // goes on writing has to choose its area anew.
    closeWindow(upper, 1);
    consolePutChar('z');   // still the inner area of the closed window
    EXPECT_EQ(consoleCharAt(4, 4), 'z');
    // Clears only the inside of the closed window, columns 4 to 11 and rows 4 to 5, so the text of
    // the lower window in row 2 survives.
    consoleClear();
    EXPECT_EQ(consoleCharAt(4, 4), ' ');
    EXPECT_EQ(consoleCharAt(3, 3), ' ') << "the frame cell of the closed window came back";
    EXPECT_EQ(consoleRowText(2).substr(1, 4), "kept");
    closeWindow(lower, 1);
}

TEST_F(WindowTest, MonoFrameTakesCurrentAttribute) {
    useMono();
    consoleSetAttribute(0x0F);
    // In mono the 0x4E passed here is not used: frame and inside take the current 0x0F, which also
    // stays set afterwards.
    int handle = openWindow(10, 5, 8, 4, 1, 0x4E);
    EXPECT_EQ(consoleAttributeAt(10, 5), 0x0F);
    EXPECT_EQ(consoleAttributeAt(17, 8), 0x0F);
    EXPECT_EQ(consoleAttributeAt(12, 6), 0x0F);
    EXPECT_EQ(consoleGetAttribute(), 0x0F);
    closeWindow(handle, 1);
}

TEST_F(WindowTest, CentredColumnRule) {
    struct Case {
        int length;
        int innerColumn;
    };
    // The column is (78 - length) / 2, rounded down and at least 1. Length 27 gives 51 / 2 = 25,
    // while 77 and 78 give 0 and are raised to 1.
    const Case cases[] = {{28, 25}, {27, 25}, {76, 1}, {77, 1}, {78, 1}, {0, 39}};
    for (const Case& c : cases) {
        int handle = openWindow(1, 1, 80, 6, 1, 0x31);
        std::string text(size_t(c.length), 'T');
        windowPrintCentred(handle, 3, "%s", text.c_str());
        std::string row = consoleRowText(4);   // inner row 3
        size_t first = row.find('T');
        // An empty text has no T to find, so only the cursor is checked: inner column 39 is screen
        // column 40.
        if (c.length > 0) {
            EXPECT_EQ(int(first), c.innerColumn) << "length " << c.length;   // screen column = inner + 1
        }
        int x, y;
        consoleCursor(x, y);
        int end = c.innerColumn + c.length;   // the cell after the text, wrapping on the row
        // The 1 added turns an inner column into a screen column. Length 78 ends at inner 79,
        // which wraps to 1, so the cursor stands at screen column 2.
        EXPECT_EQ(x, 1 + (end > 78 ? end - 78 : end));
        EXPECT_EQ(y, 4);
        closeWindow(handle, 1);
    }
}

TEST_F(WindowTest, FormattedTextStopsAt79Characters) {
    int handle = openWindow(1, 1, 80, 6, 1, 0x31);
    // With the "!" the text has 101 characters, so the cut drops the "!" as well as 21 of the
    // letters.
    std::string text(100, 'L');
    windowPrint(handle, "%s!", text.c_str());
    // 78 cells fill the row, the 79th wraps to its first cell; nothing more.
    EXPECT_EQ(consoleRowText(2), "\xBA" + std::string(78, 'L') + "\xBA");
    int x, y;
    consoleCursor(x, y);
    // The 79th character went into the first inner cell, screen column 2, so the cursor stands at
    // 3. Any further character would have moved it on.
    EXPECT_EQ(x, 3);
    closeWindow(handle, 1);
}

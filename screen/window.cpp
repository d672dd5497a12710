// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "screen/window.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "console/console.h"

// Keeps up to ten framed text windows in a table and remembers the screen cells that each one
// covers. A handle is an index into the table, and a width of 0 marks a free slot. openWindow
// saves the cells, clears the area, draws the frame and selects the inside; closeWindow puts the
// cells back and frees the slot. The console has one current window, which drawFrame and
// selectInner switch, so the print functions select the inside again before they write.
// Overlapping windows have to be closed in reverse order of opening, because each restores what it
// found.
TextWindow windowTable[windowSlots];

namespace {

struct FrameCharacters {
    uint8_t horizontal, vertical, topLeft, topRight, bottomLeft, bottomRight;
};

constexpr FrameCharacters singleFrame{0xC4, 0xB3, 0xDA, 0xBF, 0xC0, 0xD9};
constexpr FrameCharacters doubleFrame{0xCD, 0xBA, 0xC9, 0xBB, 0xC8, 0xBC};

// Formatted window text is cut to the 79 characters of a screen line.
constexpr int maxTextLength = 79;

// Also turns away the -1 of a failed openWindow, so that drawing or closing with it does nothing.
// It does not tell whether the slot is open.
bool validHandle(int handle) { return handle >= 0 && handle < windowSlots; }

void frameRow(int row, int width, uint8_t first, uint8_t middle, uint8_t last) {
    consoleGotoXY(1, row);
    consolePutChar(first);
    for (int i = 0; i < width - 2; i++)
        consolePutChar(middle);
    consolePutChar(last);
}

}   // namespace

bool colourMode() { return consoleGetMode() == modeColour; }

void setColours(int foreground, int background) {
    if (!colourMode())
        return;
    // keepColour has to be caught before the cast, which would turn -1 into 255.
    if (foreground != keepColour)
        consoleSetForeground(uint8_t(foreground));
    if (background != keepColour)
        consoleSetBackground(uint8_t(background));
}

void clearWindows() {
    for (TextWindow& window : windowTable) {
        // Slots without saved cells hold null, which delete[] accepts. The screen itself is not
        // restored here.
        delete[] window.savedCells;
        window = TextWindow{};
    }
    consoleSetLineAdvance(false);
}

int openWindow(int16_t left, int16_t top, int16_t width, int16_t height, int frameStyle, uint8_t frameAttribute) {
    int handle = 0;
    while (handle < windowSlots && windowTable[handle].width != 0)
        handle++;
    if (handle == windowSlots)
        return -1;

    consoleSetCursor(cursorHidden);
    TextWindow& window = windowTable[handle];
    window.left = left;
    // Both edges belong to the window: left 33 and width 14 give right 46.
    window.right = int16_t(left + width - 1);
    window.top = top;
    window.bottom = int16_t(top + height - 1);
    window.width = width;
    window.height = height;
    window.savedCells = nullptr;
    // Each cell takes two bytes, so 14 by 5 needs 140. If memory runs out the pointer is null: the
    // window still opens, but closing it cannot restore the screen.
    if (width > 0 && height > 0)
        window.savedCells = new (std::nothrow) uint8_t[size_t(width) * size_t(height) * 2];
    // The cells must be read before consoleClear wipes them.
    if (window.savedCells)
        consoleGetCells(window.left, window.top, window.right, window.bottom, window.savedCells);

    consoleWindow(window.left, window.top, window.right, window.bottom);
    consoleClear();
    drawFrame(handle, frameStyle, frameAttribute);
    // drawFrame leaves the whole rectangle selected, so this has to come after it.
    selectInner(handle);
    consoleSetCursor(cursorNormal);
    return handle;
}

void closeWindow(int handle, int restore) {
    if (!validHandle(handle) || windowTable[handle].width == 0)
        return;
    TextWindow& window = windowTable[handle];
    if (restore == 1 && window.savedCells)
        consolePutCells(window.left, window.top, window.right, window.bottom, window.savedCells);
    delete[] window.savedCells;
    window.savedCells = nullptr;
    // Frees the slot, which makes a second close do nothing until the slot is used again. No other
    // window is selected, so direct console output to one needs selectInner first.
    window.width = 0;
}

void drawFrame(int handle, int frameStyle, uint8_t frameAttribute) {
    if (!validHandle(handle))
        return;
    const TextWindow& window = windowTable[handle];
    const FrameCharacters& frame = frameStyle == 0 ? singleFrame : doubleFrame;
    if (colourMode())
        consoleSetAttribute(frameAttribute);
    consoleWindow(window.left, window.top, window.right, window.bottom);
    frameRow(1, window.width, frame.topLeft, frame.horizontal, frame.topRight);
    for (int row = 2; row <= window.height - 1; row++) {
        consoleGotoXY(1, row);
        consolePutChar(frame.vertical);
        consoleGotoXY(window.width, row);
        consolePutChar(frame.vertical);
    }
    frameRow(window.height, window.width, frame.bottomLeft, frame.horizontal, frame.bottomRight);
    setColours(colourLightGrey, colourBlack);
}

void selectInner(int handle) {
    if (!validHandle(handle))
        return;
    const TextWindow& window = windowTable[handle];
    consoleWindow(window.left + 1, window.top + 1, window.right - 1, window.bottom - 1);
}

namespace {

// Both prints: the text formatted into the window's inner area, at the
// cursor or centred on a row.
__attribute__((format(printf, 3, 0))) void printInner(int handle, std::optional<int> centredRow, const char* format,
                                                      va_list args) {
    if (!validHandle(handle))
        return;
    selectInner(handle);
    char text[maxTextLength + 1];
    std::vsnprintf(text, sizeof text, format, args);
    if (centredRow) {
        int length = int(std::strlen(text));
        // The two frame columns do not count. Width 14 and a text of 5 leave room 7, so the text
        // starts at column 3; a text that fills the inside or is longer starts at column 1.
        int room = windowTable[handle].width - length - 2;
        int column = room >= 0 ? room / 2 : (room - 1) / 2;   // rounded down
        if (column < 1)
            column = 1;
        consoleGotoXY(column, *centredRow);
    }
    consolePutString(text);
}

}   // namespace

void windowPrint(int handle, const char* format, ...) {
    va_list args;
    va_start(args, format);
    printInner(handle, std::nullopt, format, args);
    va_end(args);
}

void windowPrintCentred(int handle, int row, const char* format, ...) {
    va_list args;
    va_start(args, format);
    printInner(handle, row, format, args);
    va_end(args);
}

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "screen/menu.h"

#include <algorithm>
#include <cstring>

#include "console/console.h"
#include "screen/window.h"

namespace {

// Runs the modal dialogues of the text screen: a choice list, a one-row notice, a text input line
// and a page of help. Each opens a framed window, works in coordinates counted inside the frame,
// and closes the window with restore 1 so that the covered cells come back. A notice is a one-row
// menu and shares its key loop. In both key loops an extended key takes two reads, the prefix and
// then the scan code.
int lowerCase(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// The one row whose hot letter is the key, or -1 for none or more than one.
int hotLetterRow(const MenuItem* items, int key) {
    int found = -1;
    for (int i = 0; items[i].text; i++) {
        int index = items[i].hotKey;
        // An index beyond the text counts as no hot letter, so nothing past the terminator is
        // read.
        if (index < 0 || size_t(index) >= std::strlen(items[i].text))
            continue;
        if (lowerCase(key) == lowerCase(uint8_t(items[i].text[index]))) {
            // With two rows hot on Q, the second match ends the search with -1, and runMenu leaves
            // the selection where it was.
            if (found >= 0)
                return -1;
            found = i;
        }
    }
    return found;
}

void writeRow(const MenuItem& item, int row, int width, uint8_t attribute) {
    consoleSetAttribute(attribute);
    consoleGotoXY(2, row);
    // Padding to the widest text makes the highlight bar equally long on each row.
    consolePrintf("%-*s", width, item.text);
}

}   // namespace

int runMenu(int16_t column, int16_t row, const MenuItem* items) {
    int count = 0;
    int width = 0;
    for (; items[count].text; count++)
        width = std::max(width, int(std::strlen(items[count].text)));
    if (count == 0)
        return -1;   // nothing to choose from: as if cancelled
    // The four extra columns are the two frame sides and a blank beside each. A widest text of 10
    // gives a window 14 wide at column (80 - 14) / 2 = 33.
    int left = column == -1 ? (80 - (width + 4)) / 2 : column;
    int top = row == -1 ? (25 - (count + 2)) / 2 : row;

    int handle = openWindow(int16_t(left), int16_t(top), int16_t(width + 4), int16_t(count + 2), 1, attrNoticeFrame);
    for (int i = 0; i < count; i++) {
        consoleGotoXY(2, i + 1);
        consolePutString(items[i].text);
    }

    int current = 0;
    bool cancelled = false;
    for (bool done = false; !done;) {
        writeRow(items[current], current + 1, width, attrHighlight);
        consoleSetCursor(cursorHidden);
        int key = consoleReadKey();
        // The row goes back to normal before the key can change `current`; afterwards its number
        // would be lost and two rows would stay highlighted.
        writeRow(items[current], current + 1, width, attrNormalText);
        switch (key) {
        case keyExtendedPrefix:
            key = consoleReadKey();
            if (key == scanUp)
                current--;
            else if (key == scanDown)
                current++;
            break;
        case keyEnter: done = true; break;
        case keyEsc: done = cancelled = true; break;
        default:
            // A hot letter only moves the bar; Enter is still needed to choose.
            if (int match = hotLetterRow(items, key); match >= 0)
                current = match;
            break;
        }
        // The bar wraps round: with three rows, down from row 2 gives 3 and then 0, up from row 0
        // gives -1 and then 2.
        if (current >= count)
            current = 0;
        if (current < 0)
            current = count - 1;
    }
    closeWindow(handle, 1);
    consoleSetCursor(cursorNormal);
    return cancelled ? -1 : items[current].result;
}

void showNotice(const char* text) {
    // An Enter typed during a long step must not close the notice unseen.
    consoleDiscardTypeAhead();
    const MenuItem notice[] = {{text, -1, 0}, {nullptr, 0, 0}};
    runMenu(-1, 16, notice);
}

int inputBox(const char* prompt, char* buffer, int16_t size) {
    int width = std::max(int(std::strlen(prompt)), int(size));
    int handle = openWindow(int16_t((80 - (width + 4)) / 2), 10, int16_t(width + 4), 4, 1, attrNoticeFrame);
    windowPrintCentred(handle, 1, "%s", prompt);
    consoleGotoXY(2, 2);
    consoleSetCursor(cursorNormal);
    // Typing stops at index size - 2, so the last zero byte stays as the terminator.
    std::memset(buffer, 0, size_t(size));

    int position = 0;
    int result = 0;
    while (result == 0) {
        int key = consoleReadKey();
        switch (key) {
        case keyEnter: result = 1; break;
        case keyEsc: result = -1; break;
        case keyExtendedPrefix:
            key = consoleReadKey();
            if (key == scanLeft && position > 0) {
                position--;
            } else if (key == scanRight && position < size - 2) {
                position++;
                if (buffer[position] == 0)
                    buffer[position] = ' ';
            }
            consoleGotoXY(position + 2, 2);
            break;
        case keyBackspace:
            if (position > 0) {
                position--;
                // The character becomes a blank and the text is not shortened: "AB" and a
                // backspace leave "A" and a blank.
                buffer[position] = ' ';
                consoleGotoXY(position + 2, 2);
                consolePutChar(' ');
                consoleGotoXY(position + 2, 2);
            }
            break;
        default:
            if (position < size - 1) {
                buffer[position] = char(key);
                consolePutChar(uint8_t(key));
                position++;
            }
            break;
        }
    }
    closeWindow(handle, 1);
    return result;
}

void showHelp(const char* const* lines) {
    int count = 0;
    while (lines[count])
        count++;
    setColours(keepColour, colourBrown);
    int handle = openWindow(1, 8, 80, int16_t(count + 2), 1, attrPanelFrame);
    // drawFrame ends with a black background, so brown must be set again for the text.
    setColours(keepColour, colourBrown);
    consoleSetCursor(cursorHidden);
    setColours(colourLightGrey, keepColour);
    for (int i = 0; i < count; i++) {
        consoleGotoXY(1, i + 1);
        consolePutString(lines[i]);
    }
    consoleReadKey();
    consoleSetCursor(cursorNormal);
    setColours(keepColour, colourBlack);
    closeWindow(handle, 1);
}

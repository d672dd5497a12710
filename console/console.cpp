// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// The console model: 80x25 cells, the current output area, attribute and
// cursor. Output goes into the cells; a backend shows them, batched (direct
// video) or after every operation (BIOS style).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/clock.h"
#include "console/console.h"
#include "console/consolebackend.h"
#include "platform/signals.h"

namespace {

struct Console {
    ConsoleCells cells;
    int left = 1, top = 1, right = screenColumns, bottom = screenRows;
    int column = 1, row = 1;   // cursor, screen coordinates
    uint8_t attribute = 0x07;
    bool lineAdvance = true;
    bool cursorShown = true;
    uint8_t mode = modeUserTerminal;
    bool directVideo = true;
    ConsoleBackend* backend = &terminalBackend();
    int pendingScan = -1;   // second code of an extended key
    bool dirty = false;
    uint64_t dirtySince = 0;   // monotonicNanos()
};

Console console;

// consoleService() shows a change once it has waited this long for more
// changes to batch with it. How often it looks is the port layer's
// business: it calls in only every few hundred register accesses.
constexpr uint64_t batchNanoseconds = 10'000'000;

bool sessionActive() { return console.mode != modeUserTerminal; }

void present() {
    console.dirty = false;
    console.backend->show(console.cells, console.column, console.row, console.cursorShown, console.mode == modeMono);
}

// Every visible change ends here.
void changed() {
    if (!sessionActive())
        return;
    if (!console.directVideo) {
        present();
        return;
    }
    if (!console.dirty) {
        console.dirty = true;
        console.dirtySince = monotonicNanos();
    }
}

void fill(int left, int top, int right, int bottom, uint8_t character, uint8_t attribute) {
    for (int y = top; y <= bottom; y++)
        for (int x = left; x <= right; x++)
            console.cells[y - 1][x - 1] = {character, attribute};
}

// Line advance on: the next row, the area scrolling up at its bottom.
void nextRow() {
    if (console.row < console.bottom) {
        console.row++;
        return;
    }
    if (!console.lineAdvance)
        return;
    for (int y = console.top; y < console.bottom; y++)
        for (int x = console.left; x <= console.right; x++)
            console.cells[y - 1][x - 1] = console.cells[y][x - 1];
    fill(console.left, console.bottom, console.right, console.bottom, ' ', console.attribute);
}

void putOne(uint8_t c) {
    if (c == '\r') {
        console.column = console.left;
        return;
    }
    if (c == '\n') {
        nextRow();
        return;
    }
    console.cells[console.row - 1][console.column - 1] = {c, console.attribute};
    if (++console.column > console.right) {
        console.column = console.left;
        if (console.lineAdvance)
            nextRow();
    }
}

void resetModel() {
    fill(1, 1, screenColumns, screenRows, ' ', 0x07);
    console.left = console.top = 1;
    console.right = screenColumns;
    console.bottom = screenRows;
    console.column = console.row = 1;
    console.attribute = 0x07;
    console.cursorShown = true;
    console.pendingScan = -1;
}

// Run on a termination signal: the terminal goes back before the process ends.
void leaveSession() { consoleSetMode(modeUserTerminal); }

bool onScreen(int column, int row) { return column >= 1 && column <= screenColumns && row >= 1 && row <= screenRows; }

}   // namespace

uint8_t consoleGetMode() { return console.mode; }

void consoleSetMode(uint8_t mode) {
    if (mode != modeColour && mode != modeMono) {
        if (sessionActive())
            console.backend->close();
        console.mode = modeUserTerminal;
        console.dirty = false;
        resetModel();
        return;
    }
    if (!sessionActive()) {
        if (!console.backend->open()) {
            std::fputs("Torvane: cannot take over the terminal\n", stderr);
            std::exit(1);
        }
        addExitHook(leaveSession);
    }
    console.mode = mode;
    clockSetScreenHooks(consoleFlush, consoleService);
    resetModel();
    changed();
}

void consoleSetDirectVideo(bool on) {
    consoleFlush();
    console.directVideo = on;
}

void consoleSetLineAdvance(bool on) { console.lineAdvance = on; }

void consoleWindow(int left, int top, int right, int bottom) {
    if (left > right || top > bottom || !onScreen(left, top) || !onScreen(right, bottom))
        return;
    console.left = left;
    console.top = top;
    console.right = right;
    console.bottom = bottom;
    console.column = left;
    console.row = top;
    changed();
}

void consoleClear() {
    fill(console.left, console.top, console.right, console.bottom, ' ', console.attribute);
    console.column = console.left;
    console.row = console.top;
    changed();
}

void consoleGotoXY(int column, int row) {
    int x = console.left + column - 1;
    int y = console.top + row - 1;
    if (column < 1 || row < 1 || x > console.right || y > console.bottom)
        return;
    console.column = x;
    console.row = y;
    changed();
}

int consoleWhereX() { return console.column - console.left + 1; }

int consoleWhereY() { return console.row - console.top + 1; }

void consolePutChar(uint8_t c) {
    putOne(c);
    changed();
}

void consolePutString(const char* text) {
    for (; *text; text++)
        putOne(uint8_t(*text));
    changed();
}

void consolePrintf(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    consolePutString(text);
}

uint8_t consoleGetAttribute() { return console.attribute; }

void consoleSetAttribute(uint8_t attribute) { console.attribute = attribute; }

void consoleSetForeground(uint8_t colour) { console.attribute = uint8_t((console.attribute & 0x70) | (colour & 0x0F)); }

void consoleSetBackground(uint8_t colour) {
    console.attribute = uint8_t((console.attribute & 0x8F) | ((colour & 0x07) << 4));
}

void consoleGetCells(int left, int top, int right, int bottom, uint8_t* cells) {
    for (int y = top; y <= bottom; y++)
        for (int x = left; x <= right; x++) {
            ConsoleCell cell{0, 0};
            if (onScreen(x, y))
                cell = console.cells[y - 1][x - 1];
            *cells++ = cell.character;
            *cells++ = cell.attribute;
        }
}

void consolePutCells(int left, int top, int right, int bottom, const uint8_t* cells) {
    for (int y = top; y <= bottom; y++)
        for (int x = left; x <= right; x++, cells += 2)
            if (onScreen(x, y))
                console.cells[y - 1][x - 1] = {cells[0], cells[1]};
    changed();
}

void consoleSetCursor(int shape) {
    console.cursorShown = shape != cursorHidden;
    changed();
}

int consoleReadKey() {
    if (console.pendingScan >= 0) {
        int scan = console.pendingScan;
        console.pendingScan = -1;
        return scan;
    }
    consoleFlush();
    for (;;) {
        checkPendingSignal();
        int key = console.backend->readKey();
        if (key == keyNone)
            continue;
        if (key >= keyExtended) {
            console.pendingScan = key & 0xFF;
            return 0;
        }
        return key & 0xFF;
    }
}

int consoleKeyTyped() {
    if (console.pendingScan >= 0)
        return consoleReadKey();
    consoleFlush();
    checkPendingSignal();
    if (!console.backend->keyWaiting())
        return -1;
    int key = console.backend->readKey();
    if (key == keyNone)
        return -1;
    if (key >= keyExtended) {
        console.pendingScan = key & 0xFF;
        return 0;
    }
    return key & 0xFF;
}

void consoleDiscardTypeAhead() {
    console.pendingScan = -1;
    if (sessionActive())
        console.backend->discardTypeAhead();
}

void consolePlainKeys(bool on) {
    if (sessionActive())
        console.backend->plainKeys(on);
}

void consoleService() {
    if (sessionActive())
        console.backend->service();
    if (console.dirty && monotonicNanos() - console.dirtySince >= batchNanoseconds)
        present();
}

void consoleFlush() {
    if (console.dirty && sessionActive())
        present();
}

void consoleUseHeadless() {
    if (sessionActive())
        console.backend->close();
    console = Console{};
    console.backend = &headlessBackend();
    headlessReset();
    resetModel();
}

bool consoleCursor(int& column, int& row) {
    column = console.column;
    row = console.row;
    return console.cursorShown;
}

uint8_t consoleCharAt(int column, int row) {
    return onScreen(column, row) ? console.cells[row - 1][column - 1].character : 0;
}

uint8_t consoleAttributeAt(int column, int row) {
    return onScreen(column, row) ? console.cells[row - 1][column - 1].attribute : 0;
}

std::string consoleRowText(int row) {
    std::string text;
    if (row < 1 || row > screenRows)
        return text;
    for (const ConsoleCell& cell : console.cells[row - 1])
        text += char(cell.character);
    return text;
}

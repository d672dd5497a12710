// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
// What the console model needs of a display: the full-screen session, a way
// to show the cells, and the keyboard. Internal to console/console*.cpp.
#include <cstdint>
#include "console/console.h"

struct ConsoleCell {
    uint8_t character;   // code page 437
    uint8_t attribute;   // PC text attribute
};

using ConsoleCells = ConsoleCell[screenRows][screenColumns];

// A key as a backend delivers it: a byte, or keyExtended + scan code.
inline constexpr int keyExtended = 0x100;
inline constexpr int keyNone = -1;

struct ConsoleBackend {
    virtual ~ConsoleBackend() = default;
    // Starts the full-screen session; false when the terminal cannot be taken.
    virtual bool open() = 0;
    // Gives the terminal back as it was before open().
    virtual void close() = 0;
    // Brings the display up to date with the cells; mono renders without colour.
    // The cells stay valid for the whole run (they are the model itself).
    virtual void show(const ConsoleCells& cells, int cursorColumn, int cursorRow, bool cursorShown, bool mono) = 0;
    // One key, or keyNone when none came within a short wait (so that the
    // caller can look at pending signals).
    virtual int readKey() = 0;
    // Whether readKey may have a key to give now (false: it would not).
    virtual bool keyWaiting() { return true; }
    // Catches up with the terminal between pictures (a resize, say); called
    // often, so cheap when nothing happened.
    virtual void service() {}
    // Drops the keys the terminal holds that were not read yet.
    virtual void discardTypeAhead() = 0;
    // The keys that give signals or flow control as plain keys (on), or back.
    virtual void plainKeys(bool on) = 0;
};

ConsoleBackend& terminalBackend();
// The 256-colour palette index that draws PC colour 0 to 15 on a terminal
// of 256 colours or more.
int terminalColour256(int pcColour);
ConsoleBackend& headlessBackend();
void headlessReset();

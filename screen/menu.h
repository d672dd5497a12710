// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstdint>

#include "console/console.h"

struct MenuItem {
    const char* text;   // null ends the menu
    int16_t result;
    int16_t hotKey;   // index into text, -1 none
};

int runMenu(int16_t column, int16_t row, const MenuItem* items);
int inputBox(const char* prompt, char* buffer, int16_t size);
// A window of text lines (up to a null) until a key is pressed.
void showHelp(const char* const* lines);

// A notice: one row, result -1, hot letter 0, centred across at row 16.
void showNotice(const char* text);

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstdint>

extern int16_t portChoice;   // 1..4 COM1..COM4, 0 other, 999 help, -1 quit
extern int titleWindow;

// What a port choice runs: portCheck, or a stand-in in tests.
extern void (*runPortCheck)();

// Draws the title window and runs the main menu; ends through leaveProgram.
[[noreturn]] void mainScreen();
[[noreturn]] void leaveProgram();
// One pass of the menu loop, for tests: returns the menu's result after
// acting on it. A quit writes the log's last line and closes the log, and is
// returned as -1 without leaving the program.
int mainMenuStep();
void drawTitleWindow();
// The log line that opens the check of the port in portChoice/otherAddress.
void logPortCheckStart();

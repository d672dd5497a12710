// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstdint>
#include <string>

// The PC text console as a cell model of 80x25 cells (CP437 character and
// attribute), shown through a backend. Coordinates are 1-based.
inline constexpr int screenColumns = 80;
inline constexpr int screenRows = 25;

// Text modes: the two the program sets, and the user's own terminal, which
// is what the console reports before the program has set a mode.
inline constexpr uint8_t modeColour = 3;
inline constexpr uint8_t modeMono = 7;
inline constexpr uint8_t modeUserTerminal = 0xFF;

// Refuses a terminal the program cannot run on (standard input or output not
// a terminal, a terminal type unknown or unable to position the cursor,
// smaller than 80x25): returns false and why and, where it helps, advice
// on a line of its own; true when it will do. Call before the screen is touched.
bool consoleCheckTerminal(std::string& why);

uint8_t consoleGetMode();
// Setting 3 or 7 enters the full-screen session (the whole screen the output
// area, attribute 0x07, the screen cleared); setting modeUserTerminal leaves
// it and gives the terminal back exactly as it was (so does any other mode).
void consoleSetMode(uint8_t mode);

void consoleSetDirectVideo(bool on);   // batched (on) or per-operation output
void consoleSetLineAdvance(bool on);

// Selects the current output area; an empty or off-screen rectangle is ignored.
void consoleWindow(int left, int top, int right, int bottom);
void consoleClear();
void consoleGotoXY(int column, int row);   // relative to the area; outside ignored
int consoleWhereX();
int consoleWhereY();
void consolePutChar(uint8_t c);
void consolePutString(const char* text);
// Output is cut at 255 characters.
void consolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

uint8_t consoleGetAttribute();
void consoleSetAttribute(uint8_t attribute);
void consoleSetForeground(uint8_t colour);   // bits 0-3, blink cleared
void consoleSetBackground(uint8_t colour);   // bits 4-6

// Copies a screen rectangle's cells (character, attribute) out and back.
// Cells off the screen read as 0 and are not written.
void consoleGetCells(int left, int top, int right, int bottom, uint8_t* cells);
void consolePutCells(int left, int top, int right, int bottom, const uint8_t* cells);

enum CursorShape { cursorHidden = 0, cursorNormal = 1 };
void consoleSetCursor(int shape);

// One key code without echo; an extended key gives keyExtendedPrefix, then
// its scan code. A pending signal ends the run from here (exitOnSignal).
int consoleReadKey();

// Key codes as consoleReadKey gives them, and the scan codes of the
// extended keys that follow keyExtendedPrefix.
enum : int { keyExtendedPrefix = 0, keyBackspace = 8, keyEnter = 13, keyEsc = 27 };
enum : int {
    scanCtrlAt = 3,
    scanBackTab = 15,
    scanF1 = 59,
    scanHome = 71,
    scanUp = 72,
    scanPageUp = 73,
    scanLeft = 75,
    scanCentre = 76,
    scanRight = 77,
    scanEnd = 79,
    scanDown = 80,
    scanPageDown = 81,
    scanInsert = 82,
    scanDelete = 83,
    scanF11 = 133,
    scanF12 = 134,
};
// A key typed meanwhile as consoleReadKey gives it, or -1 when none came
// within a short wait: for a wait that a key may end.
int consoleKeyTyped();
// Drops the keys typed ahead, so that none answers a question it was not
// typed for (a menu or notice opened after them).
void consoleDiscardTypeAhead();
// While plain (from the flash command to the end of the steps after the
// download), Ctrl-C, Ctrl-\, Ctrl-Z, Ctrl-S and Ctrl-Q are keys like any
// other instead of signals and flow control; off gives them back.
void consolePlainKeys(bool on);

// Brings the terminal up to date if a change is due (cheap; called from the
// serial poll loops through the port layer).
void consoleService();
// Brings the terminal up to date now (before a pause, for instance).
void consoleFlush();

// Test backend: keys from a queue, the screen as text and attributes.
// Running out of keys counts an underrun, says so on stderr and gives Esc.
void consoleUseHeadless();
void consolePushKeys(const std::string& keys);   // raw key codes, bytes
void consolePushKey(int code);
// Keys already typed when the program next looks: the first run of them at
// the head of the queue is what consoleDiscardTypeAhead() drops.
void consolePushTypeAhead(const std::string& keys);
bool consoleKeysLeft();
int consoleKeyUnderruns();
int consolePresentCount();   // times the display was brought up to date
// Called before each key is taken from the queue: the screen as the user
// would see it while the program waits for that key.
void consoleOnKeyRead(void (*hook)());
bool consoleCursor(int& column, int& row);   // screen position; returns shown
uint8_t consoleCharAt(int column, int row);
uint8_t consoleAttributeAt(int column, int row);
std::string consoleRowText(int row);   // CP437 bytes of one screen row

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstdint>

struct TextWindow {
    int16_t left;
    int16_t right;
    int16_t top;
    int16_t bottom;
    int16_t width;   // 0: slot free
    int16_t height;
    uint8_t* savedCells;   // width * height cells of character, attribute
};

inline constexpr int windowSlots = 10;
extern TextWindow windowTable[windowSlots];

// Colours.
enum : uint8_t { colourBlack = 0, colourBlue = 1, colourCyan = 3, colourRed = 4, colourBrown = 6, colourLightGrey = 7 };

// Attributes by role: background in the high nibble, foreground in the low.
inline constexpr uint8_t attrNormalText = 0x07;    // light grey on black; a menu row not chosen
inline constexpr uint8_t attrHighlight = 0x70;     // black on light grey: the chosen menu row
inline constexpr uint8_t attrNoticeFrame = 0x04;   // red on black: menus, notices, the input box
inline constexpr uint8_t attrPanelFrame = 0x61;    // blue on brown: port check, no-data, progress and help windows
inline constexpr uint8_t attrTitleFrame = 0x31;    // blue on cyan: the title window

// Colour mode: the console in the colour text mode that start-up set from
// the options (monochrome otherwise).
bool colourMode();
// Sets the foreground and background in colour mode and does nothing in
// monochrome, where windows take the attribute that is current;
// keepColour leaves one of them as it is.
inline constexpr int keepColour = -1;
void setColours(int foreground, int background);

void clearWindows();
int openWindow(int16_t left, int16_t top, int16_t width, int16_t height, int frameStyle, uint8_t frameAttribute);
void closeWindow(int handle, int restore);
void drawFrame(int handle, int frameStyle, uint8_t frameAttribute);
void selectInner(int handle);
void windowPrint(int handle, const char* format, ...) __attribute__((format(printf, 2, 3)));
void windowPrintCentred(int handle, int row, const char* format, ...) __attribute__((format(printf, 3, 4)));

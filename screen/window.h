#pragma once
#include <cstdint>

struct TextWindow {
    int16_t left;
    int16_t right;
    int16_t top;
    int16_t bottom;
    int16_t width;          // 0: slot free
    int16_t height;
    uint8_t* savedCells;    // width * height cells of character, attribute
};

inline constexpr int windowSlots = 10;
extern TextWindow windowTable[windowSlots];

// Colours.
enum : uint8_t { colourBlack = 0, colourBlue = 1, colourCyan = 3, colourRed = 4, colourBrown = 6, colourLightGrey = 7 };

bool colourMode();   // options.textMode == 3

void clearWindows();
int openWindow(int16_t left, int16_t top, int16_t width, int16_t height, int frameStyle, uint8_t frameAttribute);
void closeWindow(int handle, int restore);
void drawFrame(int handle, int frameStyle, uint8_t frameAttribute);
void selectInner(int handle);
void windowPrint(int handle, const char* format, ...) __attribute__((format(printf, 2, 3)));
void windowPrintCentred(int handle, int row, const char* format, ...) __attribute__((format(printf, 3, 4)));

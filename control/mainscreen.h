#pragma once
#include <cstdint>

extern int16_t portChoice;      // 1..4 COM1..COM4, 0 other, 999 help, -1 quit
extern uint16_t otherAddress;
extern int titleWindow;

// Draws the title window and runs the main menu; ends through leaveProgram.
[[noreturn]] void mainScreen();
[[noreturn]] void leaveProgram();
// One pass of the menu loop, for tests: returns the menu's result after
// acting on it (a quit is returned as -1 without leaving the program).
int mainMenuStep();
void drawTitleWindow();
// Reads the "Other COM port" text as a hexadecimal number, low 16 bits.
uint16_t parseHexAddress(const char* text);

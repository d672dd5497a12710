#pragma once
#include "screen/menu.h"

// The window of one port check (-1 when none is open).
extern int infoWindow;
extern const MenuItem upgradeMenu[];

// Telephone number of the support board, shown when no firmware is carried.
inline constexpr const char* supportBoardNumber = "+1-555-0142";

// What the check shows as the current version of a modem in flash mode.
inline constexpr const char* flashModeVersion = "Modem in FLASH mode, no version";

// Shown with the no-data window when the program file carries no block at all.
inline constexpr const char* noFirmwareHint = "No firmware at all in this program: add it with torvane-pack(1).";

void portCheck();
void reportNoFlashData();

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstdint>
#include <string>

#include "screen/menu.h"

// Every text that the interactive program shows on its screens, in the
// order they come: the title window, the main menu, the help screen, the
// window of one port check with its notices and lower windows, and the
// download's notices. The usage text (control/startup.cpp) begins with the
// banner and the copyright too. The batch tells the same events in words
// of its own (batch/child.cpp); the debug log's lines stand where they are
// written.

// The title window: the banner with the version, then the copyright; the
// inventory's two lines follow (store/blocks.cpp).
inline constexpr const char* bannerFormat = "Halvo FLASH Downloader %s";
inline constexpr const char* copyrightNotice = "Copyright (c) 1995-1997 Halvo Communications. All rights reserved.";

// The main menu, and the results it gives (portChoice): 1 to 4 COM1 to
// COM4, 0 the other port, 999 help, -1 quit.
inline constexpr int16_t helpChoice = 999;
inline constexpr int16_t otherPortChoice = 0;
inline constexpr int16_t quitChoice = -1;
inline constexpr MenuItem mainMenu[] = {
    {"Help on Torvane", helpChoice, 0},
    {"COM1 - io addr $3F8", 1, 3},
    {"COM2 - io addr $2F8", 2, 3},
    {"COM3 - io addr $3E8", 3, 3},
    {"COM4 - io addr $2E8", 4, 3},
    {"Other COM port", otherPortChoice, 0},
    {"Quit", quitChoice, 0},
    {nullptr, 0, 0},
};
inline constexpr const char* otherAddressPrompt = "Enter the IO address for the UART in hex";

// The help screen, one text per row.
inline constexpr const char* helpLines[] = {
    "       Torvane allows you to upgrade your HalvoFax to the current",
    "version of the modem firmware.  Torvane works with both external and PC",
    "internal HalvoFaxs.",
    " ",
    "       Simply tell Torvane which COM port your modem is on and it will check",
    "what version of firmware is in the modem and tell you what version it can",
    "upgrade the modem to.  Torvane does not need to know what IRQ the COM port",
    "is using.  \"Other COM port\" allows the entry of the I/O address of the UART.",
    "This allows Torvane to work with multiport serial cards which have 16450 or",
    "16550 UARTs",
    " ",
    "       Torvane can also upgrade modems that are stuck in \"Flash\" mode.",
    "In \"Flash\" mode the modem display on external modems is blank and the RD",
    "light is flashing.  The modem will print an identification message if sent",
    "a question mark at 9600 baud while in \"Flash\" mode.",
    nullptr,
};

// The port check's window: its three rows.
inline constexpr const char* modemTypeRow = "Modem type:      %s";
inline constexpr const char* currentVersionRow = "Current version: %s";
inline constexpr const char* upgradeVersionRow = "Upgrade version: %s";
// What it shows as the current version of a modem in flash mode.
inline constexpr const char* flashModeVersion = "Modem in FLASH mode, no version";
inline constexpr const char* notFlashCapableRow = "Modem does not support FLASH.";
inline constexpr const char* noFlashDataRow = "No FLASH data for this modem.";
inline constexpr const char* demoFirmwareRow = "Demo firmware %s: for the simulated line only.";

// The notices over it, and the upgrade menu.
inline constexpr const char* noUartNotice = "No UART or Modem found";
inline constexpr const char* cannotUpgradeNotice = "Can't upgrade modem";
inline constexpr MenuItem upgradeMenu[] = {
    {"Don't upgrade modem", -1, 0},
    {"Upgrade modem", 1, 0},
    {nullptr, 0, 0},
};

// The lower window's three rows: no firmware for the modem, with the
// telephone number of the support board; demo firmware on a real port.
inline constexpr const char* supportBoardNumber = "+1-555-0142";
inline constexpr const char* noFlashDataLines[] = {
    "This version of Torvane does not have flash data for this modem.",
    "You can call the Halvo BBS at %s to get the correct",
    "version of Torvane for your modem.",
};
// Shown with the no-data window when the program file carries no block at all.
inline constexpr const char* noFirmwareHint = "No firmware at all in this program: add it with torvane-pack(1).";
// The lower window's sentence, wrapped, around the reason: the program's
// blocks are damaged; the payload could not be read.
inline const std::string damagedBlocksReason[] = {
    "The firmware blocks of this copy of Torvane are damaged: ",
    ". Pack the firmware into the program again with torvane-pack.",
};
inline const std::string unreadablePayloadReason[] = {"Nothing was sent to the modem: ", "."};
inline constexpr const char* demoFirmwareLines[] = {
    "This copy of Torvane carries demo firmware, made for the simulated",
    "modems of \"torvane sim\". A real modem would be left without working",
    "firmware, so it is sent only to the simulated line.",
};

// The download's notices, and the lower window under a failed upgrade.
inline constexpr const char* flashCommandFailedNotice = "Flash command failed";
inline constexpr const char* upgradedNotice = "Modem upgraded successfully";
inline constexpr const char* notUpgradedNotice = "Modem failed to upgrade";
inline constexpr const char* recoveryLines[] = {
    "The modem may be left in flash mode, with only its boot loader.",
    "Switch the modem off and on, then check this port again: Torvane",
    "finds it in flash mode and reflashes it.",
};

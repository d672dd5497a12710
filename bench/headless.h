// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
// The interactive program set up in the bench's own process for one port
// check of COM1 on `device`: its start-up words, the screen headless in
// colour, and the keys it will read queued.
#include <string>

#include "console/console.h"
#include "control/mainscreen.h"
#include "control/startup.h"
#include "port/portmap.h"
#include "screen/window.h"

inline void setUpHeadlessCheck(const std::string& program, const std::string& device, const char* keys) {
    std::string comWord = "com1=" + device;
    const char* words[] = {program.c_str(), comWord.c_str()};
    parseCommandLine(2, words);
    portmapSetLines(lineOptions);
    consoleUseHeadless();
    consoleSetMode(modeColour);
    clearWindows();
    consolePushKeys(keys);
    portChoice = 1;
}

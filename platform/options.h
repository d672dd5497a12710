// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstdint>
#include <string>

// The options of the run, read from the command line at start-up; nearly
// every part of the program reads them.
struct ProgramOptions {
    std::string programPath;
    uint8_t textMode = 3;   // 3 colour, 7 monochrome
    bool directVideo = true;
    uint32_t downloadSpeed = 57600;
    uint32_t commandSpeed = 9600;
    bool overwrite = false;
    bool crossToR34 = false;
    bool crossToVfc = false;
    bool debug = false;
};

extern ProgramOptions options;

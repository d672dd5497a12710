// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstdint>
#include <string>

#include "frontend/screentexts.h"
#include "port/portmap.h"

// The program's version, as the banner, the usage text and the log show it
// (the texts: frontend/screentexts.h).
inline constexpr const char* programVersion = "v1.28";

// Words of our own beyond the keywords: which line serves the COM choices
// (comN=PATH, sim, direct), handed to the port map at start-up.
using LineOptions = PortLines;
extern LineOptions lineOptions;
// The text mode in force before the program set its own.
extern uint8_t savedMode;

enum ParseResult { parseRun, parseUsage, parseVersion, parseRefused };

// Fills `options` and `lineOptions` from argv; stops at the first help word,
// or at a word that meant a port but is not comN=PATH with a path or an
// rfc2217:// address (parseRefused, with `why` set).
ParseResult parseCommandLine(int argc, const char* const* argv, std::string* why = nullptr);
void printUsage();
// Start-up through the log header; returns the exit code when the run must
// end here, or -1 to go on to the screen. Nothing is opened or written
// before the words and the terminal have passed.
int startProgram(int argc, const char* const* argv);
// Whether the program can run on its terminal (false and why when not); the
// console's check, replaced by tests that run without a terminal.
extern bool (*startupTerminalCheck)(std::string& why);
// Opens the debug log at `path` and writes its header from `options`;
// 1 opened, 0 failed.
int openDebugLog(const char* path);

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstddef>
#include <cstdint>
#include "store/catalogue.h"

inline constexpr size_t modemTextSize = 80;   // modelName, currentVersion: 79 characters and the NUL

// What the identification learnt of the modem on the port; one record for
// the whole run. Answer lines longer than 79 characters are cut to 79 where
// they go into modelName or currentVersion.
struct ModemInfo {
    char modelName[modemTextSize];
    char currentVersion[modemTextSize];
    ModelCode modelCode;   // 0 none, 0xFFFF no known model
    int16_t countryCode;
    bool vfcReported;
    bool feature147or149;
    bool feature153;
    bool flashCapable;
};

extern ModemInfo modemInfo;

// An answer line in command mode and from the boot loader's "?": at most
// this many characters, in a buffer of modemLineSize.
inline constexpr uint16_t modemLineLimit = 248;
inline constexpr size_t modemLineSize = modemLineLimit + 1;

// Reads one line (readLine) and logs it as "R>"; the result is readLine's.
int readAnswerLine(char* line, uint16_t limit);

// Sends command + CR LF and reads the answer until "OK" (1), "ERROR" or
// silence (0). firstLine and secondLine may be null; each must hold
// modemLineSize bytes.
int modemCommand(const char* command, char* firstLine, char* secondLine);
// 1 when the last exchange passed its bounds (serial.h): the peer kept
// talking, and asking again would only take as long again.
int answerGivenUp();
// "AT&F" (up to ten times) and "ATI3": 1 when the modem answered in command mode.
int identifyModem();
void readModelAndFeatures();   // "ATI10"
void checkVfcReport();         // "ATI7"
int16_t readCountryCode();     // "ATI6"
// Up to twelve "?" to a boot loader: 1 when a catalogue model declared itself ready.
int identifyFlashMode();

// Copies into one of ModemInfo's texts; a longer line is cut to 79 characters.
void copyText(char (&to)[modemTextSize], const char* from);

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include <cstring>

#include "platform/debuglog.h"
#include "modem/modem.h"
#include "serial/serial.h"

int readAnswerLine(char* line, uint16_t limit) {
    int result = readLine(line, limit);
    if (result != -1)
        debugLog("R>%s\r\n", visibleText(line).c_str());
    return result;
}

namespace {

bool lastGivenUp = false;

// A peer that keeps talking ends the exchange as failed, once.
int answerWithoutEnd() {
    debugLog("*** Answer without end: exchange given up\n");
    lastGivenUp = true;
    return 0;
}

int exchange(const char* command, char* firstLine, char* secondLine) {
    if (firstLine)
        firstLine[0] = '\0';
    if (secondLine)
        secondLine[0] = '\0';
    sendText(command);
    sendByte(13);
    sendByte(10);
    // The echo and the whole answer collect in the ring first.
    waitQuiet();
    debugLog("T>%s\r\n", command);

    size_t length = std::strlen(command);
    bool firstFilled = false, secondFilled = false;
    char line[modemLineSize];
    for (int lines = 0;; ++lines) {
        if (lines >= exchangeLineLimit)
            return answerWithoutEnd();
        if (readAnswerLine(line, modemLineLimit) == -1)
            return exchangeSpent() ? answerWithoutEnd() : 0;
        // A modem on a live line announces each ring of a call: no answer
        // to anything asked (logged above as it came).
        if (line[0] == '\0' || std::strcmp(line, "RING") == 0)
            continue;
        // Whole-text compares: "OK " or "ERROR 3" are answer lines.
        if (std::strcmp(line, "OK") == 0)
            return 1;
        if (std::strcmp(line, "ERROR") == 0)
            return 0;
        // The echo, whole or without the one or two characters that a modem
        // loses while it finds the rate.
        if (std::strcmp(line, command) == 0 || (length >= 1 && std::strcmp(line, command + 1) == 0) ||
            (length >= 2 && std::strcmp(line, command + 2) == 0))
            continue;
        if (firstLine && !firstFilled) {
            std::strcpy(firstLine, line);
            firstFilled = true;
        } else if (secondLine && !secondFilled) {
            std::strcpy(secondLine, line);
            secondFilled = true;
        }
    }
}

}   // namespace

int modemCommand(const char* command, char* firstLine, char* secondLine) {
    lastGivenUp = false;
    limitExchange(exchangePollLimit);
    int result = exchange(command, firstLine, secondLine);
    limitExchange(0);
    return result;
}

int answerGivenUp() { return lastGivenUp ? 1 : 0; }

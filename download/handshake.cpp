// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "download/handshake.h"

#include <cstdio>

#include "download/download.h"
#include "modem/modem.h"
#include "platform/clock.h"
#include "serial/serial.h"

// An answer line reads by the same rule as a typed UART address: blanks,
// a sign, an optional 0x, hexadecimal digits; the low 16 bits count.
uint16_t parseChallenge(const char* line) { return parseHexAddress(line); }

uint16_t clockSeed(int64_t now) {
    uint16_t t = static_cast<uint16_t>(static_cast<uint64_t>(now) & 0xFFFF);
    if (t >= challengeBound)
        t = static_cast<uint16_t>(t - 0x8000);
    if (t < 16)
        t = static_cast<uint16_t>(t + 16);
    return t;
}

uint16_t queryChallenge() {
    char answer[modemLineSize];
    if (modemCommand("ATI98", answer, nullptr) != 1)
        return 0;
    uint16_t challenge = parseChallenge(answer);
    if (challenge >= 16 && challenge < challengeBound)
        return challenge;

    char seedCommand[16];
    snprintf(seedCommand, sizeof seedCommand, "AT_D%04X", static_cast<unsigned>(clockSeed(clockTime())));
    modemCommand(seedCommand, nullptr, nullptr);
    if (modemCommand("ATI98", answer, nullptr) != 1)
        return 0;
    return parseChallenge(answer);
}

void formatFlashCommand(uint16_t challenge, char* out, size_t size) {
    if (challenge == 0) {
        snprintf(out, size, "AT*F\r\n");
        return;
    }
    uint32_t quotient = handshakeDividend / challenge;
    uint32_t remainder = handshakeDividend % challenge;
    snprintf(out, size, "AT*F:%04X%04X\r\n", static_cast<unsigned>(quotient & 0xFFFF),
             static_cast<unsigned>(remainder & 0xFFFF));
}

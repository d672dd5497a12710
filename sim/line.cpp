// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "sim/line.h"

bool lineRatesMatch(uint32_t a, uint32_t b) {
    uint64_t hi = a > b ? a : b, lo = a > b ? b : a;
    return hi * 100 <= lo * 103;
}

bool isStandardRate(uint32_t baud) {
    static const uint32_t rates[] = {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    for (uint32_t r : rates)
        if (lineRatesMatch(r, baud))
            return true;
    return false;
}

uint64_t characterMicros(uint32_t baud) {
    if (baud == 0)
        baud = 9600;
    return (10000000ull + baud - 1) / baud;
}

namespace {

int parityBit(uint8_t data, const LineFrame& frame) {
    int ones = __builtin_popcount(data);
    switch (frame.parity) {
    case LineParity::odd: return (ones & 1) ^ 1;
    case LineParity::even: return ones & 1;
    case LineParity::mark: return 1;
    default: return 0;
    }
}

// Bit n of the sender's character on the wire: 0 the start bit, then the
// data bits, the parity bit, the stop bits, and the idle line after them.
int wireBit(uint8_t value, const LineFrame& frame, uint64_t n) {
    if (n == 0)
        return 0;
    uint8_t data = uint8_t(value & (0xFF >> (8 - frame.dataBits)));
    if (n <= frame.dataBits)
        return (data >> (n - 1)) & 1;
    if (frame.parity != LineParity::none && n == frame.dataBits + 1u)
        return parityBit(data, frame);
    return 1;
}

}   // namespace

LineSample lineSample(uint8_t value, uint32_t sentBaud, const LineFrame& sent, uint32_t heardBaud,
                      const LineFrame& heard) {
    // Rates that agree, or a side that does not say, sample bit for bit.
    if (sentBaud == 0 || heardBaud == 0 || lineRatesMatch(sentBaud, heardBaud))
        sentBaud = heardBaud = 1;
    // The receiver's bit k (1 is its first data bit) is sampled at
    // (2k + 1) / (2 * heardBaud) s, which falls in the sender's bit
    // (2k + 1) * sentBaud / (2 * heardBaud).
    auto sample = [&](unsigned k) {
        return wireBit(value, sent, uint64_t(2 * k + 1) * sentBaud / (2 * uint64_t(heardBaud)));
    };
    LineSample s;
    for (unsigned i = 0; i < heard.dataBits; ++i)
        s.value |= uint8_t(sample(1 + i) << i);
    unsigned next = 1u + heard.dataBits;
    if (heard.parity != LineParity::none)
        s.parityError = sample(next++) != parityBit(s.value, heard);
    s.framingError = sample(next) != 1;
    return s;
}

uint8_t lineGarble(uint8_t value, uint32_t sent, uint32_t heard) {
    return lineSample(value, sent, line8N1, heard, line8N1).value;
}

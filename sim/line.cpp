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

uint8_t lineGarble(uint8_t value, uint32_t sent, uint32_t heard) {
    if (lineRatesMatch(sent, heard) || sent == 0 || heard == 0)
        return value;
    // The receiver samples the middle of each of its own bit times after
    // the start edge; past the sender's frame the line idles high.
    uint8_t result = 0;
    for (int i = 0; i < 8; ++i) {
        uint64_t t = uint64_t(2 * i + 3) * sent;   // in units of 1 / (2 * heard * sent) s
        uint64_t senderBit = t / (2 * uint64_t(heard));
        int bit;
        if (senderBit == 0)
            bit = 0;
        else if (senderBit <= 8)
            bit = (value >> (senderBit - 1)) & 1;
        else
            bit = 1;
        result |= uint8_t(bit << i);
    }
    return result;
}

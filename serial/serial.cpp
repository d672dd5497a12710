// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "serial/serial.h"

#include "port/portio.h"

// Holds the state of the program's one serial port and sets up its UART. portAddress turns a port
// choice into a base address, and openPort stores it in serialPort, where setBaudRate and
// closePort find it; openPort therefore has to come first. writeDivisor and readDivisor take the
// address as an argument and also work on a port that has not been opened.
SerialPort serialPort;
uint16_t otherAddress = 0;
const uint16_t comAddressTable[5] = {0, 0x3F8, 0x2F8, 0x3E8, 0x2E8};

namespace {

// Register addresses are formed in 32 bits, so that a base near 0xFFFF
// reaches past the ports rather than wrapping round to port 0.
inline uint8_t in(uint16_t base, unsigned offset) { return portIn(uint32_t(base) + offset); }
inline void out(uint16_t base, unsigned offset, uint8_t value) { portOut(uint32_t(base) + offset, value); }

struct RateDivisor {
    uint32_t rate;
    uint16_t divisor;
};

// The rates the program sets; 115000 is an old spelling of 115200.
constexpr RateDivisor divisorTable[] = {
    {1200, baudDivisor(1200)},   {2400, baudDivisor(2400)},     {4800, baudDivisor(4800)},
    {9600, baudDivisor(9600)},   {19200, baudDivisor(19200)},   {38400, baudDivisor(38400)},
    {57600, baudDivisor(57600)}, {115000, baudDivisor(115000)}, {115200, baudDivisor(115200)},
};
constexpr uint16_t fallbackDivisor = baudDivisor(300);   // any other rate

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}   // namespace

uint16_t parseHexAddress(const char* text) {
    while (isSpace(*text))
        text++;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        text++;
    // The prefix is skipped only if a hex digit follows. "0x3F8" then runs through 3, 63 and 1016,
    // while "12345" keeps just 0x2345.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && hexDigit(text[2]) >= 0)
        text += 2;
    // Only the low 16 bits are kept, so the sum may wrap as it goes.
    uint16_t value = 0;
    for (int digit; (digit = hexDigit(*text)) >= 0; text++)
        value = uint16_t(value * 16 + digit);
    return negative ? uint16_t(-value) : value;
}

uint16_t portAddress(int16_t choice) {
    if (choice > 0 && choice <= 4)
        return comAddressTable[choice];
    // Any choice outside 1 to 4 ends here, not only 0.
    return otherAddress;
}

void openPort(int16_t choice) {
    SerialPort& p = serialPort;
    p.base = portAddress(choice);
    p.ring.size = 2048;
    // The mask must be the size less one, a power of two: index 2047 + 1 masked gives 0.
    p.ring.mask = 2047;
    p.ring.writeIndex = 0;
    p.ring.readIndex = 0;
    p.ring.count = 0;
    p.xonXoffEnabled = 0;
    p.xoffReceived = 0;
    serialResetHold();
    out(p.base, regIer, 0x00);
    p.lastMsr = in(p.base, regMsr);
    p.lastLsr = in(p.base, regLsr);
    // The line format is set before setBaudRate, because writeDivisor puts back the LCR value it
    // finds.
    out(p.base, regLcr, lcr8N1);
    out(p.base, regMcr, mcrDtrRtsOut2);
    p.mcrValue = mcrDtrRtsOut2;
    setBaudRate(300);
}

void closePort() {
    SerialPort& p = serialPort;
    out(p.base, regMcr, 0x00);
    p.mcrValue = 0x00;
    out(p.base, regIer, 0x00);
    // Reading the registers discards a received byte and clears pending error bits.
    for (unsigned offset = regRbrThr; offset <= regLsr; ++offset)
        (void)in(p.base, offset);
}

void setBaudRate(uint32_t rate) {
    uint16_t divisor = fallbackDivisor;
    for (const RateDivisor& entry : divisorTable) {
        if (entry.rate == rate) {
            divisor = entry.divisor;
            break;
        }
    }
    // An unlisted rate is stored as asked, though the UART gets the divisor for 300.
    serialPort.baudRate = rate;
    writeDivisor(serialPort.base, divisor);
}

void writeDivisor(uint16_t address, uint16_t divisor) {
    uint8_t lcr = in(address, regLcr);
    // With DLAB set, the first two offsets reach the divisor latch instead of the data and
    // interrupt registers. A divisor of 384 goes out as 0x80 and 0x01. The old LCR must come back
    // afterwards, or data bytes would land in the latch.
    out(address, regLcr, uint8_t(lcr | lcrDlab));
    out(address, regDll, uint8_t(divisor & 0xFF));
    out(address, regDlm, uint8_t(divisor >> 8));
    out(address, regLcr, lcr);
}

uint16_t readDivisor(uint16_t address) {
    uint8_t lcr = in(address, regLcr);
    out(address, regLcr, uint8_t(lcr | lcrDlab));
    uint8_t low = in(address, regDll);
    uint8_t high = in(address, regDlm);
    out(address, regLcr, lcr);
    return uint16_t(high * 256 + low);
}

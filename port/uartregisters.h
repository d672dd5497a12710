// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstdint>

// The register map of a 16450/16550-class UART, as the program programs it
// and as every backend (direct, tty, simulated) presents it: the offsets
// from the base address, the bits of each register and the values the
// program writes.

enum : uint8_t {
    regRbrThr = 0,   // receive buffer (read), transmit holding (write); divisor low with DLAB
    regIer = 1,      // interrupt enable; divisor high with DLAB
    regIirFcr = 2,   // interrupt identification (read), FIFO control (write)
    regLcr = 3,
    regMcr = 4,
    regLsr = 5,
    regMsr = 6,
    regScr = 7,
};
inline constexpr unsigned uartRegisterCount = 8;
inline constexpr uint8_t regDll = regRbrThr, regDlm = regIer;

// Line control.
inline constexpr uint8_t lcrWordLength = 0x03;   // 5 to 8 data bits
inline constexpr uint8_t lcrTwoStopBits = 0x04;
inline constexpr uint8_t lcrParity = 0x08;
inline constexpr uint8_t lcrDlab = 0x80;   // the divisor latch in place of RBR/THR and IER
inline constexpr uint8_t lcr8N1 = 0x03;    // 8 data bits, no parity, 1 stop bit

// Modem control.
inline constexpr uint8_t mcrDtr = 0x01;
inline constexpr uint8_t mcrRts = 0x02;
inline constexpr uint8_t mcrOut1 = 0x04;
inline constexpr uint8_t mcrOut2 = 0x08;
inline constexpr uint8_t mcrLoop = 0x10;
inline constexpr uint8_t mcrWritable = 0x1F;
inline constexpr uint8_t mcrDtrRtsOut2 = mcrDtr | mcrRts | mcrOut2;

// Line status.
inline constexpr uint8_t lsrDr = 0x01;     // a received byte waits
inline constexpr uint8_t lsrOe = 0x02;     // overrun
inline constexpr uint8_t lsrPe = 0x04;     // parity error
inline constexpr uint8_t lsrFe = 0x08;     // framing error
inline constexpr uint8_t lsrBi = 0x10;     // break
inline constexpr uint8_t lsrThre = 0x20;   // the transmit holding register is empty
inline constexpr uint8_t lsrTemt = 0x40;   // the transmitter is empty
inline constexpr uint8_t lsrErrorBits = lsrOe | lsrPe | lsrFe | lsrBi;

// Modem status: the deltas in the low nibble, the lines in the high one.
inline constexpr uint8_t msrDcts = 0x01;
inline constexpr uint8_t msrDdsr = 0x02;
inline constexpr uint8_t msrTeri = 0x04;
inline constexpr uint8_t msrDdcd = 0x08;
inline constexpr uint8_t msrCts = 0x10;
inline constexpr uint8_t msrDsr = 0x20;
inline constexpr uint8_t msrRi = 0x40;
inline constexpr uint8_t msrDcd = 0x80;

// In loopback the UART feeds its own MCR outputs back as modem inputs.
inline constexpr uint8_t loopbackModemInputs(uint8_t mcr) {
    uint8_t m = 0;
    if (mcr & mcrRts)
        m |= msrCts;
    if (mcr & mcrDtr)
        m |= msrDsr;
    if (mcr & mcrOut1)
        m |= msrRi;
    if (mcr & mcrOut2)
        m |= msrDcd;
    return m;
}

// The MSR delta bits for a change of the modem inputs: any edge of CTS, DSR
// and DCD, and the trailing edge of RI.
inline constexpr uint8_t msrDeltasFor(uint8_t before, uint8_t now) {
    uint8_t changed = before ^ now;
    uint8_t d = 0;
    if (changed & msrCts)
        d |= msrDcts;
    if (changed & msrDsr)
        d |= msrDdsr;
    if ((before & msrRi) && !(now & msrRi))
        d |= msrTeri;
    if (changed & msrDcd)
        d |= msrDdcd;
    return d;
}

// Interrupt enable.
inline constexpr uint8_t ierReceived = 0x01;
inline constexpr uint8_t ierThre = 0x02;
inline constexpr uint8_t ierLineStatus = 0x04;
inline constexpr uint8_t ierModemStatus = 0x08;
inline constexpr uint8_t ierWritable = 0x0F;

// Interrupt identification.
inline constexpr uint8_t iirNone = 0x01;
inline constexpr uint8_t iirModemStatus = 0x00;
inline constexpr uint8_t iirThre = 0x02;
inline constexpr uint8_t iirReceived = 0x04;
inline constexpr uint8_t iirLineStatus = 0x06;
inline constexpr uint8_t iirFifosOn = 0xC0;

// FIFO control.
inline constexpr uint8_t fcrEnable = 0x01;
inline constexpr uint8_t fcrClearReceive = 0x02;
inline constexpr uint8_t fcrClearTransmit = 0x04;

// The divisor latch divides the 1.8432 MHz clock by 16 and then by the
// divisor.
inline constexpr uint32_t uartBaudBase = 115200;
constexpr uint16_t baudDivisor(uint32_t rate) { return uint16_t(uartBaudBase / rate); }

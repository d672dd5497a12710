// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "platform/debuglog.h"
#include "platform/options.h"
#include "port/portio.h"
#include "serial/serial.h"

namespace {

// Tests whether a working UART answers at the address of a port choice. testUart writes the
// scratch, modem control and divisor registers and reads each back, and only if all agree does it
// wait for CTS. It keeps in ctsMissing whether that last step was the one that failed, for
// uartCtsMissing to report until the next test.
constexpr uint16_t scratchValues = 250;
constexpr uint16_t ctsReads = 65500;

bool ctsMissing = false;

void note(const char* line) {
    if (options.debug)
        debugLog("%s", line);
}

}   // namespace

bool uartCtsMissing() { return ctsMissing; }

// Returns 1 or 0. A failed register check does not stop the later ones, so the debug log names
// each that failed. The modem control and divisor registers are overwritten, so the port needs
// openPort afterwards.
int testUart(int16_t choice) {
    uint32_t address = portAddress(choice);
    int result = 1;
    ctsMissing = false;

    for (uint16_t value = 0; value < scratchValues; ++value) {
        portOut(address + regScr, uint8_t(value));
        if (portIn(address + regScr) != value) {
            note("UART: scratch bad\n");
            result = 0;
            break;
        }
    }

    portOut(address + regMcr, 0x00);
    if (portIn(address + regMcr) != 0x00) {
        note("UART: P_MCR bad\n");
        result = 0;
    }
    portOut(address + regMcr, mcrDtrRtsOut2);
    if (portIn(address + regMcr) != mcrDtrRtsOut2) {
        note("UART: P_MCR bad #2\n");
        result = 0;
    }

    writeDivisor(uint16_t(address), baudDivisor(300));
    if (readDivisor(uint16_t(address)) != baudDivisor(300)) {
        note("UART: baud bad 300\n");
        result = 0;
    }
    // A second, different divisor catches a latch that merely happened to hold the first.
    writeDivisor(uint16_t(address), baudDivisor(2400));
    if (readDivisor(uint16_t(address)) != baudDivisor(2400)) {
        note("UART: baud bad 2400\n");
        result = 0;
    }

    if (result == 1) {
        result = 0;
        portOut(address + regMcr, mcrDtrRtsOut2);
        // The idle credit is asked for up to ctsReads - 1 - i, which keeps i at 65499 or less
        // before the increment, so the 16-bit counter does not wrap.
        for (uint16_t i = 0; i < ctsReads; ++i) {
            if (portIn(address + regMsr) & msrCts) {
                result = 1;
                break;
            }
            // A line with a kernel underneath may sleep through some reads.
            i = uint16_t(i + portIdle(address, uint32_t(ctsReads - 1 - i)));
        }
        if (!result) {
            note("UART: bad CTS\n");
            ctsMissing = true;
        }
    }

    portOut(address + regMcr, 0x00);
    return result;
}

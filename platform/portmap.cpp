/*
 * Binds one I/O base at a time to a tty or a real UART, so that portIn and portOut reach it.
 * portAcquire picks the backend from the lines last set, opens it and attaches it; portRelease
 * undoes that. At most one of the two acquired pointers is set, and acquiredBase counts only while
 * one is.
 */
#include <cstdio>
#include <memory>

#include "platform/direct_uart.h"
#include "platform/portio.h"
#include "platform/portmap.h"
#include "platform/signals.h"
#include "platform/sysnodes.h"
#include "platform/tty_uart.h"
#include "platform/uart_registers.h"

namespace {

constexpr uint16_t comBases[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};

PortLines lines;
std::unique_ptr<TtyUart> acquiredTty;
std::unique_ptr<DirectUart> acquiredDirect;
uint32_t acquiredBase = 0;
bool releaseHookAdded = false;

std::string hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%x", unsigned(value));
    return text;
}

// Gives the device back when a signal ends the run: lines down, lock and
// exclusive mode cleared.
void releaseOnExit() {
    // Must come before portRelease, which destroys the devices.
    if (acquiredTty)
        acquiredTty->writeRegister(regMcr, 0x00);
    if (acquiredDirect)
        acquiredDirect->writeRegister(regMcr, 0x00);
    portRelease();
}

}   // namespace

void portmapSetLines(const PortLines& l) { lines = l; }

int portAcquire(uint16_t base, std::string& reason) {
    // Even a call that fails further down has given up the previous device.
    portRelease();
    if (lines.sim)
        return 1;   // the simulated line attached its UARTs at start-up
    if (!releaseHookAdded) {
        releaseHookAdded = true;
        addExitHook(releaseOnExit);
    }
    if (lines.direct) {
        // Two drivers of one UART garble each other's bytes.
        if (serialDriverHolds(base, reason))
            return 0;
        auto dev = std::make_unique<DirectUart>();
        if (!dev->open(base, reason))
            return 0;
        acquiredDirect = std::move(dev);
        acquiredBase = base;
        portAttach(base, acquiredDirect.get());
        return 1;
    }
    std::string path;
    // Base 0x2F8 is index 1 and takes comPath[1]; if that is empty, the device is looked up by its
    // port.
    for (int n = 0; n < 4; ++n)
        if (base == comBases[n] && !lines.comPath[n].empty())
            path = lines.comPath[n];
    if (path.empty())
        path = serialDeviceForPort(base);
    if (path.empty()) {
        reason = "no serial device at I/O port " + hex(base);
        return 0;
    }
    if (portIsOwnTerminal(path)) {
        reason = path + " is this program's own terminal, not the modem's serial device";
        return 0;
    }
    auto dev = std::make_unique<TtyUart>();
    if (!dev->open(path, reason))
        return 0;
    acquiredTty = std::move(dev);
    acquiredBase = base;
    portAttach(base, acquiredTty.get());
    return 1;
}

int portSimulated() { return lines.sim ? 1 : 0; }

void portRelease() {
    // Detached while the device still exists, so no window points at a destroyed one. With nothing
    // acquired this is skipped, which leaves the simulated line's UARTs attached.
    if (acquiredTty || acquiredDirect)
        portAttach(acquiredBase, nullptr);
    acquiredTty.reset();
    acquiredDirect.reset();
}

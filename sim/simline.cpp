// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "sim/simline.h"

#include <ctime>
#include <memory>

#include "platform/clock.h"
#include "port/portio.h"
#include "sim/vclock.h"

namespace {

// A null uart marks a port that is not served; a uart without a modem is a port with nothing
// connected.
struct Served {
    std::unique_ptr<SimUart> uart;
    std::unique_ptr<SimModem> modem;
};

// Never destroyed: the UARTs leave the virtual clock's client list, which
// may already be gone when the program's statics are torn down.
Served* const served = new Served[4];

// The I/O addresses of COM1 to COM4 on a PC's bus.
constexpr uint16_t comBases[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};

}   // namespace

SimLineLayout simLineDefaultLayout() {
    SimLineLayout layout;

    ModemProfile commandMode = modemProfileFor(0x1301);
    commandMode.countryCode = 49;
    layout.com[0].uart = true;
    layout.com[0].modem = commandMode;

    ModemProfile flashMode = modemProfileFor(0x0301);
    // The modem's constructor takes this as firmware that is not valid, so it starts in the boot
    // loader at 9600 instead of command mode.
    flashMode.startInFlashMode = true;
    layout.com[1].uart = true;
    layout.com[1].modem = flashMode;

    layout.com[2].uart = true;
    layout.com[2].modem = modemProfileFor(0x0300);
    layout.com[2].powered = false;

    return layout;
}

void simLineStart(bool realPace) { simLineStart(simLineDefaultLayout(), realPace); }

void simLineStart(const SimLineLayout& layout, bool realPace) {
    // Starting again replaces a running line, so pointers handed out earlier are no longer valid.
    simLineStop();
    vclockReset();
    vclockSetEpoch(static_cast<int64_t>(time(nullptr)));
    vclockSetRealPace(realPace);
    setClockSource(vclockSource());
    for (int n = 0; n < 4; ++n) {
        const SimLineLayout::Port& port = layout.com[n];
        if (!port.uart)
            continue;
        Served& s = served[n];
        s.uart = std::make_unique<SimUart>();
        if (port.modem) {
            s.modem = std::make_unique<SimModem>(*port.modem);
            s.uart->connect(s.modem.get());
            if (!port.powered)
                s.modem->powerOff();
        }
        portAttach(comBases[n], s.uart.get());
    }
}

void simLineStop() {
    for (int n = 0; n < 4; ++n) {
        Served& s = served[n];
        if (!s.uart)
            continue;
        // Taken down from the outside in: the port lets go of the UART and the UART of the modem
        // before either is freed, because both links are raw pointers.
        portAttach(comBases[n], nullptr);
        s.uart->connect(nullptr);
        s.modem.reset();
        s.uart.reset();
    }
    setClockSource(nullptr);
}

// COM1 is served[0]; 0 or 5 gives nullptr. The line keeps ownership.
SimUart* simLineUart(int com) { return com >= 1 && com <= 4 ? served[com - 1].uart.get() : nullptr; }

// A modem that is switched off is still returned, so a caller can power it on.
SimModem* simLineModem(int com) { return com >= 1 && com <= 4 ? served[com - 1].modem.get() : nullptr; }

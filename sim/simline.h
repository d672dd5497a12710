// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <optional>

#include "sim/simmodem.h"
#include "sim/modemprofile.h"
#include "sim/uart16550.h"

// The built-in simulated line ("sim"): simulated 16550s at the standard COM
// addresses with simulated modems behind them, on the virtual clock.
//
// The default layout:
//   COM1  a "HalvoFax T28c International" in command mode, country code 49,
//         running firmware older than the demo firmware
//   COM2  a "HalvoFax T28c" stuck in flash mode (its boot loader says
//         "HalvoFax R34c")
//   COM3  a UART whose modem is switched off (no CTS)
//   COM4  and typed addresses: no UART
struct SimLineLayout {
    struct Port {
        bool uart = false;                   // a UART at the address
        std::optional<ModemProfile> modem;   // a modem behind it
        bool powered = true;
    };
    Port com[4];
};

SimLineLayout simLineDefaultLayout();

// Builds the line and makes the virtual clock the platform clock, its epoch
// the wall clock's time. With realPace the virtual clock never runs ahead of
// the wall clock (a person watching); without, it runs as fast as it can.
void simLineStart(bool realPace);
void simLineStart(const SimLineLayout& layout, bool realPace);
// Takes the line down and gives the platform its own clock back.
void simLineStop();

// What serves COM n (1 to 4), or nullptr.
SimUart* simLineUart(int com);
SimModem* simLineModem(int com);

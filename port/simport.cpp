// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "port/portmap.h"

// The simulated line (sim/simline.h) attaches its own UARTs at start-up,
// from above: the port map only reads its words and opens nothing.
const PortBackend simBackend = {
    .kind = PortKind::sim,
    .form = "sim:1 to sim:3",
    .usage = "sim  = use the built-in simulated modems",
    .lineWord = "sim",
    .line = &PortLines::sim,
    .claims = [](const std::string& word) { return word.rfind("sim:", 0) == 0; },
    .parse =
        [](const std::string& word, PortWord& port) {
            unsigned long n = 0;
            if (!readWholeNumber(word.substr(4), 10, 1, 3, n))
                return false;
            port.com = int(n);
            return true;
        },
    .identity = [](const PortWord& port) { return "sim:" + std::to_string(port.com); },
    .names = nullptr,
    .logStem = nullptr,
    .deviceFile = false,
    .select =
        [](const PortWord& port) {
            return PortSelection{"sim", port.com};
        },
    .comValueValid = nullptr,
    .make = [](const std::string&, uint32_t, std::unique_ptr<UartDevice>&, std::string&) { return true; },
    .ctsOffText = nullptr,
};

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "port/directuart.h"
#include "port/portmap.h"
#include "port/sysnodes.h"

namespace {

bool parseDirect(const std::string& word, PortWord& port) {
    std::string hex = word.substr(7);
    if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X'))
        hex = hex.substr(2);
    // The UART's eight registers must lie within the 16-bit I/O space.
    unsigned long n = 0;
    if (!readWholeNumber(hex, 16, 1, 0xFFF8, n))
        return false;
    port.address = uint16_t(n);
    return true;
}

// The COM choice at that address, else the other address.
PortSelection selectDirect(const PortWord& port) {
    PortSelection selection{"direct", 0, port.address};
    for (int n = 1; n <= 4; ++n)
        if (portComBases[n - 1] == port.address)
            selection.choice = n;
    return selection;
}

bool makeDirect(const std::string&, uint32_t base, std::unique_ptr<UartDevice>& device, std::string& why) {
    // Two drivers of one UART garble each other's bytes.
    if (serialDriverHolds(base, why))
        return false;
    return portOpened<DirectUart>(base, device, why);
}

}   // namespace

const PortBackend directBackend = {
    .kind = PortKind::direct,
    .form = "direct:ADDRESS (hex, as root)",
    .usage = "direct = drive the UART by port I/O (needs root)",
    .lineWord = "direct",
    .line = &PortLines::direct,
    .claims = [](const std::string& word) { return word.rfind("direct:", 0) == 0; },
    .parse = parseDirect,
    .identity = [](const PortWord& port) { return "direct:" + std::to_string(port.address); },
    .names = nullptr,
    .logStem = nullptr,
    .deviceFile = false,
    .select = selectDirect,
    .comValueValid = nullptr,
    .make = makeDirect,
    .ctsOffText = nullptr,
};

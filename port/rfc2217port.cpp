// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "port/portmap.h"
#include "port/rfc2217uart.h"

namespace {

// Ignores the parse result, so the port must have passed parseRfc2217: an empty port number would
// make rfc2217Identity throw.
Rfc2217Address addressOf(const PortWord& port) {
    Rfc2217Address address;
    std::string why;
    rfc2217Parse(port.path, address, why);
    return address;
}

bool parseRfc2217(const std::string& word, PortWord& port) {
    Rfc2217Address address;
    std::string why;
    // Keeps the word whole, so that ?nocts reaches the comN= value that select builds.
    port.path = word;
    return rfc2217Parse(word, address, why);
}

std::string rfc2217Name(const PortWord& port) { return rfc2217Identity(addressOf(port)); }

// rfc2217-HOST-PORT: no brackets, no query.
std::string rfc2217LogStem(const PortWord& port) {
    std::string name = "rfc2217-" + rfc2217Name(port).substr(10);
    std::erase(name, '[');
    std::erase(name, ']');
    return name;
}

// The parser fills why before it checks anything, so the text means something only when the result
// is false.
bool rfc2217ValueValid(const char*, const char* value, std::string& why) {
    Rfc2217Address address;
    return rfc2217Parse(value, address, why);
}

bool makeRfc2217(const std::string& word, uint32_t, std::unique_ptr<UartDevice>& device, std::string& why) {
    return portOpened<Rfc2217Uart>(word, device, why);
}

std::string rfc2217CtsOff(const std::string& word) {
    // Cuts off any query, so the advice never shows one twice; without a '?' the whole word stays.
    std::string bare = word.substr(0, word.find('?'));
    return "CTS is off at " + bare + ": the server reports that the modem does not raise it (a three-wire " +
           "cable, or a pseudo-terminal behind the server); " + bare + "?nocts counts CTS as raised";
}

}   // namespace

const PortBackend rfc2217Backend = {
    .kind = PortKind::rfc2217,
    .form = "rfc2217://HOST:PORT[?nocts]",
    .usage = "comN=rfc2217://HOST:PORT[?nocts] = a terminal server's port (RFC 2217)",
    .lineWord = nullptr,
    .line = nullptr,
    .claims = rfc2217Claims,
    .parse = parseRfc2217,
    .identity = rfc2217Name,
    // One server port by the addresses its host resolves to.
    .names = [](const PortWord& port) { return rfc2217Endpoints(addressOf(port)); },
    .logStem = rfc2217LogStem,
    .deviceFile = false,
    .select = [](const PortWord& port) { return PortSelection{"com1=" + port.path}; },
    .comValueValid = rfc2217ValueValid,
    .make = makeRfc2217,
    .ctsOffText = rfc2217CtsOff,
};

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <strings.h>

#include "port/portio.h"
#include "port/portmap.h"
#include "platform/signals.h"
#include "port/sysnodes.h"
#include "port/uartregisters.h"
#include "port/uucplock.h"

namespace {

// The two programs' settings and the one device held for the current port check live here.
// portAcquire fills the acquired values together and portRelease ends them; the base and word keep
// their last values afterwards, so they count only while acquired is set.
PortLines lines;
std::unique_ptr<UartDevice> acquired;
uint32_t acquiredBase = 0;
std::string acquiredWord;   // the port word behind it
bool releaseHookAdded = false;
PortFindings findings;
PortWaitHooks waitHooks;

// Spelled so that direct: plus this text is a port word again: 0x3F8 gives "0x3f8", and the direct
// backend reads the address back from it.
std::string hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%x", unsigned(value));
    return text;
}

// Gives the device back when a signal ends the run: lines down, lock and
// exclusive mode cleared, connection closed.
void releaseOnExit() {
    // Straight to the device, not through portOut, which could check the pending signal again in
    // the middle of the exit. It has to come before portRelease, which destroys the device.
    if (acquired)
        acquired->writeRegister(regMcr, 0x00);
    portRelease();
}

}   // namespace

// Index n pairs with comPath[n] in portAcquire, so the order is part of the meaning.
const uint16_t portComBases[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};

// strtoul would turn "-1" into a huge number, so signs are refused before it runs. On overflow it
// reports through errno only, hence the reset first. The value may be overwritten even when the
// result is false.
bool readWholeNumber(const std::string& text, int base, unsigned long low, unsigned long high, unsigned long& value) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    char* end = nullptr;
    errno = 0;
    value = strtoul(text.c_str(), &end, base);
    return errno == 0 && *end == '\0' && value >= low && value <= high;
}

// Asked in this order: the device path, which claims what the others
// leave, last.
const PortBackend* const portBackends[] = {&simBackend, &directBackend, &rfc2217Backend, &ttyBackend};
const unsigned portBackendCount = sizeof portBackends / sizeof portBackends[0];

// A backend without claims ends the search, so one placed before others would hide them.
const PortBackend& portBackendFor(const std::string& word) {
    for (const PortBackend* b : portBackends)
        if (!b->claims || b->claims(word))
            return *b;
    return *portBackends[portBackendCount - 1];
}

const PortBackend& portBackendOf(PortKind kind) {
    for (const PortBackend* b : portBackends)
        if (b->kind == kind)
            return *b;
    return *portBackends[portBackendCount - 1];
}

// A word such as "sim:1" behind comN= belongs to a line's backend, so it is taken as a device path
// instead.
const PortBackend& portComBackendFor(const std::string& value) {
    const PortBackend& backend = portBackendFor(value);
    return backend.lineWord ? *portBackends[portBackendCount - 1] : backend;
}

std::string portWordForms() {
    std::string text;
    // Backwards through the table, so the device path comes first; index 0 is written last and
    // gets the " or ".
    for (unsigned i = portBackendCount; i-- > 0;)
        text += std::string(text.empty() ? "" : i == 0 ? " or " : ", ") + portBackends[i]->form;
    return text;
}

std::string portUsageLines() {
    std::string text;
    for (const PortBackend* b : portBackends)
        if (b->lineWord)
            text += std::string("\t ") + b->usage + "\n";
    for (unsigned i = portBackendCount; i-- > 0;)
        if (!portBackends[i]->lineWord)
            text += std::string("\t ") + portBackends[i]->usage + "\n";
    return text;
}

bool portWordIsUrlLike(const std::string& word) {
    if (strncasecmp(word.c_str(), "rfc2217:", 8) == 0)
        return true;
    size_t n = 0;
    while (n < word.size() && (std::isalpha(static_cast<unsigned char>(word[n])) ||
                               (n > 0 && (std::isdigit(static_cast<unsigned char>(word[n])) || word[n] == '+' ||
                                          word[n] == '-' || word[n] == '.'))))
        ++n;
    return n >= 2 && word.compare(n, 2, ":/") == 0;
}

std::string portMeantNetworkPort(const std::string& word) {
    size_t rest = word.find(':') + 1;
    while (rest < word.size() && word[rest] == '/')
        ++rest;
    return rest < word.size() ? "rfc2217://" + word.substr(rest) : std::string("rfc2217://HOST:PORT");
}

const PortLines& portmapLines() { return lines; }

const PortWaitHooks& portmapWaitHooks() { return waitHooks; }

PortFindings& portmapFindings() { return findings; }

void portmapSetLines(const PortLines& l) { lines = l; }

void portmapSetWaitHooks(const PortWaitHooks& hooks) { waitHooks = hooks; }

// Lets go of the previous port before anything else, so a failure leaves no device from an earlier
// check attached. The findings are cleared here too, and a reference from portFindings() then
// shows the new ones.
bool portAcquire(uint16_t base, std::string& why) {
    portRelease();
    findings = PortFindings{};
    // The port word that serves `base` by the lines set.
    std::string word;
    if (lines.sim) {
        word = "sim:";
    } else if (lines.direct) {
        word = "direct:" + hex(base);
    } else {
        for (int n = 0; n < 4; ++n)
            if (base == portComBases[n] && !lines.comPath[n].empty())
                word = lines.comPath[n];
        if (word.empty())
            word = serialDeviceForPort(base);
        if (word.empty()) {
            why = "no serial device at I/O port " + hex(base);
            return false;
        }
    }
    // Registered once, and before make, so that a signal ending the run while make waits still
    // gets the lock released.
    if (!releaseHookAdded && !lines.sim) {
        releaseHookAdded = true;
        addExitHook(releaseOnExit);
    }
    // A comN= value names a network port or a device, never a line.
    const PortBackend& backend = lines.sim || lines.direct ? portBackendFor(word) : portComBackendFor(word);
    std::unique_ptr<UartDevice> device;
    if (!backend.make(word, base, device, why))
        return false;
    // No device is still a success: the backend attached its own, and acquired stays empty.
    if (device) {
        acquired = std::move(device);
        acquiredBase = base;
        acquiredWord = word;
        portAttach(base, acquired.get());
    }
    return true;
}

bool portCtsOffText(std::string& text) {
    if (!acquired)
        return false;
    const PortBackend& backend = portBackendFor(acquiredWord);
    if (!backend.ctsOffText)
        return false;
    text = backend.ctsOffText(acquiredWord);
    return true;
}

bool portSimulated() { return lines.sim; }

const PortFindings& portFindings() { return findings; }

// Detaches first, since the port window holds a bare pointer to the device. Can be called
// repeatedly or with nothing acquired; the lock release is called either way.
void portRelease() {
    if (acquired)
        portAttach(acquiredBase, nullptr);
    acquired.reset();
    // After the device is closed: the lock says no more than the truth.
    uucpLockRelease();
}

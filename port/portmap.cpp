// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include <cstdio>
#include <memory>

#include "platform/clock.h"
#include "port/directuart.h"
#include "port/getty.h"
#include "port/portio.h"
#include "port/portmap.h"
#include "port/rfc2217uart.h"
#include "platform/signals.h"
#include "port/sysnodes.h"
#include "port/ttyuart.h"
#include "port/uartregisters.h"
#include "port/uucplock.h"

namespace {

constexpr uint16_t comBases[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};

PortLines lines;
std::unique_ptr<UartDevice> acquired;
uint32_t acquiredBase = 0;
std::string acquiredWord;   // the port word behind it
bool releaseHookAdded = false;
PortFindings findings;
PortWaitHooks waitHooks;

std::string hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%x", unsigned(value));
    return text;
}

bool startsWith(const std::string& word, const char* prefix) { return word.rfind(prefix, 0) == 0; }

// A device of the backend's class, opened on `where`.
template <class Device, class Where>
int opened(const Where& where, std::unique_ptr<UartDevice>& device, std::string& reason) {
    auto dev = std::make_unique<Device>();
    if (!dev->open(where, reason))
        return 0;
    device = std::move(dev);
    return 1;
}

// The simulated line attached its UARTs at start-up.
int makeSim(const std::string&, uint32_t, std::unique_ptr<UartDevice>&, std::string&) { return 1; }

int makeDirect(const std::string&, uint32_t base, std::unique_ptr<UartDevice>& device, std::string& reason) {
    // Two drivers of one UART garble each other's bytes.
    if (serialDriverHolds(base, reason))
        return 0;
    return opened<DirectUart>(base, device, reason);
}

int makeRfc2217(const std::string& word, uint32_t, std::unique_ptr<UartDevice>& device, std::string& reason) {
    return opened<Rfc2217Uart>(word, device, reason);
}

int makeTty(const std::string& path, uint32_t, std::unique_ptr<UartDevice>& device, std::string& reason) {
    if (portIsOwnTerminal(path)) {
        reason = path + " is this program's own terminal, not the modem's serial device";
        return 0;
    }
    if (portIsConsole(path)) {
        reason = path + " is a system console, not the modem's serial device";
        return 0;
    }
    // Another program's line is left alone: nothing may reach it. A getty
    // that honours locks lets go of it once we hold the lock: we wait for it
    // (the line unopened meanwhile), and it takes the line back after us.
    std::vector<PortHolder> holders = portHolders(path);
    bool locked = false, waiting = false;
    int64_t deadline = 0;
    auto refused = [&](const std::vector<PortHolder>& by) {
        findings.busy = holderNames(by);
        reason = portInUseReason(path, by);
        if (locked)
            uucpLockRelease();
        if (waiting && waitHooks.waited)
            waitHooks.waited();
        return 0;
    };
    for (;;) {
        if (!holders.empty() && (!holdersStepBack(holders) || lines.gettyWaitSeconds == 0))
            return refused(holders);
        std::vector<PortHolder> waitedFor = holders;
        if (!locked) {
            // A getty holds its own lock while it sets the modem up or takes
            // a call: that too is waited out.
            UucpLock held = uucpLockRead(path);
            if (held.state == lockLive && gettyHonoursLocks(held.holder.program) && lines.gettyWaitSeconds != 0) {
                if (waitedFor.empty())
                    waitedFor.push_back(held.holder);
            } else {
                UucpLockTaken lock = uucpLockTake(path);
                findings.staleLock = lock.staleNote;
                findings.unlocked = lock.unlocked;
                if (!lock.refusal.empty()) {
                    findings.busy = lock.busy;
                    reason = lock.refusal;
                    if (waiting && waitHooks.waited)
                        waitHooks.waited();
                    return 0;
                }
                locked = true;
            }
        }
        if (locked && holders.empty())
            break;
        if (!waiting) {
            waiting = true;
            deadline = clockTime() + int64_t(lines.gettyWaitSeconds);
        }
        std::string what = "waiting for " + holderNames(waitedFor) + " to let go of " + path;
        if (clockTime() >= deadline || (waitHooks.waiting && !waitHooks.waiting(what)))
            return refused(waitedFor);
        clockPause(1);
        holders = portHolders(path);
    }
    if (waiting && waitHooks.waited)
        waitHooks.waited();
    if (!opened<TtyUart>(path, device, reason)) {
        uucpLockRelease();
        return 0;
    }
    return 1;
}

// Gives the device back when a signal ends the run: lines down, lock and
// exclusive mode cleared, connection closed.
void releaseOnExit() {
    if (acquired)
        acquired->writeRegister(regMcr, 0x00);
    portRelease();
}

}   // namespace

const PortBackend portBackends[] = {
    {PortKind::sim, "sim:1 to sim:3", [](const std::string& w) { return startsWith(w, "sim:"); }, makeSim},
    {PortKind::direct, "direct:ADDRESS (hex, as root)", [](const std::string& w) { return startsWith(w, "direct:"); },
     makeDirect},
    {PortKind::rfc2217, "rfc2217://HOST:PORT[?nocts]", rfc2217Claims, makeRfc2217},
    {PortKind::tty, "a serial device path", [](const std::string&) { return true; }, makeTty},
};
const unsigned portBackendCount = sizeof portBackends / sizeof portBackends[0];

const PortBackend& portBackendFor(const std::string& word) {
    for (const PortBackend& b : portBackends)
        if (b.claims(word))
            return b;
    return portBackends[portBackendCount - 1];
}

std::string portWordForms() {
    std::string text;
    for (unsigned i = portBackendCount; i-- > 0;)
        text += std::string(text.empty() ? "" : i == 0 ? " or " : ", ") + portBackends[i].form;
    return text;
}

void portmapSetLines(const PortLines& l) { lines = l; }

void portmapSetWaitHooks(const PortWaitHooks& hooks) { waitHooks = hooks; }

int portAcquire(uint16_t base, std::string& reason) {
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
            if (base == comBases[n] && !lines.comPath[n].empty())
                word = lines.comPath[n];
        if (word.empty())
            word = serialDeviceForPort(base);
        if (word.empty()) {
            reason = "no serial device at I/O port " + hex(base);
            return 0;
        }
    }
    if (!releaseHookAdded && !lines.sim) {
        releaseHookAdded = true;
        addExitHook(releaseOnExit);
    }
    const PortBackend* backend = &portBackendFor(word);
    // A comN= value names a network port or a device, never a line.
    if (!lines.sim && !lines.direct && (backend->kind == PortKind::sim || backend->kind == PortKind::direct))
        backend = &portBackends[portBackendCount - 1];
    std::unique_ptr<UartDevice> device;
    if (!backend->make(word, base, device, reason))
        return 0;
    if (device) {
        acquired = std::move(device);
        acquiredBase = base;
        acquiredWord = word;
        portAttach(base, acquired.get());
    }
    return 1;
}

int portCtsOffText(std::string& text) {
    if (!acquired)
        return 0;
    const std::string& word = acquiredWord;
    switch (portBackendFor(word).kind) {
    case PortKind::rfc2217: {
        std::string bare = word.substr(0, word.find('?'));
        text = "CTS is off at " + bare + ": the server reports that the modem does not raise it (a three-wire " +
               "cable, or a pseudo-terminal behind the server); " + bare + "?nocts counts CTS as raised";
        return 1;
    }
    case PortKind::tty:
        text = "CTS is off on " + word + ": the modem does not raise it (is it switched on, and does the cable " +
               "carry CTS?)";
        return 1;
    default: return 0;
    }
}

int portSimulated() { return lines.sim ? 1 : 0; }

const PortFindings& portFindings() { return findings; }

void portRelease() {
    if (acquired)
        portAttach(acquiredBase, nullptr);
    acquired.reset();
    // After the device is closed: the lock says no more than the truth.
    uucpLockRelease();
}

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include <cstdlib>

#include "platform/clock.h"
#include "port/getty.h"
#include "port/portmap.h"
#include "port/sysnodes.h"
#include "port/ttyuart.h"
#include "port/uucplock.h"

namespace {

// A path has a slash; "telnet://..." or "rfc2217:/..." has one too but
// meant a network port, which as a path would open nothing.
bool parseTty(const std::string& word, PortWord& port) {
    if (word.find('/') == std::string::npos || portWordIsUrlLike(word))
        return false;
    port.path = word;
    return true;
}

std::string ttyIdentity(const PortWord& port) {
    char* real = realpath(port.path.c_str(), nullptr);
    std::string identity = real ? real : port.path;
    free(real);
    return identity;
}

bool ttyValueValid(const char* word, const char* value, std::string& why) {
    if (!portWordIsUrlLike(value))
        return true;
    why = "expected rfc2217://HOST:PORT, e.g. " + std::string(word, value) + portMeantNetworkPort(value);
    return false;
}

bool makeTty(const std::string& path, uint32_t, std::unique_ptr<UartDevice>& device, std::string& why) {
    const PortLines& lines = portmapLines();
    const PortWaitHooks& waitHooks = portmapWaitHooks();
    PortFindings& findings = portmapFindings();
    if (portIsOwnTerminal(path)) {
        why = path + " is this program's own terminal, not the modem's serial device";
        return false;
    }
    if (portIsConsole(path)) {
        why = path + " is a system console, not the modem's serial device";
        return false;
    }
    // Another program's line is left alone: nothing may reach it. A getty
    // that honours locks lets go of it once we hold the lock: we wait for it
    // (the line unopened meanwhile), and it takes the line back after us.
    std::vector<PortHolder> holders = portHolders(path);
    bool locked = false, waiting = false;
    int64_t deadline = 0;
    auto refused = [&](const std::vector<PortHolder>& by) {
        findings.busy = holderNames(by);
        why = portInUseReason(path, by);
        if (locked)
            uucpLockRelease();
        if (waiting && waitHooks.waited)
            waitHooks.waited();
        return false;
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
                    why = lock.refusal;
                    if (waiting && waitHooks.waited)
                        waitHooks.waited();
                    return false;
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
    if (!portOpened<TtyUart>(path, device, why)) {
        uucpLockRelease();
        return false;
    }
    return true;
}

std::string ttyCtsOff(const std::string& path) {
    return "CTS is off on " + path + ": the modem does not raise it (is it switched on, and does the cable " +
           "carry CTS?)";
}

}   // namespace

const PortBackend ttyBackend = {
    .kind = PortKind::tty,
    .form = "a serial device path",
    .usage = "comN=PATH = serial device for COM1 to COM4, e.g. com1=/dev/ttyUSB0",
    .lineWord = nullptr,
    .line = nullptr,
    .claims = nullptr,
    .parse = parseTty,
    .identity = ttyIdentity,
    .names = nullptr,
    .logStem = nullptr,
    .deviceFile = true,
    .select = [](const PortWord& port) { return PortSelection{"com1=" + port.path}; },
    .comValueValid = ttyValueValid,
    .make = makeTty,
    .ctsOffText = ttyCtsOff,
};

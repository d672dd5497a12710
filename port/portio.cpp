// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "port/portio.h"

#include "console/console.h"
#include "platform/signals.h"
#include "port/uartregisters.h"

namespace {

struct Window {
    uint32_t base;
    UartDevice* device;
};

constexpr uint32_t lastPort = 0xFFFF;
constexpr unsigned windowSize = uartRegisterCount;
constexpr unsigned maxWindows = 8;
// How often the poll loops give signals and the screen a look-in.
constexpr uint32_t serviceInterval = 256;

Window windows[maxWindows];
unsigned windowCount = 0;
std::vector<PortAccess>* trace = nullptr;
uint64_t accessCount = 0;
bool exitHookAdded = false;

// Drops DTR and RTS on every attached device when a signal ends the run.
// Goes to the devices directly: portOut would look at the signal again.
void dropModemLines() {
    for (unsigned i = 0; i < windowCount; ++i)
        windows[i].device->writeRegister(regMcr, 0x00);
}

// The same from the crash handler, as far as it safely can.
void dropModemLinesAtCrash() {
    for (unsigned i = 0; i < windowCount; ++i)
        windows[i].device->dropLinesAtCrash();
}

inline void service() {
    if ((++accessCount & (serviceInterval - 1)) == 0) {
        checkPendingSignal();
        consoleService();
    }
}

inline Window* find(uint32_t address) {
    for (unsigned i = 0; i < windowCount; ++i)
        if (address - windows[i].base < windowSize)
            return &windows[i];
    return nullptr;
}

}   // namespace

uint8_t portIn(uint32_t address) {
    service();
    Window* w = find(address);
    uint8_t value = w ? w->device->readRegister(address - w->base) : 0xFF;
    if (trace)
        trace->push_back({address, value, false});
    return value;
}

void portOut(uint32_t address, uint8_t value) {
    service();
    if (trace)
        trace->push_back({address, value, true});
    if (Window* w = find(address))
        w->device->writeRegister(address - w->base, value);
}

void portAttach(uint32_t base, UartDevice* device) {
    // Take out whatever overlaps the new window, then add it.
    unsigned kept = 0;
    for (unsigned i = 0; i < windowCount; ++i) {
        bool overlaps = windows[i].base < base + windowSize && base < windows[i].base + windowSize;
        if (!overlaps)
            windows[kept++] = windows[i];
    }
    windowCount = kept;
    if (!device || base > lastPort - (windowSize - 1) || windowCount == maxWindows)
        return;
    windows[windowCount++] = {base, device};
    if (!exitHookAdded) {
        exitHookAdded = true;
        addExitHook(dropModemLines);
        addCrashHook(dropModemLinesAtCrash);
    }
}

void portDetachAll() { windowCount = 0; }

uint32_t portIdle(uint32_t address, uint32_t polls) {
    Window* w = find(address);
    uint32_t credit = w && polls ? w->device->idle(polls) : 0;
    // A signal that cut the wait short is seen here, not after the count.
    checkPendingSignal();
    if (credit)
        consoleService();
    return credit < polls ? credit : polls;
}

bool portLost(uint32_t address, std::string& why) {
    Window* w = find(address);
    why = w ? w->device->lostReason() : "";
    return !why.empty();
}

void portHoldRanOut(uint32_t address) {
    if (Window* w = find(address))
        w->device->holdRanOut();
}

void portSetTrace(std::vector<PortAccess>* t) { trace = t; }

uint64_t portAccessCount() { return accessCount; }

void paceUntil(uint64_t startNanos) {
    while (monotonicNanos() - startNanos < registerAccessNanos) {
    }
}

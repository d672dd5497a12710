// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "sim/vclock.h"

#include <ctime>
#include <vector>

#include "platform/clock.h"

namespace {

struct Entry {
    SimClient* client;
    uint64_t due;
};

constexpr uint64_t never = UINT64_MAX;
// How often real pace compares virtual time with the wall clock, and so
// the longest sleep: well within the 20 ms of the screen's service.
constexpr uint64_t paceStep = 5000;
// A pause on the virtual clock looks at signals and the screen this often.
constexpr uint64_t pauseStep = paceStep;
// Behind the wall clock by more than this (the program sat idle), real pace
// starts counting afresh instead of racing to catch up.
constexpr uint64_t paceSlack = 50000;

uint64_t now = 0;
uint64_t nextDue = never;
int64_t epoch = 0;
std::vector<Entry> clients;

uint64_t paceCheckAt = never;
uint64_t paceVirtualStart = 0;
uint64_t paceWallStart = 0;

void recomputeDue() {
    nextDue = never;
    for (const Entry& e : clients)
        if (e.due < nextDue)
            nextDue = e.due;
}

// Runs every client due at `now`; a client may make another one due.
void runDue() {
    for (int round = 0; round < 16 && nextDue <= now; ++round) {
        for (size_t i = 0; i < clients.size(); ++i) {
            if (clients[i].due <= now) {
                clients[i].due = never;
                uint64_t due = clients[i].client->runUntil(now);
                if (due <= now)
                    due = now + 1;   // nothing is due twice at one instant
                // The client may have been removed or woken meanwhile.
                if (i < clients.size() && due < clients[i].due)
                    clients[i].due = due;
            }
        }
        recomputeDue();
    }
}

void pace() {
    uint64_t wall = monotonicNanos() / 1000 - paceWallStart;
    uint64_t virt = now - paceVirtualStart;
    if (virt > wall) {
        uint64_t ahead = virt - wall;
        timespec ts{time_t(ahead / 1000000), long(ahead % 1000000) * 1000};
        nanosleep(&ts, nullptr);
    } else if (wall - virt > paceSlack) {
        paceVirtualStart = now;
        paceWallStart = monotonicNanos() / 1000;
    }
    paceCheckAt = now + paceStep;
}

void runTo(uint64_t target) {
    for (;;) {
        uint64_t step = target;
        if (nextDue < step)
            step = nextDue;
        if (paceCheckAt < step)
            step = paceCheckAt;
        if (step > now)
            now = step;
        if (nextDue <= now)
            runDue();
        if (paceCheckAt <= now)
            pace();
        if (now >= target)
            return;
    }
}

struct VirtualSource : ClockSource {
    int64_t now() override { return epoch + int64_t(::now / 1000000); }
    // In steps, each served as a wake-up of the real pause is: a signal or
    // a resize is acted on within a step, not after the whole pause.
    void pause(unsigned seconds) override {
        for (uint64_t left = uint64_t(seconds) * 1000000; left > 0;) {
            uint64_t step = left < pauseStep ? left : pauseStep;
            vclockAdvance(step);
            left -= step;
            clockServePause();
        }
    }
} virtualSource;

}   // namespace

uint64_t vclockNow() { return now; }

void vclockAdvance(uint64_t micros) {
    uint64_t target = now + micros;
    if (target < nextDue && target < paceCheckAt) {
        now = target;
        return;
    }
    runTo(target);
}

void vclockAddClient(SimClient* client) {
    clients.push_back({client, now});
    nextDue = now;
}

void vclockRemoveClient(SimClient* client) {
    for (size_t i = 0; i < clients.size(); ++i) {
        if (clients[i].client == client) {
            clients.erase(clients.begin() + long(i));
            break;
        }
    }
    recomputeDue();
}

void vclockWake(SimClient* client, uint64_t micros) {
    if (micros < now)
        micros = now;
    for (Entry& e : clients) {
        if (e.client == client && micros < e.due) {
            e.due = micros;
            if (micros < nextDue)
                nextDue = micros;
        }
    }
}

void vclockSetEpoch(int64_t seconds) { epoch = seconds; }

void vclockSetRealPace(bool on) {
    if (on) {
        paceVirtualStart = now;
        paceWallStart = monotonicNanos() / 1000;
        paceCheckAt = now + paceStep;
    } else {
        paceCheckAt = never;
    }
}

bool vclockRealPace() { return paceCheckAt != never; }

uint64_t vclockNextDue() { return nextDue; }

void vclockReset() {
    now = 0;
    epoch = 0;
    clients.clear();
    nextDue = never;
    vclockSetRealPace(false);
}

ClockSource* vclockSource() { return &virtualSource; }

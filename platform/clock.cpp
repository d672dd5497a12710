// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

#include "platform/signals.h"

namespace {
ClockSource* source = nullptr;
void (*screenFlush)() = nullptr;
void (*screenService)() = nullptr;
}   // namespace

void clockSetScreenHooks(void (*flush)(), void (*service)()) {
    screenFlush = flush;
    screenService = service;
}

void setClockSource(ClockSource* s) { source = s; }

uint64_t monotonicNanos() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

int64_t clockTime() {
    if (source)
        return source->now();
    return int64_t(time(nullptr));
}

void clockServePause() {
    checkPendingSignal();
    if (screenService)
        screenService();
}

void clockPause(unsigned seconds) {
    if (screenFlush)
        screenFlush();
    if (source) {
        source->pause(seconds);
        return;
    }
    // A signal cuts the sleep short; it is seen here rather than after the
    // whole pause, and so is a resize of the terminal.
    timespec left{time_t(seconds), 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR)
        clockServePause();
    checkPendingSignal();
}

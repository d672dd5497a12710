// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstdint>

// The platform clock: the wall clock on real lines, the virtual clock of the
// simulator on the simulated line.
int64_t clockTime();   // seconds since 1 January 1970
void clockPause(unsigned seconds);
// Set by the console: `flush` at the start of every pause, so that what was
// drawn just before it is on the screen during it, and `service` whenever a
// signal (a resize of the terminal, say) wakes the pause.
void clockSetScreenHooks(void (*flush)(), void (*service)());
// What a pause does whenever something may have come during it: a pending
// signal ends the run, and the screen catches up (a resize, say). Clock
// sources that pause in steps call it between them.
void clockServePause();

// Nanoseconds on CLOCK_MONOTONIC, for measuring intervals in real time
// (never the simulator's clock).
uint64_t monotonicNanos();

struct ClockSource {
    virtual ~ClockSource() = default;
    virtual int64_t now() = 0;
    virtual void pause(unsigned seconds) = 0;
};
// nullptr goes back to the system clock.
void setClockSource(ClockSource* source);

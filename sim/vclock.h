// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstdint>

#include "platform/clock.h"

// The simulator's virtual clock, in microseconds. Every register access of
// a simulated UART advances it by one microsecond; clockPause() (through
// vclockSource()) advances it by whole seconds. Whatever runs on the line
// (UARTs, peers) is a SimClient and is run only when it falls due.

struct SimClient {
    virtual ~SimClient() = default;
    // Brings the client's time up to `micros`; returns when it next needs
    // to run (UINT64_MAX: not until something else wakes it).
    virtual uint64_t runUntil(uint64_t micros) = 0;
};

uint64_t vclockNow();
// Moves time forward, running the clients as they fall due on the way.
void vclockAdvance(uint64_t micros);
void vclockAddClient(SimClient* client);
void vclockRemoveClient(SimClient* client);
// A client needs to run at `micros`, earlier than it last said.
void vclockWake(SimClient* client, uint64_t micros);

// clockTime() on the virtual clock is epoch + whole virtual seconds.
void vclockSetEpoch(int64_t seconds);
// On: virtual time never runs ahead of the wall clock (the interactive
// simulator). Off (the default, tests): as fast as the machine goes.
void vclockSetRealPace(bool on);
bool vclockRealPace();
// When the next client falls due (UINT64_MAX: none).
uint64_t vclockNextDue();
// Time 0, epoch 0, no clients, real pace off.
void vclockReset();

// The ClockSource to hand to setClockSource() while on the simulated line.
ClockSource* vclockSource();

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"

// Byte-wide port I/O for the UART registers. An address with no device
// attached reads 0xFF and swallows writes, like an empty ISA bus. Addresses
// do not wrap at 16 bits: a window past 0xFFFF is empty.
uint8_t portIn(uint32_t address);
void portOut(uint32_t address, uint8_t value);

// The timing contract of every backend: one register access stands for one
// microsecond. The serial code counts its waits in polls, a poll being a
// register access or two, and the counts were set for a machine on which
// an access to a real UART's port takes about that long. So a bare UART is
// paced to it (paceUntil), the simulated UART advances its virtual clock by
// it, and a device that sleeps in idle() credits one poll for each
// microsecond slept.
inline constexpr uint64_t registerAccessMicros = 1;
inline constexpr uint64_t registerAccessNanos = registerAccessMicros * 1000;

// The 16550 register file behind one 8-address window.
struct UartDevice {
    virtual ~UartDevice() = default;
    virtual uint8_t readRegister(unsigned offset) = 0;
    virtual void writeRegister(unsigned offset, uint8_t value) = 0;
    // Drops DTR and RTS from inside a crash handler: async-signal-safe
    // calls only. A device with no real lines does nothing.
    virtual void dropLinesAtCrash() {}
    // The caller found nothing to do and would poll up to `polls` more
    // times, each lasting registerAccessNanos. A device with a kernel underneath may
    // block instead, until input comes, the line may send again or that
    // time has passed, and returns the polls the wait stood for. 0: it did
    // not wait, the caller polls on (a bare UART must be polled).
    virtual uint32_t idle(uint32_t polls) {
        (void)polls;
        return 0;
    }
    // How the device went away, once it has (empty while it serves).
    virtual std::string lostReason() const { return ""; }
    // The sender gave up waiting for the line to let a byte go. A device
    // whose own far end held it (not the modem's CTS or XOFF) takes that as
    // the end of the line.
    virtual void holdRanOut() {}
};

// Attaches a device at base (nullptr detaches). The caller keeps ownership.
// A window that would pass 0xFFFF is not attached. A new device at a base
// that overlaps another window replaces the old one.
void portAttach(uint32_t base, UartDevice* device);

// A run of idle polls on the device at `address`: see UartDevice::idle.
// Returns the polls to count as done (at most `polls`); signals and the
// screen get their service meanwhile. Not a register access.
uint32_t portIdle(uint32_t address, uint32_t polls);
void portDetachAll();

// Whether the device behind `address` has gone away (an adapter pulled
// out, the far end of a pty closed): true and how, or false. Everything
// read from it since gives nothing, and nothing written reaches it.
bool portLost(uint32_t address, std::string& why);
// The sender's wait for CTS and XON at `address` ran out: see UartDevice::holdRanOut.
void portHoldRanOut(uint32_t address);

// Register traffic, for tests: every portIn/portOut is appended to the
// trace while one is set (nullptr stops), and counted always.
struct PortAccess {
    uint32_t address;
    uint8_t value;
    bool write;
    bool operator==(const PortAccess&) const = default;
};
void portSetTrace(std::vector<PortAccess>* trace);
uint64_t portAccessCount();

// Pacing for the direct backend: each register access lasts at least
// registerAccessNanos, so that the poll counts keep their time.
// startNanos is a monotonicNanos() reading.
void paceUntil(uint64_t startNanos);

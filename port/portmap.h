// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "port/portio.h"

// Which line serves the COM choices; start-up hands it down from the
// command line.
struct PortLines {
    std::string comPath[4];   // comN=PATH: the device or network port behind COM1..COM4
    bool sim = false;         // the simulated line, which attaches its own UARTs
    bool direct = false;      // real UARTs by port I/O
    // How long a getty that honours UUCP locks (port/getty.h) is given
    // to let go of the line once we hold its lock; 0: refused at once.
    unsigned gettyWaitSeconds = 60;
};
void portmapSetLines(const PortLines& lines);

// The kinds of port, one backend each.
enum class PortKind { sim, direct, rfc2217, tty };

// A backend of the port map: the port words it claims and how it makes the
// device behind one. The words are those of torvane-batch (sim:N,
// direct:ADDRESS, rfc2217://HOST:PORT, a device path); a comN= value is a
// network port or a device path.
struct PortBackend {
    PortKind kind;
    const char* form;   // how its words look, for usage texts
    bool (*claims)(const std::string& word);
    // The device behind `word` for the UART window at `base`. 1 with no
    // device: the backend attaches its own (the simulated line). 0 and
    // the reason when there is none.
    int (*make)(const std::string& word, uint32_t base, std::unique_ptr<UartDevice>& device, std::string& reason);
};
// Every backend, in the order they are asked; the last (a device path)
// claims whatever the others leave.
extern const PortBackend portBackends[];
extern const unsigned portBackendCount;
const PortBackend& portBackendFor(const std::string& word);
// The forms of every port word, from the table, for usage texts.
std::string portWordForms();

// Who hears of a wait for a getty to let go of the line: `waiting` is told
// what is waited for ("waiting for mgetty (pid 7) to let go of /dev/ttyS1")
// before each poll, and returns 0 to give up; `waited` is called when the
// wait ends, whichever way.
struct PortWaitHooks {
    int (*waiting)(const std::string& what) = nullptr;
    void (*waited)() = nullptr;
};
void portmapSetWaitHooks(const PortWaitHooks& hooks);

// For one port check: attaches whatever serves `base` by the lines set
// (sim, direct, comN=PATH or the serial device at that I/O port). Returns 0
// and a reason when nothing could be attached (the address then stays empty).
int portAcquire(uint16_t base, std::string& reason);
// What the last portAcquire found beside its result.
struct PortFindings {
    std::string busy;        // refused: other programs hold the device or its lock, "NAME (pid N), ..."
    std::string staleLock;   // for the log: a stale lock that was removed
    std::string unlocked;    // the check goes on without a lock file, why: the user is told
};
const PortFindings& portFindings();
// Why the port last acquired showed no CTS, and what to do, for a device or
// a network port: 1 and the text, or 0 (another kind of port).
int portCtsOffText(std::string& text);
// Detaches and closes what portAcquire attached, and gives its lock back.
void portRelease();
// 1 when the ports are the built-in simulated line ("sim"), whose modems
// are simulations too; 0 for real devices (tty, direct, network).
int portSimulated();

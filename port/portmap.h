// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
// The I/O ports of COM1 to COM4.
extern const uint16_t portComBases[4];
// Whole text as a number in `base`, within [low, high].
bool readWholeNumber(const std::string& text, int base, unsigned long low, unsigned long high, unsigned long& value);

// The kinds of port, one backend each.
enum class PortKind { sim, direct, rfc2217, tty };

// A port word as its backend read it: what torvane-batch runs a check on.
struct PortWord {
    std::string word;                // as given on the command line
    PortKind kind = PortKind::tty;   // the port map's backend that claims the word
    std::string path;                // tty: the device path; rfc2217: the word
    int com = 0;                     // sim: 1 to 3
    uint16_t address = 0;            // direct: the UART's I/O address
};

// How a check in a process of its own is pointed at one port: torvane's
// line word, the menu choice and, when not 0, the other-address choice's address.
struct PortSelection {
    std::string lineWord;
    int choice = 1;
    uint16_t otherAddress = 0;
};

// A backend of the port map, one file each: the port words it claims and
// what both programs make of one. The words are those of torvane-batch
// (sim:N, direct:ADDRESS, rfc2217://HOST:PORT, a device path); torvane
// names a port as comN=VALUE (a network port or a device path) or puts
// every COM choice on a line by its word (sim, direct).
struct PortBackend {
    PortKind kind;
    const char* form;        // how its words look, for torvane-batch's usage text
    const char* usage;       // torvane's usage line, "WORD = what it does"
    const char* lineWord;    // torvane's word for the line (nullptr: named by comN=VALUE)
    bool PortLines::*line;   // what that word sets
    // Whether `word` is one of its words; nullptr for the device path,
    // which claims whatever the others leave.
    bool (*claims)(const std::string& word);
    // Reads a claimed batch word whole; false when it is none.
    bool (*parse)(const std::string& word, PortWord& port);
    // One name per device: the same device under two words gives the same.
    std::string (*identity)(const PortWord& port);
    // Every name the port also goes by, for the batch's check of a port
    // given twice; nullptr: its identity alone.
    std::vector<std::string> (*names)(const PortWord& port);
    // The stem of its debug log's file name before the common spelling
    // (no "/dev/", '/' and ':' replaced); nullptr: the word.
    std::string (*logStem)(const PortWord& port);
    // Whether the word names a device file of this machine, whose holders
    // the batch looks for and which may be its own terminal.
    bool deviceFile;
    PortSelection (*select)(const PortWord& port);
    // torvane's comN=VALUE (`word` whole, `value` behind "="): false and
    // why, after "torvane: WORD: ", when the value is none of this
    // backend's; nullptr: every value it claims will do.
    bool (*comValueValid)(const char* word, const char* value, std::string& why);
    // The device behind `word` for the UART window at `base`. True with no
    // device: the backend attaches its own (the simulated line). False and
    // why when there is none.
    bool (*make)(const std::string& word, uint32_t base, std::unique_ptr<UartDevice>& device, std::string& why);
    // Why this port showed no CTS, and what to do; nullptr: not told.
    std::string (*ctsOffText)(const std::string& word);
};
// A device of the backend's class, opened on `where`, for a make: false
// and why when it would not open.
template <class Device, class Where>
bool portOpened(const Where& where, std::unique_ptr<UartDevice>& device, std::string& why) {
    auto dev = std::make_unique<Device>();
    if (!dev->open(where, why))
        return false;
    device = std::move(dev);
    return true;
}
// The backends, each exported by its own file (port/<backend>port.cpp).
extern const PortBackend simBackend, directBackend, rfc2217Backend, ttyBackend;
// Every backend, in the order they are asked; the last (a device path)
// claims whatever the others leave.
extern const PortBackend* const portBackends[];
extern const unsigned portBackendCount;
const PortBackend& portBackendFor(const std::string& word);
const PortBackend& portBackendOf(PortKind kind);
// The backend of a comN=VALUE: a network port or a device, never a line.
const PortBackend& portComBackendFor(const std::string& value);
// The forms of every port word, from the table, for usage texts.
std::string portWordForms();
// torvane's usage lines of the backends, from the table: the lines' words,
// then the comN= forms as the batch lists them.
std::string portUsageLines();
// SCHEME:/... of any scheme, or rfc2217: without its slashes: a network
// port meant, which as a path would open nothing or the wrong file.
bool portWordIsUrlLike(const std::string& word);
// The network port a URL-like word meant: its HOST:PORT behind rfc2217://.
std::string portMeantNetworkPort(const std::string& word);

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
// (sim, direct, comN=PATH or the serial device at that I/O port). Returns
// false and why when nothing could be attached (the address then stays empty).
bool portAcquire(uint16_t base, std::string& why);
// What the last portAcquire found beside its result.
struct PortFindings {
    std::string busy;        // refused: other programs hold the device or its lock, "NAME (pid N), ..."
    std::string staleLock;   // for the log: a stale lock that was removed
    std::string unlocked;    // the check goes on without a lock file, why: the user is told
};
const PortFindings& portFindings();
// For the backends' make: the lines set, the wait hooks, and the findings
// they fill in.
const PortLines& portmapLines();
const PortWaitHooks& portmapWaitHooks();
PortFindings& portmapFindings();
// Why the port last acquired showed no CTS, and what to do, for a device or
// a network port: true and the text, or false (another kind of port).
bool portCtsOffText(std::string& text);
// Detaches and closes what portAcquire attached, and gives its lock back.
void portRelease();
// Whether the ports are the built-in simulated line ("sim"), whose modems
// are simulations too, not real devices (tty, direct, network).
bool portSimulated();

#pragma once
#include <cstdint>
#include <string>

// Which line serves the COM choices; start-up hands it down from the
// command line.
struct PortLines {
    std::string comPath[4];   // comN=PATH: the device behind COM1..COM4
    bool sim = false;         // the simulated line, which attaches its own UARTs
    bool direct = false;      // real UARTs by port I/O
};
void portmapSetLines(const PortLines& lines);

// For one port check: attaches whatever serves `base` by the lines set
// (sim, direct, comN=PATH or the serial device at that I/O port). Returns 0
// and a reason when nothing could be attached (the address then stays empty).
int portAcquire(uint16_t base, std::string& reason);
// Detaches and closes what portAcquire attached.
void portRelease();
// 1 when the ports are the built-in simulated line ("sim"), whose modems
// are simulations too; 0 for real devices (tty, direct).
int portSimulated();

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

// The 16550 register file behind one 8-address window.
struct UartDevice {
    virtual ~UartDevice() = default;
    virtual uint8_t readRegister(unsigned offset) = 0;
    virtual void writeRegister(unsigned offset, uint8_t value) = 0;
    // Drops DTR and RTS from inside a crash handler: async-signal-safe
    // calls only. A device with no real lines does nothing.
    virtual void dropLinesAtCrash() {}
    // The caller found nothing to do and would poll up to `polls` more
    // times, a microsecond each. A device with a kernel underneath may
    // block instead, until input comes, the line may send again or that
    // time has passed, and returns the polls the wait stood for. 0: it did
    // not wait, the caller polls on (a bare UART must be polled).
    virtual uint32_t idle(uint32_t polls) {
        (void)polls;
        return 0;
    }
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

// For one port check: attaches whatever serves `base` by the line options
// (sim, direct, comN=PATH or the serial device at that I/O port). Returns 0
// and a reason when nothing could be attached (the address then stays empty).
int portAcquire(uint16_t base, std::string& reason);
// Detaches and closes what portAcquire attached.
void portRelease();

// Where the serial device serving an I/O port is looked up; tests point
// these at a fake tree. Defaults "/sys" and "/dev".
void portmapSetSysfsRoot(const std::string& root);
void portmapSetDevRoot(const std::string& root);
// The device node whose sysfs port is `base` ("" when none).
std::string serialDeviceForPort(uint32_t base);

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

// Pacing for the direct backend: each register access lasts at least one
// microsecond, so that the poll counts keep their time.
// startNanos is a monotonicNanos() reading.
void paceUntil(uint64_t startNanos);

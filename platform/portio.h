#pragma once
#include <cstdint>
#include <string>
#include <sys/types.h>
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
    // How the device went away, once it has (empty while it serves).
    virtual std::string lostReason() const { return ""; }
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

// Whether the device behind `address` has gone away (an adapter pulled
// out, the far end of a pty closed): 1 and how, or 0. Everything read from
// it since gives nothing, and nothing written reaches it.
int portLost(uint32_t address, std::string& reason);

// Where the serial device serving an I/O port is looked up, and where the
// processes and consoles holding it are; tests point these at a fake tree.
// Defaults "/sys", "/dev" and "/proc".
void portmapSetSysfsRoot(const std::string& root);
void portmapSetDevRoot(const std::string& root);
void portmapSetProcRoot(const std::string& root);
// The device node whose sysfs port is `base` ("" when none).
std::string serialDeviceForPort(uint32_t base);
// For direct port I/O: 1 and the reason (with how to release it) when the
// kernel's serial driver serves `base` and that device is open in some
// process or is a system console; 0 when the driver leaves it alone.
int serialDriverHolds(uint32_t base, std::string& reason);
// 1 when `path` is the program's own terminal (/dev/tty, or the device of
// standard input or output), which must never be taken for a modem.
int portIsOwnTerminal(const std::string& path);
// For the reasons of a failed open: "NAME, process PID" of another process
// that holds `path` open ("" when /proc does not tell), and the advice for
// a device the user may not open (its group, and how to join it).
std::string deviceHolder(const std::string& path);
std::string permissionAdvice(const std::string& path);
// Whether the character device `dev` is a port of the kernel's serial core
// (a UART the kernel drives itself, not a USB adapter or a pty).
bool serialCoreDevice(dev_t dev);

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

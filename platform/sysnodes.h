#pragma once
#include <cstdint>
#include <string>
#include <sys/types.h>

// What the kernel tells of serial devices and the processes holding them,
// read from sysfs, /dev and /proc.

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

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// What the kernel tells of serial devices and the processes holding them,
// read from sysfs, /dev and /proc.

// Where the serial device serving an I/O port is looked up, and where the
// processes and consoles holding it are; tests point these at a fake tree.
// Defaults "/sys", "/dev" and "/proc".
void portmapSetSysfsRoot(const std::string& root);
void portmapSetDevRoot(const std::string& root);
void portmapSetProcRoot(const std::string& root);
const std::string& portmapSysfsRoot();
const std::string& portmapDevRoot();
const std::string& portmapProcRoot();
// The device node whose sysfs port is `base` ("" when none).
std::string serialDeviceForPort(uint32_t base);
// For direct port I/O: true and why (with how to release it) when the
// kernel's serial driver serves `base` and that device is open in some
// process or is a system console; false when the driver leaves it alone.
bool serialDriverHolds(uint32_t base, std::string& why);
// Whether `path` is the program's own terminal (/dev/tty, or the device of
// standard input or output), which must never be taken for a modem.
bool portIsOwnTerminal(const std::string& path);
// Whether `path` is a system console: /dev/console, a virtual console or a
// tty that the proc root's "consoles" lists. Kernel messages and a login
// prompt may share it; it is never taken for a modem.
bool portIsConsole(const std::string& path);

// A process that holds a device open, or its lock: the program's name is
// "" when /proc does not tell.
struct PortHolder {
    pid_t pid = 0;
    std::string program;
};
// The processes other than this one that hold `path` open, by pid. On a
// pseudo-terminal a process that holds the master side is the far end of
// the line (a modem emulator), not a competitor, even when it holds the
// slave side open too.
std::vector<PortHolder> portHolders(const std::string& path);
// The same for several devices in one pass over /proc: element i holds
// those of paths[i].
std::vector<std::vector<PortHolder>> portHoldersOfEach(const std::vector<std::string>& paths);
// The holders of each of `paths` as such a scan in this process has just
// found them (the batch scans once for the ports it is about to start): the
// next portHolders() of one of them, and only the next, gives them without
// a scan. Replaces what an earlier call left.
void portHoldersSeen(const std::vector<std::string>& paths, const std::vector<std::vector<PortHolder>>& holders);
// The name of process `pid`'s program ("" when none), made safe to show.
std::string processName(pid_t pid);
// "minicom (pid 42), cu (pid 7)"; a holder without a name is "pid N".
std::string holderNames(const std::vector<PortHolder>& holders);
// What the user does about them, e.g. "end that program"; ModemManager
// gets its own advice.
std::string holderAdvice(const std::vector<PortHolder>& holders);
// "PATH is in use by HOLDERS: ADVICE, then try again" (no holders: by
// "another program").
std::string portInUseReason(const std::string& path, const std::vector<PortHolder>& holders);
// The advice for a device the user may not open (its group, and how to
// join it).
std::string permissionAdvice(const std::string& path);
// Whether the character device `dev` is a port of the kernel's serial core
// (a UART the kernel drives itself, not a USB adapter or a pty).
bool serialCoreDevice(dev_t dev);

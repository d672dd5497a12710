// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <string>

#include "port/sysnodes.h"

// UUCP lock files, the way fax servers, cu and terminal programs share
// serial lines: LCK..NAME in the lock directory, holding its holder's pid as
// ten ASCII digits and a line end (older programs: a 4-byte binary pid).
// Programs differ in NAME: cu takes the device's base name (/dev/pts/3:
// LCK..3), minicom and mgetty its path below /dev with '/' as '_'
// (LCK..pts_3). A lock is looked for under every name of the real device and
// of the link it was given by, and made under every name of the real device.

// Where the lock files are; "/var/lock" unless a test points it elsewhere.
void uucpLockSetDir(const std::string& dir);

// For tests: called just before each lock name is linked, to play another
// program that makes its lock in the meantime.
void uucpLockSetLinkHook(void (*hook)(const std::string& file));

enum UucpLockState { lockFree, lockLive, lockStale, lockUnreadable };
struct UucpLock {
    UucpLockState state = lockFree;
    std::string file;      // the lock file looked at
    PortHolder holder;     // lockLive, lockStale: who wrote it
    std::string trouble;   // lockUnreadable: why
};
// The lock of the device `path` as it stands; changes nothing.
UucpLock uucpLockRead(const std::string& path);

// What taking a lock found beside its result.
struct UucpLockTaken {
    std::string refusal;     // not empty: the port must be left alone, why
    std::string busy;        // a live holder, "NAME (pid N)"
    std::string staleNote;   // stale locks that were removed, one line each
    std::string unlocked;    // no lock could be made: why ("the lock directory D cannot be written (E)")
};
// Makes this process the holder of the device's lock under each of its
// names, or under none, unless a live process holds it by any name. Stale
// locks are removed first. A lock directory that cannot be
// written leaves the port unlocked and the run going on (`unlocked` says
// so). The lock goes at uucpLockRelease, or at a crash.
UucpLockTaken uucpLockTake(const std::string& path);
// Removes the locks this process holds (each only if it still holds its pid).
void uucpLockRelease();

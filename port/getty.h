// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <string>
#include <vector>

#include "port/sysnodes.h"

// Gettys that share their line with dial-out programs the UUCP way: they
// look for a lock on it whenever the modem speaks (a RING, the answer to
// their periodic check), and when another program has locked it they close
// it and wait until the lock is gone, then take the line back and set the
// modem up again.
struct LockHonouringGetty {
    const char* program;   // the name /proc gives the process
};
extern const LockHonouringGetty lockHonouringGettys[];
extern const unsigned lockHonouringGettyCount;

// Whether `program` is one of them.
bool gettyHonoursLocks(const std::string& program);
// Whether every one of `holders` (at least one) is such a getty, so that
// taking the lock makes the line free.
bool holdersStepBack(const std::vector<PortHolder>& holders);

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "port/getty.h"

const LockHonouringGetty lockHonouringGettys[] = {
    {"mgetty"},     // data and fax
    {"vgetty"},     // mgetty's voice build
    {"faxgetty"},   // the fax server's
};
const unsigned lockHonouringGettyCount = sizeof lockHonouringGettys / sizeof lockHonouringGettys[0];

bool gettyHonoursLocks(const std::string& program) {
    for (const LockHonouringGetty& getty : lockHonouringGettys)
        if (program == getty.program)
            return true;
    return false;
}

bool holdersStepBack(const std::vector<PortHolder>& holders) {
    if (holders.empty())
        return false;
    for (const PortHolder& holder : holders)
        if (!gettyHonoursLocks(holder.program))
            return false;
    return true;
}

// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/options.h"

ProgramOptions options;

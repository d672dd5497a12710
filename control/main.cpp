// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "control/mainscreen.h"
#include "platform/options.h"
#include "control/startup.h"
#include "console/console.h"
#include "platform/signals.h"
#include "sim/simline.h"

// Start-up gives an exit code, or a negative number to go on; then the port map and screen are set
// up for the menu loop, which does not return.
int main(int argc, char** argv) {
    int code = startProgram(argc, argv);
    if (code >= 0)
        return code;

    installSignalHandlers();
    portmapSetLines(lineOptions);
    if (lineOptions.sim)
        simLineStart(true);

    // Read before the mode changes below, because leaveProgram puts this one back.
    savedMode = consoleGetMode();
    consoleSetDirectVideo(options.directVideo);
    consoleSetMode(options.textMode);
    consoleClear();
    mainScreen();
}

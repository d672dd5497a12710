// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "control/mainscreen.h"

#include <cstdlib>

#include "platform/debuglog.h"
#include "platform/options.h"
#include "control/portcheck.h"
#include "control/startup.h"
#include "frontend/screentexts.h"
#include "console/console.h"
#include "screen/menu.h"
#include "screen/window.h"
#include "serial/serial.h"
#include "store/blocks.h"

// Draws the title window and loops over the main menu, turning each result into a port check, the
// help text or the end of the run. The choice, and the typed address when there is one, go into
// globals before the log line and the check run.
int16_t portChoice = -1;
int titleWindow = -1;
void (*runPortCheck)() = portCheck;

namespace {

// Asks until the typed text reads as a non-zero address; false on Esc.
bool askOtherAddress() {
    // Zero stands for no address yet, so Esc also drops the one from an earlier check.
    otherAddress = 0;
    while (otherAddress == 0) {
        char typed[20];
        if (inputBox(otherAddressPrompt, typed, sizeof typed) == -1)
            return false;
        otherAddress = parseHexAddress(typed);
    }
    return true;
}

}   // namespace

void logPortCheckStart() {
    if (portChoice == otherPortChoice)
        debugLog("\n*** Check COM Other -- IO address: %04x\n", otherAddress);
    else
        debugLog("\n*** Check COM%d\n", portChoice);
}

void drawTitleWindow() {
    clearWindows();
    setColours(keepColour, colourCyan);
    titleWindow = openWindow(1, 1, 80, 6, 1, attrTitleFrame);
    setColours(colourBlue, colourCyan);
    windowPrintCentred(titleWindow, 1, bannerFormat, programVersion);
    windowPrintCentred(titleWindow, 2, "%s", copyrightNotice);
    buildInventory(options.programPath);
    windowPrintCentred(titleWindow, 3, "%s", coverageLine.c_str());
    windowPrintCentred(titleWindow, 4, "%s", versions.c_str());
    setColours(colourLightGrey, colourBlack);
}

int mainMenuStep() {
    int choice = runMenu(-1, -1, mainMenu);
    // Stored for every result, so after help or quit it holds no port number.
    portChoice = int16_t(choice);
    switch (choice) {
    case quitChoice:
        debugLog("\n\n*** End of run ***\n");
        // Closed after the last line, since debugLog drops text once the log is closed.
        debugLogClose();
        return choice;
    case helpChoice: showHelp(helpLines); return choice;
    case otherPortChoice:
        if (!askOtherAddress()) {
            // Only portChoice is reset; the result returned is still otherPortChoice, so
            // mainScreen shows the menu again instead of leaving.
            portChoice = -1;
            return choice;
        }
        break;
    }
    logPortCheckStart();
    runPortCheck();
    return choice;
}

void mainScreen() {
    drawTitleWindow();
    for (;;)
        if (mainMenuStep() == quitChoice)
            leaveProgram();
}

void leaveProgram() {
    closeWindow(titleWindow, 0);
    consoleSetMode(savedMode);
    consoleClear();
    // Exit comes after the clearing, because it runs debugLogReportError, whose line on stderr
    // would otherwise be wiped.
    std::exit(0);
}

#include "control/portcheck.h"

#include <string>

#include "control/debuglog.h"
#include "control/mainscreen.h"
#include "control/options.h"
#include "download/download.h"
#include "modem/modem.h"
#include "platform/console.h"
#include "platform/portio.h"
#include "screen/window.h"
#include "serial/serial.h"
#include "store/blocks.h"

int infoWindow = -1;

const MenuItem upgradeMenu[] = {
    {"Don't upgrade modem", -1, 0},
    {"Upgrade modem", 1, 0},
    {nullptr, 0, 0},
};

namespace {

// Shows the found block's version and asks; the file is closed either way.
void offerUpgrade(FILE* file, int inFlashMode) {
    if (!file) {
        reportNoFlashData();
        return;
    }
    consolePrintf("Upgrade version: %s", currentBlockHeader.versionText);
    setColours(keepColour, colourBlack);
    if (runMenu(-1, 16, upgradeMenu) != -1)
        downloadFirmware(file, inFlashMode);
    fclose(file);
}

FILE* chooseCommandModeBlock() {
    ModelCode code = modemInfo.modelCode;
    if (options.overwrite) {
        FILE* file = findBlock(options.programPath, code, 0);
        if (!file)
            file = findBlock(options.programPath, code, overwriteIgnoreMask);
        return file;
    }
    if (options.crossToR34 && !modemInfo.feature153 && modemInfo.feature147or149 && carriedFamily == carriedNewerT28)
        return findBlock(options.programPath, withFamily(code, familyNewerT28), 0);
    if (options.crossToVfc && modemInfo.vfcReported && modemInfo.feature153 && modemInfo.feature147or149 &&
        carriedFamily == carriedOlderT28)
        return findBlock(options.programPath, withFamily(code, familyOlderT28), 0);
    return findBlock(options.programPath, code, 0);
}

void checkCommandMode() {
    debugLog("*** Current version: %s\n", modemInfo.currentVersion);
    readModelAndFeatures();
    checkVfcReport();

    consoleGotoXY(2, 1);
    consolePrintf("Modem type:      %s", modemInfo.modelName);
    consoleGotoXY(2, 2);
    consolePrintf("Current version: %s", modemInfo.currentVersion);
    consoleGotoXY(2, 3);

    if (modemInfo.modelName[0] != '\0')
        debugLog("*** Modem model: %s\n", modemInfo.modelName);

    modemInfo.countryCode = readCountryCode();
    if (modemInfo.countryCode != 0)
        debugLog("*** Country code is: %d\n", modemInfo.countryCode);
    else
        debugLog("*** Country code not set or unreadable.\n");
    if ((modemInfo.modelCode & regionMask) == 0) {
        modemInfo.countryCode = 0;
        debugLog("*** Clearing country code - not an international modem.\n");
    }

    if (!modemInfo.flashCapable) {
        consolePutString("Modem does not support FLASH.");
        setColours(keepColour, colourBlack);
        showNotice("Can't upgrade modem");
        return;
    }
    offerUpgrade(chooseCommandModeBlock(), 0);
}

void checkFlashMode() {
    setBaudRate(9600);
    setXonXoff(1);
    if (!identifyFlashMode()) {
        setColours(keepColour, colourBlack);
        showNotice("No UART or Modem found");
        return;
    }
    // The boot loader only listens at 9600; the user's speed comes back after.
    uint32_t savedSpeed = options.downloadSpeed;
    options.downloadSpeed = 9600;
    debugLog("*** Modem in FLASH mode");

    consoleGotoXY(2, 1);
    consolePrintf("Modem type:      %s", modemInfo.modelName);
    consoleGotoXY(2, 2);
    consolePutString("Current version: Modem in FLASH mode, no version");
    modemInfo.countryCode = 0;
    consoleGotoXY(2, 3);

    offerUpgrade(findBlock(options.programPath, modemInfo.modelCode, 0), 1);
    options.downloadSpeed = savedSpeed;
}

}  // namespace

void portCheck() {
    modemInfo.modelName[0] = '\0';
    modemInfo.currentVersion[0] = '\0';

    std::string reason;
    if (!portAcquire(portAddress(portChoice), reason))
        debugLog("UART: %s\n", reason.c_str());

    if (!testUart(portChoice)) {
        showNotice("No UART or Modem found");
        portRelease();
        return;
    }
    debugLog("UART: good\n\n");

    setColours(keepColour, colourBrown);
    infoWindow = openWindow(6, 8, 70, 5, 1, attrPanelFrame);
    setColours(keepColour, colourBrown);
    consoleSetCursor(cursorHidden);

    openPort(portChoice);
    setBaudRate(options.commandSpeed);
    setXonXoff(1);

    if (identifyModem())
        checkCommandMode();
    else
        checkFlashMode();

    closePort();
    consoleSetCursor(cursorNormal);
    setColours(keepColour, colourBlack);
    closeWindow(infoWindow, 1);
    infoWindow = -1;
    portRelease();
}

void reportNoFlashData() {
    consolePutString("No FLASH data for this modem.");
    setColours(keepColour, colourBrown);
    int window = openWindow(6, 21, 70, 5, 1, attrPanelFrame);
    setColours(keepColour, colourBrown);
    consoleGotoXY(2, 1);
    consolePutString("This version of Torvane does not have flash data for this modem.");
    consoleGotoXY(2, 2);
    consolePrintf("You can call the Halvo BBS at %s to get the correct", supportBoardNumber);
    consoleGotoXY(2, 3);
    consolePutString("version of Torvane for your modem.");
    setColours(keepColour, colourBlack);
    showNotice("Can't upgrade modem");
    setColours(keepColour, colourBlack);
    closeWindow(window, 1);
}

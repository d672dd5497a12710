// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "control/portcheck.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/debuglog.h"
#include "control/mainscreen.h"
#include "platform/options.h"
#include "download/download.h"
#include "frontend/frontend.h"
#include "frontend/screentexts.h"
#include "modem/modem.h"
#include "port/portio.h"
#include "port/portmap.h"
#include "serial/serial.h"
#include "store/blocks.h"

namespace {

// The device went away while the check talked to it: whatever the answers
// so far seemed to say, the port failed.
bool reportIfLost() {
    std::string reason;
    if (!portLost(serialPort.base, reason))
        return false;
    debugLog("*** Port lost: %s\n", reason.c_str());
    frontEnd->portFault(reason);
    return true;
}

// Shows the found block's version and asks; the file is closed either way.
void offerUpgrade(FILE* file, int inFlashMode) {
    if (file && !blockIsSendable(currentBlockHeader)) {
        // Nothing could judge the upgrade, or the load is no firmware at all.
        debugLog("*** Block %04X unusable: version \"%s\", %lu byte\n", unsigned(currentBlockHeader.code),
                 visibleText(currentBlockHeader.versionText).c_str(),
                 static_cast<unsigned long>(currentBlockHeader.payloadLength));
        fclose(file);
        file = nullptr;
    }
    if (!file) {
        if (const char* damage = blockChainDamage(); damage[0] != '\0') {
            // The block may stand behind the break: say so, not "none".
            debugLog("*** Firmware blocks damaged: %s\n", damage);
            frontEnd->blocksDamaged(damage);
        } else {
            frontEnd->noFlashData();
        }
        return;
    }
    // What is checked, offered and sent is one copy in memory. Demo firmware
    // would leave a real modem without working firmware.
    bool offered = takePayload(file) && !demoFirmwareRefused();
    if (offered && frontEnd->offerUpgrade(currentBlockHeader.versionText, inFlashMode) != -1) {
        // The device may have gone while the menu was open: look at the
        // line before the handshake says a word into it.
        waitQuiet();
        if (!reportIfLost())
            downloadFirmware(file, inFlashMode);
    }
    dropPayload();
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
    // A cross-grade is to the family carried, when the option for it is on.
    const ModelFamily* carried = carriedFamilyRow(carriedFamily);
    CrossOption cross = carried ? carried->crossedBy : CrossOption::none;
    if (cross == CrossOption::toR34 && options.crossToR34 && !modemInfo.feature153 && modemInfo.feature147or149)
        return findBlock(options.programPath, withFamily(code, carried->family), 0);
    if (cross == CrossOption::toVfc && options.crossToVfc && modemInfo.vfcReported && modemInfo.feature153 &&
        modemInfo.feature147or149)
        return findBlock(options.programPath, withFamily(code, carried->family), 0);
    return findBlock(options.programPath, code, 0);
}

void checkCommandMode() {
    debugLog("*** Current version: %s\n", visibleText(modemInfo.currentVersion).c_str());
    readModelAndFeatures();
    checkVfcReport();

    frontEnd->modemShown(modemInfo.modelName, modemInfo.currentVersion, 0);

    if (modemInfo.modelName[0] != '\0')
        debugLog("*** Modem model: %s\n", visibleText(modemInfo.modelName).c_str());

    modemInfo.countryCode = readCountryCode();
    if (modemInfo.countryCode != 0)
        debugLog("*** Country code is: %d\n", modemInfo.countryCode);
    else
        debugLog("*** Country code not set or unreadable.\n");
    if ((modemInfo.modelCode & regionMask) == 0) {
        modemInfo.countryCode = 0;
        debugLog("*** Clearing country code - not an international modem.\n");
    }
    if (reportIfLost())
        return;

    if (!modemInfo.flashCapable) {
        frontEnd->notFlashCapable();
        return;
    }
    offerUpgrade(chooseCommandModeBlock(), 0);
}

void checkFlashMode() {
    if (reportIfLost())
        return;
    setBaudRate(9600);
    setXonXoff(1);
    if (!identifyFlashMode()) {
        if (!reportIfLost())
            frontEnd->portFault("");
        return;
    }
    // The boot loader only listens at 9600; the user's speed comes back after.
    uint32_t savedSpeed = options.downloadSpeed;
    options.downloadSpeed = 9600;
    debugLog("*** Modem in FLASH mode");

    frontEnd->modemShown(modemInfo.modelName, flashModeVersion, 1);
    modemInfo.countryCode = 0;

    offerUpgrade(findBlock(options.programPath, modemInfo.modelCode, 0), 1);
    options.downloadSpeed = savedSpeed;
}

}   // namespace

void portCheck() {
    modemInfo.modelName[0] = '\0';
    modemInfo.currentVersion[0] = '\0';

    // A getty on the line is waited for while it lets go; the log says so.
    static std::string waitLogged;
    waitLogged.clear();
    portmapSetWaitHooks({[](const std::string& what) {
                             if (what != waitLogged) {
                                 waitLogged = what;
                                 std::string line = what;
                                 line[0] = char(toupper(line[0]));
                                 debugLog("*** %s\n", line.c_str());
                             }
                             return frontEnd->lineWaiting(what);
                         },
                         [] { frontEnd->lineWaited(); }});
    std::string reason;
    if (portAcquire(portAddress(portChoice), reason))
        reason.clear();
    else
        debugLog("UART: %s\n", reason.c_str());
    const PortFindings& found = portFindings();
    for (size_t at = 0, end; at < found.staleLock.size(); at = end + 1) {
        end = std::min(found.staleLock.find('\n', at), found.staleLock.size());
        debugLog("*** %s\n", found.staleLock.substr(at, end - at).c_str());
    }
    if (!found.unlocked.empty())
        debugLog("*** No lock file: %s\n", found.unlocked.c_str());

    if (!testUart(portChoice)) {
        if (std::string why; reason.empty() && uartCtsMissing() && portCtsOffText(why))
            frontEnd->ctsOff(why);
        else
            frontEnd->portFault(reason);
        portRelease();
        return;
    }
    debugLog("UART: good\n\n");

    frontEnd->checkOpened();
    if (!found.unlocked.empty())
        frontEnd->portNote("No lock file: " + found.unlocked + ". Other programs may open the line meanwhile.");

    openPort(portChoice);
    setBaudRate(options.commandSpeed);
    setXonXoff(1);

    if (identifyModem())
        checkCommandMode();
    else
        checkFlashMode();

    closePort();
    frontEnd->checkClosed();
    portRelease();
}

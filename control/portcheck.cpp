#include "control/portcheck.h"

#include <sstream>
#include <string>
#include <vector>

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

constexpr uint8_t infoFrameAttribute = 0x61;   // blue on brown

constexpr const char* noUartNotice = "No UART or Modem found";
constexpr size_t lowerWindowText = 66;   // columns of text in the lower window
constexpr size_t lowerWindowRows = 3;

void setBackgroundIfColour(uint8_t colour) {
    if (colourMode())
        consoleSetBackground(colour);
}

// The window under the notice (screen rows 21 to 25) in the info window's
// frame, its text light grey on brown.
int openLowerWindow() {
    setBackgroundIfColour(colourBrown);
    int window = openWindow(6, 21, 70, 5, 1, infoFrameAttribute);
    setBackgroundIfColour(colourBrown);
    return window;
}

// Words to rows of `width`; a word longer than a row (a long path) is cut
// across rows, and rows past `rows` are dropped.
std::vector<std::string> wrapWords(const std::string& text, size_t width, size_t rows) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(line);
            line.clear();
        }
        for (; word.size() > width; word.erase(0, width))
            lines.push_back(word.substr(0, width));
        line += (line.empty() || word.empty() ? "" : " ") + word;
    }
    if (!line.empty())
        lines.push_back(line);
    if (lines.size() > rows)
        lines.resize(rows);
    return lines;
}

// "No UART or Modem found", and under it why, when the port itself could
// not be used; Enter or Esc closes both.
void reportPortFault(const std::string& reason) {
    setBackgroundIfColour(colourBlack);
    if (reason.empty()) {
        showNotice(noUartNotice);
        return;
    }
    std::string text = reason;
    if (text[0] >= 'a' && text[0] <= 'z')
        text[0] = char(text[0] - 'a' + 'A');
    int window = openLowerWindow();
    int row = 1;
    for (const std::string& line : wrapWords(text, lowerWindowText, lowerWindowRows)) {
        consoleGotoXY(2, row++);
        consolePutString(line.c_str());
    }
    setBackgroundIfColour(colourBlack);
    showNotice(noUartNotice);
    closeWindow(window, 1);
}

// The device went away while the check talked to it: whatever the answers
// so far seemed to say, the port failed.
bool reportIfLost() {
    std::string reason;
    if (!portLost(serialPort.base, reason))
        return false;
    debugLog("*** Port lost: %s\n", reason.c_str());
    reportPortFault(reason);
    return true;
}

// The lower window says why there is no upgrade, with the notice "Can't
// upgrade modem" over it.
void explainNoUpgrade(const char* line1, const char* line2, const char* line3) {
    int window = openLowerWindow();
    const char* lines[] = {line1, line2, line3};
    for (int row = 1; row <= 3; ++row) {
        consoleGotoXY(2, row);
        consolePutString(lines[row - 1]);
    }
    setBackgroundIfColour(colourBlack);
    showNotice("Can't upgrade modem");
    setBackgroundIfColour(colourBlack);
    closeWindow(window, 1);
}

// Demo firmware found for a real port: says why it is not offered.
void reportDemoFirmware() {
    consolePrintf("Demo firmware %s: for the simulated line only.", currentBlockHeader.versionText);
    debugLog("*** Demo firmware %s not sent to a real port\n", visibleText(currentBlockHeader.versionText).c_str());
    explainNoUpgrade("This copy of Torvane carries demo firmware, made for the simulated",
                     "modems of \"torvane sim\". A real modem would be left without working",
                     "firmware, so it is sent only to the simulated line.");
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
        reportNoFlashData();
        return;
    }
    if (!portSimulated() && payloadIsDemo(file)) {
        reportDemoFirmware();
        fclose(file);
        return;
    }
    consolePrintf("Upgrade version: %s", currentBlockHeader.versionText);
    setBackgroundIfColour(colourBlack);
    // Keys typed while the modem was being identified were not typed for
    // this question: none of them may start a flash.
    consoleDiscardTypeAhead();
    if (runMenu(-1, 16, upgradeMenu) != -1)
        downloadFirmware(file, inFlashMode);
    fclose(file);
}

FILE* chooseCommandModeBlock() {
    ModelCode code = modemInfo.modelCode;
    if (options.overwrite) {
        FILE* file = findBlock(code, 0);
        if (!file)
            file = findBlock(code, 0xB000);
        return file;
    }
    if (options.crossToR34 && !modemInfo.feature153 && modemInfo.feature147or149 && carriedFamily == 3)
        return findBlock(static_cast<ModelCode>((code & 0xF0FF) | 0x0300), 0);
    if (options.crossToVfc && modemInfo.vfcReported && modemInfo.feature153 && modemInfo.feature147or149 &&
        carriedFamily == 2)
        return findBlock(static_cast<ModelCode>((code & 0xF0FF) | 0x0100), 0);
    return findBlock(code, 0);
}

void checkCommandMode() {
    debugLog("*** Current version: %s\n", visibleText(modemInfo.currentVersion).c_str());
    readModelAndFeatures();
    checkVfcReport();

    consoleGotoXY(2, 1);
    consolePrintf("Modem type:      %s", modemInfo.modelName);
    consoleGotoXY(2, 2);
    consolePrintf("Current version: %s", modemInfo.currentVersion);
    consoleGotoXY(2, 3);

    if (modemInfo.modelName[0] != '\0')
        debugLog("*** Modem model: %s\n", visibleText(modemInfo.modelName).c_str());

    modemInfo.countryCode = readCountryCode();
    if (modemInfo.countryCode != 0)
        debugLog("*** Country code is: %d\n", modemInfo.countryCode);
    else
        debugLog("*** Country code not set or unreadable.\n");
    if ((modemInfo.modelCode & 0x3000) == 0) {
        modemInfo.countryCode = 0;
        debugLog("*** Clearing country code - not an international modem.\n");
    }
    if (reportIfLost())
        return;

    if (!modemInfo.flashCapable) {
        consolePutString("Modem does not support FLASH.");
        setBackgroundIfColour(colourBlack);
        showNotice("Can't upgrade modem");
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
            reportPortFault("");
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

    offerUpgrade(findBlock(modemInfo.modelCode, 0), 1);
    options.downloadSpeed = savedSpeed;
}

}  // namespace

void portCheck() {
    modemInfo.modelName[0] = '\0';
    modemInfo.currentVersion[0] = '\0';

    std::string reason;
    if (portAcquire(portAddress(portChoice), reason))
        reason.clear();
    else
        debugLog("UART: %s\n", reason.c_str());

    if (!testUart(portChoice)) {
        reportPortFault(reason);
        portRelease();
        return;
    }
    debugLog("UART: good\n\n");

    setBackgroundIfColour(colourBrown);
    infoWindow = openWindow(6, 8, 70, 5, 1, infoFrameAttribute);
    setBackgroundIfColour(colourBrown);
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
    setBackgroundIfColour(colourBlack);
    closeWindow(infoWindow, 1);
    infoWindow = -1;
    portRelease();
}

void reportNoFlashData() {
    consolePutString("No FLASH data for this modem.");
    char call[80];
    snprintf(call, sizeof call, "You can call the Halvo BBS at %s to get the correct", supportBoardNumber);
    explainNoUpgrade("This version of Torvane does not have flash data for this modem.", call,
                     "version of Torvane for your modem.");
}

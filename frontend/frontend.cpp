// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "frontend/frontend.h"

#include <cstdio>
#include <sstream>
#include <vector>

#include "platform/options.h"
#include "frontend/screentexts.h"
#include "console/console.h"
#include "screen/menu.h"
#include "screen/window.h"
#include "store/blocks.h"

int infoWindow = -1;

namespace {

constexpr size_t lowerWindowText = 66;   // columns of text in the lower window
constexpr size_t lowerWindowRows = 3;

int progressWindow = -1;

// A panel in the info window's frame, its text light grey on brown.
int openPanel(int16_t top, int16_t height) {
    setColours(keepColour, colourBrown);
    int window = openWindow(6, top, 70, height, 1, attrPanelFrame);
    setColours(keepColour, colourBrown);
    return window;
}

// The window under the notice (screen rows 21 to 25).
int openLowerWindow() { return openPanel(21, 5); }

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

// The lower window with three lines of text; the caller closes it.
int openLowerWindow(const char* line1, const char* line2, const char* line3) {
    int window = openLowerWindow();
    const char* lines[] = {line1, line2, line3};
    for (int row = 1; row <= 3; ++row) {
        consoleGotoXY(2, row);
        consolePutString(lines[row - 1]);
    }
    return window;
}

// Notices over the check's window stand on black.
void noticeOnBlack(const char* text) {
    setColours(keepColour, colourBlack);
    showNotice(text);
}

// The lower window says why there is no upgrade, with the notice "Can't
// upgrade modem" over it.
void explainNoUpgrade(const char* line1, const char* line2, const char* line3) {
    int window = openLowerWindow(line1, line2, line3);
    setColours(keepColour, colourBlack);
    showNotice(cannotUpgradeNotice);
    setColours(keepColour, colourBlack);
    closeWindow(window, 1);
}

// The lower window with `text` wrapped into it, begun with a capital; the
// caller closes it.
int openTextWindow(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = char(text[0] - 'a' + 'A');
    int window = openLowerWindow();
    int row = 1;
    for (const std::string& line : wrapWords(text, lowerWindowText, lowerWindowRows)) {
        consoleGotoXY(2, row++);
        consolePutString(line.c_str());
    }
    return window;
}

// The lower window with `reason` as a sentence, under `notice`; Enter or Esc
// closes both.
void explainReason(const std::string& reason, const char* notice) {
    int window = openTextWindow(reason);
    setColours(keepColour, colourBlack);
    showNotice(notice);
    closeWindow(window, 1);
}

struct ScreenFrontEnd : FrontEnd {
    int noteWindow = -1;

    // "No UART or Modem found", and under it why, when the port itself could
    // not be used.
    void portFault(const std::string& reason) override {
        setColours(keepColour, colourBlack);
        if (reason.empty()) {
            showNotice(noUartNotice);
            return;
        }
        explainReason(reason, noUartNotice);
    }

    void portNote(const std::string& note) override {
        noteWindow = openTextWindow(note);
        // The info window's text and its cursor, as before.
        selectInner(infoWindow);
        setColours(keepColour, colourBrown);
        consoleGotoXY(2, 1);
    }

    // The wait for a getty, in the lower window; Esc gives up.
    int waitWindow = -1;
    std::string waitShown;
    int lineWaiting(const std::string& what) override {
        if (what != waitShown) {
            if (waitWindow != -1)
                closeWindow(waitWindow, 1);
            waitShown = what;
            waitWindow = openTextWindow(what + ". Esc gives up.");
            setColours(keepColour, colourBlack);
        }
        for (int key; (key = consoleKeyTyped()) != -1;)
            if (key == keyEsc)
                return 0;
        return 1;
    }
    void lineWaited() override {
        if (waitWindow != -1)
            closeWindow(waitWindow, 1);
        waitWindow = -1;
        waitShown.clear();
        setColours(keepColour, colourBlack);
    }

    void checkOpened() override {
        // The inside is cleared to brown; openWindow leaves light grey on
        // black, so the brown goes back on for the window's text.
        setColours(keepColour, colourBrown);
        infoWindow = openWindow(6, 8, 70, 5, 1, attrPanelFrame);
        setColours(keepColour, colourBrown);
        consoleSetCursor(cursorHidden);
    }

    void modemShown(const char* model, const char* version, int) override {
        consoleGotoXY(2, 1);
        consolePrintf(modemTypeRow, model);
        consoleGotoXY(2, 2);
        consolePrintf(currentVersionRow, version);
        consoleGotoXY(2, 3);
    }

    void notFlashCapable() override {
        consolePutString(notFlashCapableRow);
        noticeOnBlack(cannotUpgradeNotice);
    }

    int offerUpgrade(const char* version, int) override {
        consolePrintf(upgradeVersionRow, version);
        setColours(keepColour, colourBlack);
        // Keys typed while the modem was being identified were not typed for
        // this question: none of them may start a flash.
        consoleDiscardTypeAhead();
        return runMenu(-1, 16, upgradeMenu);
    }

    void noFlashData() override { reportNoFlashData(); }

    void blocksDamaged(const std::string& why) override {
        consolePutString(noFlashDataRow);
        explainReason(damagedBlocksReason[0] + why + damagedBlocksReason[1], cannotUpgradeNotice);
    }

    void payloadUnreadable(const std::string& why) override {
        explainReason(unreadablePayloadReason[0] + why + unreadablePayloadReason[1], cannotUpgradeNotice);
    }

    void demoFirmware(const char* version) override {
        consolePrintf(demoFirmwareRow, version);
        explainNoUpgrade(demoFirmwareLines[0], demoFirmwareLines[1], demoFirmwareLines[2]);
    }

    void checkClosed() override {
        consoleSetCursor(cursorNormal);
        setColours(keepColour, colourBlack);
        if (noteWindow != -1)
            closeWindow(noteWindow, 1);
        noteWindow = -1;
        closeWindow(infoWindow, 1);
        infoWindow = -1;
    }

    void progressOpened() override {
        setColours(colourLightGrey, colourBrown);
        progressWindow = openWindow(6, 14, 70, 3, 0, attrPanelFrame);
        // The frame left black behind; the bar is light grey on brown.
        setColours(colourLightGrey, colourBrown);
        consoleSetCursor(cursorHidden);
    }

    void progressReached(int column, uint32_t, uint32_t) override {
        selectInner(progressWindow);
        consoleGotoXY(column, 1);
        setColours(colourLightGrey, colourBrown);
        consolePutChar('*');
    }

    void progressClosed(bool) override {
        closeWindow(progressWindow, 1);
        setColours(colourLightGrey, colourBlack);
    }

    void flashCommandFailed() override {
        // The output area is still the closed bar's inside, then the notice's.
        consoleClear();
        noticeOnBlack(flashCommandFailedNotice);
        consoleClear();
    }

    void modemRestarting() override { consoleClear(); }

    void upgradeJudged(bool upgraded) override {
        if (upgraded) {
            noticeOnBlack(upgradedNotice);
            consoleClear();
            return;
        }
        // A broken-off load leaves the modem in its boot loader at the
        // download speed, where the next check, asking at 9600, does not
        // find it; after a power cycle the loader waits at 9600.
        int recoveryWindow = openLowerWindow(recoveryLines[0], recoveryLines[1], recoveryLines[2]);
        setColours(colourLightGrey, colourBlack);
        noticeOnBlack(notUpgradedNotice);
        consoleClear();
        closeWindow(recoveryWindow, 1);
    }
};

ScreenFrontEnd screen;

}   // namespace

FrontEnd* frontEnd = &screen;

void reportNoFlashData() {
    consolePutString(noFlashDataRow);
    // A program file without a single block (torvane as installed) fails
    // every modem alike: one line between the info window and the notice
    // says so and how to add firmware, while the no-data window is shown.
    int hint = -1;
    if (!noFirmwareReason(options.programPath).empty()) {
        hint = openPanel(13, 3);
        consoleGotoXY(2, 1);
        consolePutString(noFirmwareHint);
    }
    char call[80];
    snprintf(call, sizeof call, noFlashDataLines[1], supportBoardNumber);
    explainNoUpgrade(noFlashDataLines[0], call, noFlashDataLines[2]);
    if (hint >= 0)
        closeWindow(hint, 1);
}

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "download/download.h"

#include <cstring>
#include <string>
#include <unistd.h>

#include "platform/debuglog.h"
#include "platform/options.h"
#include "frontend/frontend.h"
#include "download/handshake.h"
#include "frontend/screentexts.h"
#include "modem/modem.h"
#include "platform/clock.h"
#include "console/console.h"
#include "port/portio.h"
#include "port/portmap.h"
#include "platform/signals.h"
#include "serial/serial.h"
#include "store/blocks.h"

namespace {

// The boot loader's answers during the download are read to this many
// characters.
constexpr uint16_t streamLineLimit = 78;
constexpr size_t streamLineSize = streamLineLimit + 1;

bool startsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

bool isAbortLine(const char* line) {
    return line[0] != '\0' && (startsWith(line, "Wrong Hex") || startsWith(line, "Ready for"));
}

volatile sig_atomic_t inFlashSpan = 0;
// The judgement, once made: a run ended at the span's end says it.
const char* spanOutcome = nullptr;

// A signal that ends the run within the span says so as the log's last line.
void logEndingSignal() {
    if (inFlashSpan && spanOutcome)
        debugLog("*** Run ended by %s after the upgrade: %s\n", signalName(pendingSignal), spanOutcome);
    else if (inFlashSpan)
        debugLog("*** Run ended by %s during the upgrade\n", signalName(pendingSignal));
}

// The same from a crash, with async-signal-safe writes only.
void logCrashSignal() {
    int fd = debugLogFd();
    if (!inFlashSpan || fd < 0)
        return;
    static const char text[] = "*** Run ended by a crash during the upgrade\r\n";
    ssize_t written = write(fd, text, sizeof text - 1);
    (void)written;
}

// From the flash command to the end of the steps after the download nothing
// typed may stop or hide the upgrade: an interrupted stream leaves the modem
// in its boot loader. A hang-up lets the upgrade finish first.
void beginFlashSpan() {
    addExitHook(logEndingSignal);
    addCrashHook(logCrashSignal);
    inFlashSpan = 1;
    consolePlainKeys(true);
    holdHangUp(true);
}

void endFlashSpan() {
    consolePlainKeys(false);
    holdHangUp(false);   // ends the run here after a hang-up
    inFlashSpan = 0;
}

enum class Start { started, refused, lost };

// Puts the modem into flash mode (unless it is there already) and opens the
// bar: refused when the modem refused the flash command, lost when the port
// went (a server that set another speed) before it.
Start startDownload(int inFlashMode) {
    setBaudRate(options.downloadSpeed);
    setXonXoff(1);

    if (inFlashMode == 0) {
        char seedCommand[16];
        snprintf(seedCommand, sizeof seedCommand, "AT_D%04X\r\n", static_cast<unsigned>(handshakeSeed));
        modemCommand(seedCommand, nullptr, nullptr);
        if (std::string lost; portLost(serialPort.base, lost)) {
            // No flash command into a line that cannot carry it.
            debugLog("*** Port lost: %s\n", lost.c_str());
            setXonXoff(0);
            frontEnd->portFault(lost);
            return Start::lost;
        }
        char flashCommand[24];
        formatFlashCommand(queryChallenge(), flashCommand, sizeof flashCommand);
        sendText(flashCommand);
        debugLog("T>%s\r\n", flashCommand);
    }

    frontEnd->progressOpened();

    waitQuiet();
    waitQuiet();
    bool refused = false;
    char line[streamLineSize];
    while (!refused && bytesWaiting() != 0) {
        readAnswerLine(line, streamLineLimit);
        refused = strcmp(line, "ERROR") == 0;
    }
    if (!refused)
        return Start::started;

    setXonXoff(0);
    frontEnd->progressClosed(true);
    return Start::refused;
}

void reportFlashCommandFailed() {
    frontEnd->flashCommandFailed();
    // This modem cannot take the fast rate; the rest of the run streams slowly.
    options.downloadSpeed = 9600;
    debugLog("*** Error in flash command.\n");
}

// Reads every waiting answer line; true when one of them ends the load.
bool readStreamAnswers() {
    bool aborted = false;
    char line[streamLineSize];
    while (bytesWaiting() != 0) {
        readAnswerLine(line, streamLineLimit);
        if (isAbortLine(line))
            aborted = true;
    }
    return aborted;
}

// Sends one piece; false when the modem held the line past the bound of
// sendByte: the rest of the payload would go out blind and be lost.
bool sendPiece(const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        sendByte(data[i]);
        if (transmitHoldExpired())
            return false;
    }
    return true;
}

// Sends the loaded payload in chunks and pieces of 40 with the bar; true
// when it was aborted.
bool streamPayload() {
    const uint32_t total = loadedPayload.length;
    const uint8_t* payload = loadedPayload.bytes.get();
    uint32_t sent = 0;
    int column = 0;
    bool aborted = false;

    debugLog("*** Downloading %ld byte to modem.\n", static_cast<long>(total));
    for (uint32_t chunkAt = 0; chunkAt < total && !aborted; chunkAt += chunkSize) {
        const size_t got = total - chunkAt < chunkSize ? total - chunkAt : chunkSize;
        const uint8_t* chunk = payload + chunkAt;
        size_t offset = 0;
        size_t piece = pieceSize;
        do {
            if (offset + piece > got)
                piece = got - offset;
            if (piece != 0 && !sendPiece(chunk + offset, piece))
                aborted = true;
            offset += piece;
            sent += static_cast<uint32_t>(piece);
            int reached = barColumnFor(sent, total);
            if (reached != column) {
                column = reached;
                frontEnd->progressReached(column, sent, total);
            }
            if (readStreamAnswers())
                aborted = true;
            // A device that went away takes nothing more: no bar filling
            // over writes that fail.
            if (std::string lost; portLost(serialPort.base, lost)) {
                debugLog("*** Port lost: %s\n", lost.c_str());
                aborted = true;
            }
        } while (piece != 0 && !aborted);
    }

    debugLog(aborted ? "*** Download aborted!\n" : "*** Download completed!\n");
    frontEnd->progressClosed(aborted);
    waitQuiet();
    char line[streamLineSize];
    while (bytesWaiting() != 0) {
        readAnswerLine(line, streamLineLimit);
        debugLogFlush();
        // Only logged, as the loader's last words; the version asked for
        // next judges the load, and the front end may say why it failed.
        if (!aborted && isAbortLine(line))
            frontEnd->lateAnswer(line);
    }
    return aborted;
}

// Brings the modem back to command mode and judges the upgrade by its
// version; true when it took.
bool finishDownload(bool aborted) {
    setXonXoff(0);
    frontEnd->modemRestarting();
    clockPause(3);
    setBaudRate(options.commandSpeed);

    bool upgraded = false;
    bool answered = !aborted && identifyModem();
    if (!aborted)
        frontEnd->modemAnswered(answered);
    if (answered) {
        const char* sentVersion = currentBlockHeader.versionText;
        if (strncmp(modemInfo.currentVersion, sentVersion, strlen(sentVersion)) == 0) {
            queryChallenge();
            if (modemInfo.countryCode != 0) {
                char countryCommand[24];
                snprintf(countryCommand, sizeof countryCommand, "AT*NC%dZ", modemInfo.countryCode);
                modemCommand(countryCommand, nullptr, nullptr);
            } else {
                modemCommand("AT *NC22 Z", nullptr, nullptr);
            }
            clockPause(4);
            setBaudRate(38400);
            modemCommand("AT&F2&W0&W1", nullptr, nullptr);
            upgraded = true;
        }
    }
    return upgraded;
}

}   // namespace

int barColumnFor(uint32_t sent, uint32_t total) {
    if (total == 0)
        return 0;
    uint32_t perColumn = total / barColumns;
    uint64_t reached;
    if (perColumn == 0)
        // Too short a payload for whole bytes per column: spread it over the bar.
        reached = static_cast<uint64_t>(sent) * barColumns / total;
    else
        reached = sent / perColumn;
    // Short payloads leave a remainder worth more columns; the bar has 68.
    return reached > static_cast<uint64_t>(barColumns) ? barColumns : static_cast<int>(reached);
}

bool takePayload(FILE* file) {
    std::string why;
    if (loadedPayload.loaded || loadPayload(file, why))
        return true;
    debugLog("*** Payload not read, nothing sent: %s\n", why.c_str());
    frontEnd->payloadUnreadable(why);
    return false;
}

bool demoFirmwareRefused() {
    if (portSimulated() || !payloadIsDemo())
        return false;
    debugLog("*** Demo firmware %s not sent to a real port\n", visibleText(currentBlockHeader.versionText).c_str());
    frontEnd->demoFirmware(currentBlockHeader.versionText);
    return true;
}

void downloadFirmware(FILE* file, int inFlashMode) {
    // The port check took the payload in already; a caller that did not has
    // it taken here, still before anything is sent. The bytes judged here
    // are the bytes sent.
    if (!takePayload(file) || demoFirmwareRefused()) {
        dropPayload();
        return;
    }
    beginFlashSpan();
    Start start = startDownload(inFlashMode);
    bool started = start == Start::started;
    bool upgraded = started && finishDownload(streamPayload());
    // The log names the notice the user gets; a lost port got its reason.
    spanOutcome = start == Start::lost ? nullptr
                  : !started           ? flashCommandFailedNotice
                  : upgraded           ? upgradedNotice
                                       : notUpgradedNotice;
    endFlashSpan();
    spanOutcome = nullptr;
    dropPayload();
    if (start == Start::refused)
        reportFlashCommandFailed();
    else if (started)
        frontEnd->upgradeJudged(upgraded);
}

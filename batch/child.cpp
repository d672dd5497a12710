// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include "batch/batch.h"
#include "platform/debuglog.h"
#include "control/mainscreen.h"
#include "platform/options.h"
#include "control/portcheck.h"
#include "control/startup.h"
#include "frontend/frontend.h"
#include "frontend/screentexts.h"
#include "modem/modem.h"
#include "port/portio.h"
#include "port/portmap.h"
#include "platform/signals.h"
#include "serial/serial.h"
#include "sim/simline.h"
#include "store/blocks.h"

namespace {

// The batch's side of the front-end seam: where the screen would ask, it
// decides; what the screen would show goes to the parent as report lines.
struct LineReporter : FrontEnd {
    int fd = -1;
    pid_t parent = 0;
    bool force = false;
    bool dryRun = false;
    bool inFlashMode = false;
    bool pastFlashCommand = false;
    std::string abortReason;   // empty unless the stream was aborted
    std::string lateLine;      // an abort line after the last piece
    bool answered = false;     // the modem answered after the download
    bool resultSent = false;

    void send(const char* key, const std::string& value) {
        sendReport(fd, key, value);
        // A closed pipe: nobody is left to read what happens here.
        if (errno == EPIPE)
            noteHangUp();
    }
    void result(PortResult result, const std::string& reason = "") {
        if (resultSent)
            return;
        resultSent = true;
        send("result", std::string(resultWord(result)) + (reason.empty() ? "" : " " + reason));
    }

    void portFault(const std::string& reason) override {
        if (const std::string& busy = portFindings().busy; !busy.empty())
            result(PortResult::busy, busy);
        else if (reason.empty())
            result(PortResult::noModem);
        else
            result(PortResult::failed, reason);
    }
    void ctsOff(const std::string& reason) override { result(PortResult::noModem, reason); }
    void checkOpened() override { send("phase", "identifying"); }
    // A state of its own: the getty it waits for, once per change.
    std::string waitSent;
    int lineWaiting(const std::string& what) override {
        std::string state = what.substr(0, what.find(" to let go of "));
        if (state != waitSent)
            send("phase", waitSent = state);
        return 1;
    }
    void portNote(const std::string&) override {}   // the port's log has it
    void modemShown(const char* model, const char* version, int flashMode) override {
        send("model", model);
        send("before", flashMode ? "flash mode" : version);
    }
    void notFlashCapable() override { result(PortResult::failed, "Modem does not support FLASH."); }

    int offerUpgrade(const char* version, int flashMode) override {
        inFlashMode = flashMode != 0;
        send("offer", version);
        // Current: nothing is downloaded, so no version is read after one.
        if (!inFlashMode && !force && strncmp(modemInfo.currentVersion, version, strlen(version)) == 0) {
            result(PortResult::current);
            return -1;
        }
        if (dryRun) {
            result(inFlashMode ? PortResult::wouldReflash : PortResult::wouldUpgrade);
            return -1;
        }
        // From the flash command on, Ctrl-C no longer stops this port: a
        // modem left half-flashed is worse than a late stop. One that came
        // before this point still ends the run here, and so does a parent
        // gone (its hang-up, or the pipe found closed just below).
        signal(SIGINT, SIG_IGN);
        send("phase", "flash command");
        if (getppid() != parent)
            noteHangUp();
        checkPendingSignal();
        pastFlashCommand = true;
        return 1;
    }
    void noFlashData() override {
        // When the file offers no model anything, the file is the reason.
        result(PortResult::noFirmware, noFirmwareReason(options.programPath));
    }
    void blocksDamaged(const std::string& why) override {
        result(PortResult::failed, "firmware blocks damaged: " + why);
    }
    void payloadUnreadable(const std::string& why) override { result(PortResult::failed, "nothing sent: " + why); }
    void demoFirmware(const char* version) override {
        result(PortResult::failed, std::string("demo firmware ") + version + " is for the simulated line only");
    }
    void checkClosed() override {}

    void progressOpened() override { send("phase", "downloading"); }
    void progressReached(int, uint32_t sent, uint32_t total) override {
        send("progress", std::to_string(sent) + " " + std::to_string(total));
    }
    void progressClosed(bool wasAborted) override {
        // Why the stream stopped, while the port still says so.
        std::string lost;
        if (!wasAborted)
            abortReason.clear();
        else if (portLost(serialPort.base, lost))
            abortReason = "port lost during the download: " + lost;
        else if (transmitHoldExpired())
            abortReason = "download aborted: the modem held the line too long";
        else
            abortReason = "download aborted by the modem";
    }
    void lateAnswer(const char* line) override {
        if (lateLine.empty())
            lateLine = line;
    }
    void flashCommandFailed() override { result(PortResult::failed, "Flash command failed"); }
    void modemRestarting() override { send("phase", "restarting"); }
    void modemAnswered(bool yes) override {
        answered = yes;
        // Only a version read now: never the one from before the download.
        if (yes)
            send("after", modemInfo.currentVersion);
    }
    // Why a modem that did not take its firmware gives no version now.
    std::string silenceReason() {
        std::string lost;
        if (portLost(serialPort.base, lost))
            return "port lost after the download: " + lost;
        if (!lateLine.empty())
            return "the modem answered \"" + reportText(lateLine.c_str()) + "\" after the last piece";
        return "no answer after the download (still in its boot loader?)";
    }
    void upgradeJudged(bool upgraded) override {
        if (upgraded) {
            result(inFlashMode ? PortResult::reflashed : PortResult::upgraded);
            return;
        }
        result(PortResult::failed, !abortReason.empty() ? abortReason
                                   : answered           ? std::string("Modem failed to upgrade")
                                                        : silenceReason());
    }
    // A stop signal ends the process: say so while the parent can hear.
    void stopped() {
        if (answered)
            result(PortResult::failed, std::string("stopped by ") + signalName(pendingSignal) +
                                           " after the download, before the modem's settings were restored");
        else if (pastFlashCommand)
            result(PortResult::failed,
                   std::string("stopped by ") + signalName(pendingSignal) +
                       " after the flash command: the modem may be left in flash mode, with only its boot "
                       "loader; switch it off and on, then run the batch on this port again to reflash it");
        else
            result(PortResult::failed, "stopped");
    }
};

LineReporter reporter;

void reportStopped() { reporter.stopped(); }

// The line word torvane takes for this port, and the menu choice it makes.
std::string selectPort(const BatchPort& port) {
    PortSelection selection = portBackendOf(port.kind).select(port);
    portChoice = int16_t(selection.choice);
    if (selection.otherAddress)
        otherAddress = selection.otherAddress;
    return selection.lineWord;
}

}   // namespace

std::string reportText(const char* text) {
    std::string clean;
    // Texts from a modem reach a terminal and a line-based pipe: no control
    // bytes, nothing beyond ASCII.
    for (const char* p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        clean += c >= 0x20 && c < 0x7F ? char(c) : '?';
    }
    return clean;
}

void sendReport(int fd, const char* key, const std::string& value) {
    std::string line = std::string(key) + " " + reportText(value.c_str()) + "\n";
    // One write per line, well under PIPE_BUF, so lines never interleave.
    if (line.size() > 512)
        line = line.substr(0, 511) + "\n";
    errno = 0;
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
}

int runPortProcess(const BatchArgs& args, const BatchPort& port, int reportFd, pid_t parent) {
    reporter.fd = reportFd;
    reporter.parent = parent;
    reporter.force = args.force;
    reporter.dryRun = args.dryRun;
    frontEnd = &reporter;

    std::vector<std::string> words{args.firmware};
    words.insert(words.end(), args.words.begin(), args.words.end());
    words.push_back(selectPort(port));
    std::vector<const char*> argv;
    for (const std::string& w : words)
        argv.push_back(w.c_str());
    // portChoice is set by selectPort; parseCommandLine leaves it alone.
    parseCommandLine(int(argv.size()), argv.data());
    // Before the log header: a file-size limit fails the write, not the run.
    installSignalHandlers();
    if (!args.logDir.empty()) {
        options.debug = true;
        std::string path = args.logDir + "/" + logFileName(port);
        if (!openDebugLog(path.c_str())) {
            reporter.result(PortResult::failed, "cannot write the debug log " + debugLogOpenError());
            return 1;
        }
        // Every log would say COM1: this one names its device.
        debugLog("*** Port: %s\n", visibleText(port.word.c_str()).c_str());
    }
    addExitHook(reportStopped);
    // The parent died before the hang-up on its death was asked for.
    if (getppid() != parent)
        noteHangUp();
    checkPendingSignal();
    portmapSetLines(lineOptions);
    if (lineOptions.sim)
        simLineStart(true);

    reporter.send("phase", "testing the port");
    buildInventory(options.programPath);
    logPortCheckStart();
    portCheck();
    debugLog("\n\n*** End of run ***\n");
    debugLogClose();
    reporter.result(PortResult::failed, "the check ended without a result");
    return 0;
}

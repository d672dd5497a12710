#include <csignal>
#include <cstring>
#include <unistd.h>

#include "batch/batch.h"
#include "control/debuglog.h"
#include "control/mainscreen.h"
#include "control/options.h"
#include "control/portcheck.h"
#include "control/startup.h"
#include "download/frontend.h"
#include "modem/modem.h"
#include "platform/portio.h"
#include "platform/portmap.h"
#include "platform/signals.h"
#include "serial/serial.h"
#include "sim/simline.h"
#include "store/blocks.h"

namespace {

// The batch's side of the front-end seam: where the screen would ask, it
// decides; what the screen would show goes to the parent as report lines.
struct LineReporter : FrontEnd {
    int fd = -1;
    bool force = false;
    bool dryRun = false;
    bool inFlashMode = false;
    std::string abortReason;   // empty unless the stream was aborted
    bool resultSent = false;

    void send(const char* key, const std::string& value) { sendReport(fd, key, value); }
    void result(const std::string& text) {
        if (resultSent)
            return;
        resultSent = true;
        send("result", text);
    }

    void portFault(const std::string& reason) override { result(reason.empty() ? "no modem" : "failed: " + reason); }
    void checkOpened() override { send("phase", "identifying"); }
    void modemShown(const char* model, const char* version) override {
        send("model", model);
        send("before", strcmp(version, flashModeVersion) == 0 ? "flash mode" : version);
    }
    void notFlashCapable() override { result("failed: Modem does not support FLASH."); }

    int offerUpgrade(const char* version, int flashMode) override {
        inFlashMode = flashMode != 0;
        send("offer", version);
        if (!inFlashMode && !force && strncmp(modemInfo.currentVersion, version, strlen(version)) == 0) {
            send("after", modemInfo.currentVersion);
            result("current");
            return -1;
        }
        if (dryRun) {
            result(inFlashMode ? "would reflash" : "would upgrade");
            return -1;
        }
        // From the flash command on, Ctrl-C no longer stops this port: a
        // modem left half-flashed is worse than a late stop. One that came
        // before this point still ends the run here.
        signal(SIGINT, SIG_IGN);
        checkPendingSignal();
        send("phase", "flash command");
        return 1;
    }
    void noFlashData() override {
        // When the file offers no model anything, the file is the reason.
        const std::string why = noFirmwareReason(options.programPath);
        result(why.empty() ? "no firmware for this model" : "no firmware for this model: " + why);
    }
    void blocksDamaged(const std::string& why) override { result("failed: firmware blocks damaged: " + why); }
    void payloadUnreadable(const std::string& why) override { result("failed: nothing sent: " + why); }
    void demoFirmware(const char* version) override {
        result(std::string("failed: demo firmware ") + version + " is for the simulated line only");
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
    void flashCommandFailed() override { result("failed: Flash command failed"); }
    void modemRestarting() override { send("phase", "restarting"); }
    void upgradeJudged(bool upgraded) override {
        // After an aborted stream the modem is not asked again.
        if (abortReason.empty())
            send("after", modemInfo.currentVersion);
        if (upgraded)
            result(inFlashMode ? "reflashed" : "upgraded");
        else
            result("failed: " + (abortReason.empty() ? std::string("Modem failed to upgrade") : abortReason));
    }
};

LineReporter reporter;

// The line word torvane takes for this port, and the menu choice it makes.
std::string selectPort(const BatchPort& port) {
    switch (port.kind) {
    case PortKind::sim: portChoice = int16_t(port.com); return "sim";
    case PortKind::direct:
        portChoice = 0;
        otherAddress = port.address;
        for (int n = 1; n <= 4; ++n)
            if (comAddressTable[n] == port.address)
                portChoice = int16_t(n);
        return "direct";
    case PortKind::tty: break;
    }
    portChoice = 1;
    return "com1=" + port.path;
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
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
}

int runPortProcess(const BatchArgs& args, const BatchPort& port, int reportFd) {
    reporter.fd = reportFd;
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
            reporter.result("failed: cannot write the debug log " + debugLogOpenError());
            return 1;
        }
    }
    portmapSetLines(lineOptions);
    if (lineOptions.sim)
        simLineStart(true);

    reporter.send("phase", "testing the port");
    buildInventory(options.programPath);
    logPortCheckStart();
    portCheck();
    debugLog("\n\n*** End of run ***\n");
    debugLogClose();
    reporter.result("failed: the check ended without a result");
    return 0;
}

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// A termination signal at any moment of a port check on the simulated line,
// where the modem lines can be seen: the run ends with 128 + the signal,
// the port's MCR goes to 0x00 (DTR and RTS dropped) on the way out, and the
// log holds every line written before the signal. A hang-up in the stream
// ends the run only once the upgrade has finished.
#include <gmock/gmock.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "tests/lib/upgrade_fixture.h"
#include "platform/signals.h"
#include "tests/lib/text_files.h"

namespace {

using ::testing::HasSubstr;

// In front of COM1's UART in the child: reports every MCR write through a
// pipe, and sends the signal when the moment comes.
struct LineSpy : UartDevice {
    SimUart& uart;
    int out = -1;
    uint32_t payloadWrites = 0;
    uint32_t strikeAtPayload = 0;   // 0: not in the stream
    int sig = 0;

    explicit LineSpy(SimUart& u) : uart(u) {}
    uint8_t readRegister(unsigned offset) override { return uart.readRegister(offset); }
    void writeRegister(unsigned offset, uint8_t value) override {
        if (offset == 4)
            dprintf(out, "M%02X\n", value);
        if (offset == 0 && !(uart.lcr() & 0x80) && LineWatch::progressOpen() && ++payloadWrites == strikeAtPayload)
            strike();
        uart.writeRegister(offset, value);
    }
    void strike() {
        dprintf(out, "S\n");
        kill(getpid(), sig);
    }
};

LineSpy* spy = nullptr;
int keyReads = 0;
int strikeAtKey = 0;   // 0: not at a key
void countKeyRead() {
    if (++keyReads == strikeAtKey)
        spy->strike();
}

struct Moment {
    const char* name;
    int atKey;            // the key read that the signal meets
    uint32_t atPayload;   // or the payload byte
    std::string lastLogLine;
};

class SignalLinesTest : public UpgradeTest {};

TEST_F(SignalLinesTest, ATerminationSignalDropsTheModemLinesAndKeepsTheLog) {
    const std::string payload = makeFirmwarePayload("V3.20", 4096, 0x1301);
    const Moment moments[] = {
        {"in the upgrade menu", 3, 0, "*** Country code is: 49"},
        {"early in the stream", 0, 41, "*** Downloading " + std::to_string(payload.size()) + " byte to modem."},
        {"late in the stream", 0, uint32_t(payload.size() - 100),
         "*** Downloading " + std::to_string(payload.size()) + " byte to modem."},
    };
    for (const Moment& m : moments) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            SCOPED_TRACE(std::string(m.name) + ", signal " + std::to_string(sig));
            freshCase();
            pack({{0x1301, "V3.20", payload}});
            ModemProfile p = modemProfileFor(0x1301);
            p.countryCode = 49;
            startLine(layoutWith(1, p));
            drawTitleWindow();
            LineSpy lineSpy(*simLineUart(1));
            portAttach(0x3F8, &lineSpy);
            spy = &lineSpy;
            keyReads = 0;
            strikeAtKey = m.atKey;
            consoleOnKeyRead(countKeyRead);
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            fflush(nullptr);
            pid_t pid = fork();
            if (pid == 0) {
                close(fds[0]);
                lineSpy.out = fds[1];
                lineSpy.sig = sig;
                lineSpy.strikeAtPayload = m.atPayload;
                installSignalHandlers();
                consolePushKeys(
                    "1\r"
                    "u\r"
                    "\r");
                mainMenuStep();
                _exit(99);   // the signal did not end the run
            }
            close(fds[1]);
            std::string report = readToEnd(fds[0]);
            close(fds[0]);
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            consoleOnKeyRead(captureScreenAtKey);
            portAttach(0x3F8, simLineUart(1));

            ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
            EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
            size_t struck = report.find("S\n");
            ASSERT_NE(struck, std::string::npos) << report;
            EXPECT_NE(report.rfind("M0B\n", struck), std::string::npos) << "the port was not open: " << report;
            EXPECT_EQ(report.substr(report.size() - 4), "M00\n") << report;
            // In the stream the signal says so as the last line; a hang-up
            // lets the upgrade finish first.
            std::string log = logText();
            std::string last = m.lastLogLine + "\n";
            if (m.atPayload) {
                const std::string ended = "*** Run ended by " + std::string(signalName(sig)) + " during the upgrade\n";
                const std::string judged = "*** Run ended by SIGHUP after the upgrade: Modem upgraded successfully\n";
                last = sig == SIGHUP ? "R>OK\r\n" + judged : last + ended;
                if (sig == SIGHUP) {
                    EXPECT_THAT(log, HasSubstr(dosText("*** Download completed!\n")));
                }
            }
            last = dosText(last);
            ASSERT_GE(log.size(), last.size());
            EXPECT_EQ(log.substr(log.size() - last.size()), last);
        }
    }
}

}   // namespace

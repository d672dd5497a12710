// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// Port checks on real devices that fail: the reason under the notice when a
// port cannot be opened, and a device that goes away in the middle of a
// check or a download. Pseudo-terminals stand in for the serial devices.
#include <gmock/gmock.h>

#include <cctype>
#include <utility>

#include "tests/lib/upgrade_fixture.h"
#include "platform/signals.h"
#include "port/sysnodes.h"
#include "tests/lib/modem_process.h"
#include "tests/lib/pty.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The far end of a pty as a child process: for each step it waits for the
// text and answers, then takes `thenRead` more bytes and goes away, closing
// the master as a pulled adapter would end the line.
struct VanishingFarEnd {
    pid_t pid = -1;
    VanishingFarEnd(PtyPair& pty, std::vector<std::pair<std::string, std::string>> steps, size_t thenRead) {
        pid = fork();
        if (pid == 0) {
            std::string seen;
            auto readUntil = [&](auto done) {
                while (!done()) {
                    pollfd p{pty.master, POLLIN, 0};
                    char buf[256];
                    ssize_t n = poll(&p, 1, 10000) > 0 ? read(pty.master, buf, sizeof buf) : -1;
                    if (n <= 0)
                        return;
                    seen.append(buf, size_t(n));
                }
            };
            for (const auto& [expect, answer] : steps) {
                readUntil([&] { return seen.find(expect) != std::string::npos; });
                seen.clear();
                ssize_t n = write(pty.master, answer.data(), answer.size());
                (void)n;
            }
            readUntil([&] { return seen.size() >= thenRead; });
            _exit(0);
        }
        close(pty.master);   // the child holds the only master now
        pty.master = -1;
    }
    ~VanishingFarEnd() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Never waits: the pauses after a download pass at once.
struct NoPauses : ClockSource {
    int64_t now() override { return 0x6000'0000; }
    void pause(unsigned) override {}
};

std::string withoutBlanks(std::string text) {
    std::erase(text, ' ');
    return text;
}

std::string capitalised(std::string text) {
    text[0] = char(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

// The lock file as it stood at each key read (empty: there was none).
std::string watchedLock;
std::vector<std::string> locksAtKeys;
void captureScreenAndLock() {
    captureScreenAtKey();
    locksAtKeys.push_back(access(watchedLock.c_str(), F_OK) == 0 ? readFileText(watchedLock) : "");
}

bool nothingSent(const PtyPair& pty) {
    pollfd p{pty.master, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

class PortFaultTest : public UpgradeTest {
protected:
    NoPauses clock;
    void SetUp() override {
        UpgradeTest::SetUp();
        lineOptions.sim = false;
        portmapSetLines(lineOptions);
        portmapSetSysfsRoot(dir);   // no serial devices of its own
        portmapSetDevRoot(dir);
        setClockSource(&clock);
    }
    void TearDown() override {
        setClockSource(nullptr);
        portRelease();
        portmapSetSysfsRoot("/nonexistent");
        portmapSetDevRoot("/nonexistent");
        UpgradeTest::TearDown();
    }
    // The rows of the window under the notice, joined by blanks; each must
    // end inside the frame.
    static std::string lowerWindowText(const Screen& s) {
        std::string text;
        for (int row = 22; row <= 24; ++row) {
            EXPECT_EQ(uint8_t(s[row][74]), 0xBA) << "row " << row << " runs over the frame";
            std::string line = s[row].substr(7, 66);
            while (!line.empty() && line.back() == ' ')
                line.pop_back();
            if (!line.empty())
                text += (text.empty() ? "" : " ") + line;
        }
        return text;
    }
};

// Each way a port cannot be opened: the notice as before, and under it why.
TEST_F(PortFaultTest, ReasonWindowForEachOpenFailure) {
    PtyPair held, terminal;
    struct Case {
        const char* name;
        int com;
        std::string path;   // comN=PATH, or none; @ is the scratch directory
        std::string reason;
        const char* keys;
    };
    const std::string longName = std::string(70, 'p');
    const Case cases[] = {
        {"missing path", 1, "@/ttyUSB9", "cannot open @/ttyUSB9: No such file or directory", "\r"},
        {"path longer than a row", 3, "@/" + longName, "cannot open @/" + longName + ": No such file or directory",
         "\r"},
        {"not a serial device", 1, "@/notatty", "@/notatty is not a serial device", "\x1b"},
        {"in use", 4, held.slavePath, held.slavePath + " is in use by e2e_tests (pid ", "\r"},
        {"own terminal", 1, terminal.slavePath,
         terminal.slavePath + " is this program's own terminal, not the modem's serial device", "\r"},
        {"no device at the I/O port", 2, "", "no serial device at I/O port 0x2f8", "\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        pack({});
        std::ofstream(dir + "/notatty") << "";
        drawTitle();
        std::string titleLog = logText();
        DeviceHolder holder(held.slavePath);
        auto inDir = [&](std::string text) {
            if (size_t at = text.find('@'); at != std::string::npos)
                text.replace(at, 1, dir);
            return text;
        };
        std::string reason = inDir(c.reason);
        if (c.path == held.slavePath)
            reason += std::to_string(holder.pid) + "): end that program, then try again";
        lineOptions.comPath[c.com - 1] = inDir(c.path);
        portmapSetLines(lineOptions);
        int terminalFd = ::open(terminal.slavePath.c_str(), O_RDWR | O_NOCTTY);
        int savedInput = ::dup(STDIN_FILENO);
        ::dup2(terminalFd, STDIN_FILENO);
        consolePushKeys(c.keys);
        checkPort(c.com);
        ::dup2(savedInput, STDIN_FILENO);
        ::close(savedInput);
        ::close(terminalFd);

        ASSERT_EQ(screens().size(), 1u);
        const Screen& shown = screens()[0];
        EXPECT_THAT(shown[17], HasSubstr("No UART or Modem found"));
        EXPECT_EQ(shown[8], before[8]) << "no info window";
        EXPECT_EQ(uint8_t(shown[21][5]), 0xC9) << "the window's frame";
        // A word longer than a row is cut across rows.
        EXPECT_EQ(withoutBlanks(lowerWindowText(shown)), withoutBlanks(capitalised(reason)));
        EXPECT_THAT(logText().substr(titleLog.size()), StartsWith(dosText("UART: " + reason + "\n")));
        expectCleanEnd(c.com);
    }
}

// The line goes away after the modem told its version: the check says the
// port failed, and why, instead of judging the modem by answers that never
// came. Unplugged, the next check says why; plugged in again, it works.
TEST_F(PortFaultTest, DeviceLostDuringIdentificationThenReplugged) {
    pack({{0x1301, "V3.20", makeFirmwarePayload("V3.20", 256, 0x1301)}});
    drawTitle();
    const std::string adapter = dir + "/ttyUSB0";
    lineOptions.comPath[0] = adapter;
    portmapSetLines(lineOptions);

    PtyPair first;
    std::filesystem::create_symlink(first.slavePath, adapter);
    {
        VanishingFarEnd farEnd(first,
                               {{"AT&F\r\n", "AT&F\r\r\nOK\r\n"},
                                {"ATI3\r\n", "ATI3\r\r\nV3.10 R34\r\n\r\nOK\r\n"},
                                {"ATI10\r\n", ""}},
                               0);
        consolePushKeys("\r");
        checkPort(1);
    }
    ASSERT_EQ(screens().size(), 1u);
    const Screen& lost = screens()[0];
    EXPECT_EQ(screenText(lost, 10, 8).substr(0, 22), "Current version: V3.10");
    EXPECT_THAT(screenText(lost, 11, 8), Not(HasSubstr("Modem does not support FLASH.")));
    EXPECT_THAT(lost[17], HasSubstr("No UART or Modem found"));
    const std::string reason = lowerWindowText(lost);
    EXPECT_THAT(reason, StartsWith(capitalised(adapter) + " went away ("));
    EXPECT_THAT(logText(), HasSubstr(dosText("*** Port lost: " + adapter + " went away (")));
    EXPECT_THAT(logText(), Not(HasSubstr("Can't upgrade")));
    expectCleanEnd(1);

    // Unplugged: the device node is gone.
    std::filesystem::remove(adapter);
    keyScreens().clear();
    consolePushKeys("\r");
    checkPort(1);
    ASSERT_EQ(screens().size(), 1u);
    EXPECT_EQ(lowerWindowText(screens()[0]), "Cannot open " + adapter + ": No such file or directory");

    // Plugged in again.
    ASSERT_EQ(access(modemTool.c_str(), X_OK), 0) << "build torvane-modem first";
    ModemProcess modem({"--model", "HalvoFax T28c International", "--firmware-version", "V3.10"});
    std::filesystem::create_symlink(modem.path, adapter);
    keyScreens().clear();
    consolePushKeys("\x1b");
    checkPort(1);
    ASSERT_EQ(screens().size(), 1u);
    EXPECT_EQ(screenText(screens()[0], 11, 8).substr(0, 22), "Upgrade version: V3.20");
    expectCleanEnd(1);
}

// The far end that goes away while the upgrade menu is open.
VanishingFarEnd* farEndToPull = nullptr;
void pullFarEndAtKey() {
    captureScreenAtKey();
    if (VanishingFarEnd* farEnd = std::exchange(farEndToPull, nullptr)) {
        kill(farEnd->pid, SIGKILL);
        waitpid(farEnd->pid, nullptr, 0);
        farEnd->pid = -1;
    }
}

// Pulled out while the upgrade menu is open: "Upgrade modem" finds the loss
// before the handshake and shows it as the check shows a loss; not a byte
// of the handshake is sent, and no recovery window speaks of flash mode.
TEST_F(PortFaultTest, DeviceLostAtTheUpgradeMenu) {
    pack({{0x1301, "V3.20", makeFirmwarePayload("V3.20", 4096, 0x1301)}});
    drawTitle();
    PtyPair pty;
    lineOptions.comPath[0] = pty.slavePath;
    portmapSetLines(lineOptions);
    const std::string path = pty.slavePath;
    VanishingFarEnd farEnd(pty,
                           {{"AT&F\r\n", "AT&F\r\r\nOK\r\n"},
                            {"ATI3\r\n", "ATI3\r\r\nV3.10 R34\r\n\r\nOK\r\n"},
                            {"ATI10\r\n", "ATI10\r\r\n1,147,153,190\r\nHalvoFax T28c International\r\n\r\nOK\r\n"},
                            {"ATI7\r\n", "ATI7\r\r\nVFC\r\n\r\nOK\r\n"},
                            {"ATI6\r\n", "ATI6\r\r\n49\r\n\r\nOK\r\n"}},
                           size_t(1) << 30);
    farEndToPull = &farEnd;
    consoleOnKeyRead(pullFarEndAtKey);
    consolePushKeys("u\r\r");
    checkPort(1);

    ASSERT_EQ(screens().size(), 3u);
    EXPECT_EQ(screenText(screens()[0], 11, 8).substr(0, 22), "Upgrade version: V3.20");
    const Screen& lost = screens()[2];
    EXPECT_THAT(lost[17], HasSubstr("No UART or Modem found"));
    EXPECT_THAT(lowerWindowText(lost), StartsWith(capitalised(path) + " went away ("));
    const std::string log = logText();
    EXPECT_THAT(log, HasSubstr(dosText("*** Port lost: " + path + " went away (")));
    EXPECT_THAT(log, Not(HasSubstr("T>AT_D")));
    EXPECT_THAT(log, Not(HasSubstr("*** Downloading")));
    expectCleanEnd(1);
}

// Pulled out during the stream: the stream stops at once as aborted, with
// the loss in the log, and the user is told the upgrade failed.
TEST_F(PortFaultTest, DeviceLostDuringTheStream) {
    const std::string payload = makeFirmwarePayload("V3.20", 60000, 0x1301);
    pack({{0x1301, "V3.20", payload}});
    PtyPair pty;
    lineOptions.comPath[0] = pty.slavePath;
    portmapSetLines(lineOptions);
    std::string reason;
    ASSERT_EQ(portAcquire(0x3F8, reason), 1) << reason;
    openPort(1);
    FILE* file = findBlock(options.programPath, 0x1301, 0);
    ASSERT_NE(file, nullptr);
    const std::string path = pty.slavePath;
    VanishingFarEnd farEnd(pty, {}, 400);
    consolePushKeys("\r");
    downloadFirmware(file, 1);
    std::fclose(file);
    closePort();

    ASSERT_EQ(screens().size(), 1u);
    EXPECT_THAT(screens()[0][17], HasSubstr("Modem failed to upgrade"));
    const std::string log = logText();
    const size_t stream = log.find("*** Downloading " + std::to_string(payload.size()) + " byte to modem.\r\n");
    ASSERT_NE(stream, std::string::npos) << log;
    const std::string ending = log.substr(stream);
    const size_t lostLine = ending.find("\r\n*** Port lost: " + path + " went away (");
    ASSERT_NE(lostLine, std::string::npos) << ending;
    EXPECT_NE(ending.find(")\r\n*** Download aborted!\r\n", lostLine), std::string::npos) << ending;
    EXPECT_THAT(ending, Not(HasSubstr("*** Download completed!")));
}

// A line that another program has open is left alone: nothing reaches it,
// and the reason names that program, not the far end that serves the line
// (a process holding the pty's master, and its slave too).
TEST_F(PortFaultTest, LineHeldByAnotherProgramIsLeftAlone) {
    pack({});
    PtyPair pty;
    drawTitle();
    DeviceHolder farEnd(pty.slavePath, false, pty.master);
    DeviceHolder reader(pty.slavePath, false);   // reads the line, locks nothing
    lineOptions.comPath[0] = pty.slavePath;
    portmapSetLines(lineOptions);
    consolePushKeys("\r");
    checkPort(1);

    ASSERT_EQ(screens().size(), 1u);
    const std::string reason = pty.slavePath + " is in use by e2e_tests (pid " + std::to_string(reader.pid) +
                               "): end that program, then try again";
    EXPECT_THAT(screens()[0][17], HasSubstr("No UART or Modem found"));
    EXPECT_EQ(lowerWindowText(screens()[0]), capitalised(reason));
    EXPECT_THAT(logText(), HasSubstr(dosText("UART: " + reason + "\n")));
    EXPECT_TRUE(nothingSent(pty)) << "bytes reached the line";
    EXPECT_TRUE(std::filesystem::is_empty(lockDir));
    expectCleanEnd(1);
}

// The line's UUCP lock at the port check. A live one refuses the port
// before anything is sent; a stale one is removed, logged, and the check
// goes on under the program's own lock, gone when the check ends; a lock
// directory that cannot be written is said under the info window, and the
// check goes on.
TEST_F(PortFaultTest, LockFilesAtThePortCheck) {
    ASSERT_EQ(access(modemTool.c_str(), X_OK), 0) << "build torvane-modem first";
    const std::string payload = makeFirmwarePayload("V3.20", 256, 0x1301);
    DeviceHolder live("/dev/null", false);
    const pid_t ended = endedPid();
    auto lockOf = [&](const std::string& pty) { return lockDir + "/LCK.." + pty.substr(pty.rfind('/') + 1); };

    // Live: refused, the lock left as it was.
    {
        PtyPair pty;
        const std::string lock = lockOf(pty.slavePath);
        std::ofstream(lock) << lockText(live.pid);
        pack({{0x1301, "V3.20", payload}});
        drawTitle();
        lineOptions.comPath[0] = pty.slavePath;
        portmapSetLines(lineOptions);
        consolePushKeys("\r");
        checkPort(1);
        ASSERT_EQ(screens().size(), 1u);
        const std::string reason = pty.slavePath + " is locked by e2e_tests (pid " + std::to_string(live.pid) + ") (" +
                                   lock + "): end that program, then try again";
        EXPECT_EQ(lowerWindowText(screens()[0]), capitalised(reason));
        EXPECT_THAT(logText(), HasSubstr(dosText("UART: " + reason + "\n")));
        EXPECT_TRUE(nothingSent(pty)) << "bytes reached the line";
        EXPECT_EQ(portFindings().busy, "e2e_tests (pid " + std::to_string(live.pid) + ")");
        EXPECT_EQ(readFileText(lock), lockText(live.pid));
        expectCleanEnd(1);
    }

    struct Case {
        const char* name;
        bool stale;   // a stale lock is there (else: the lock directory is missing)
    } cases[] = {{"stale lock", true}, {"no lock directory", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        pack({{0x1301, "V3.20", payload}});
        drawTitle();
        ModemProcess modem({"--model", "HalvoFax T28c International", "--firmware-version", "V3.10"});
        watchedLock = lockOf(modem.path);
        const std::string missing = dir + "/missing";
        if (c.stale)
            std::ofstream(watchedLock) << lockText(ended);
        else
            uucpLockSetDir(missing);
        lineOptions.comPath[0] = modem.path;
        portmapSetLines(lineOptions);
        locksAtKeys.clear();
        consoleOnKeyRead(captureScreenAndLock);
        consolePushKeys("\x1b");
        checkPort(1);
        consoleOnKeyRead(captureScreenAtKey);

        ASSERT_EQ(screens().size(), 1u);
        const Screen& offer = screens()[0];
        EXPECT_EQ(screenText(offer, 11, 8).substr(0, 22), "Upgrade version: V3.20");
        const std::string log = logText();
        if (c.stale) {
            EXPECT_THAT(log, HasSubstr(dosText("*** Removed the stale lock " + watchedLock + " of pid " +
                                               std::to_string(ended) + ", which has ended\n")));
            EXPECT_EQ(locksAtKeys[0], lockText(getpid())) << "the program's own lock during the check";
            EXPECT_EQ(offer[22], before[22]) << "nothing said under the info window";
        } else {
            const std::string why = "the lock directory " + missing + " cannot be written (No such file or directory)";
            EXPECT_EQ(lowerWindowText(offer), "No lock file: " + why + ". Other programs may open the line meanwhile.");
            EXPECT_THAT(log, HasSubstr(dosText("*** No lock file: " + why + "\n")));
        }
        EXPECT_FALSE(std::filesystem::exists(watchedLock)) << "the lock outlived the check";
        expectCleanEnd(1);
    }
}

// The program's own lock is there while it holds the port and gone on every
// way out: the check ended and Quit, a signal that ends the run, a crash.
TEST_F(PortFaultTest, OwnLockGoesOnEveryWayOut) {
    ASSERT_EQ(access(modemTool.c_str(), X_OK), 0) << "build torvane-modem first";
    struct Way {
        const char* name;
        int sig;   // raised at the upgrade menu; 0: Esc there, then Quit
    } ways[] = {{"Quit", 0}, {"SIGTERM", SIGTERM}, {"crash", SIGSEGV}};
    static int reportFd = -1;
    static int strike = 0;
    for (const Way& w : ways) {
        SCOPED_TRACE(w.name);
        freshCase();
        pack({{0x1301, "V3.20", makeFirmwarePayload("V3.20", 256, 0x1301)}});
        ModemProcess modem({"--model", "HalvoFax T28c International", "--firmware-version", "V3.10"});
        watchedLock = lockDir + "/LCK.." + modem.path.substr(modem.path.rfind('/') + 1);
        lineOptions.comPath[0] = modem.path;
        portmapSetLines(lineOptions);
        drawTitleWindow();
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            reportFd = fds[1];
            strike = w.sig;
            installSignalHandlers();
            // At the upgrade menu: the lock as it stands, then the way out.
            consoleOnKeyRead([] {
                if (access(watchedLock.c_str(), F_OK) != 0)
                    return;
                std::string lock = readFileText(watchedLock);
                (void)!write(reportFd, lock.data(), lock.size());
                if (strike)
                    raise(strike);
            });
            consolePushKeys("1\r\x1b");
            mainMenuStep();
            consoleOnKeyRead(nullptr);
            consolePushKeys("q\r");
            if (mainMenuStep() == -1)
                leaveProgram();
            _exit(99);
        }
        close(fds[1]);
        std::string report = readToEnd(fds[0]);
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(report, lockText(child));
        if (w.sig == SIGSEGV)
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
        else
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (w.sig ? 128 + w.sig : 0)) << status;
        EXPECT_FALSE(std::filesystem::exists(watchedLock)) << "the lock outlived the run";
    }
}

}   // namespace

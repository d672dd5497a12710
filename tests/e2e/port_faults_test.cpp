// Port checks on real devices that fail: the reason under the notice when a
// port cannot be opened, and a device that goes away in the middle of a
// check or a download. Pseudo-terminals stand in for the serial devices.
#include <cctype>
#include <utility>

#include "tests/lib/upgrade_fixture.h"
#include "platform/sysnodes.h"
#include "tests/lib/modem_process.h"
#include "tests/lib/pty.h"

namespace {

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
        {"in use", 4, held.slavePath, held.slavePath + " is in use by another program (e2e_tests, process ", "\r"},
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
            reason += std::to_string(holder.pid) + ")";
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
        EXPECT_NE(shown[17].find("No UART or Modem found"), std::string::npos) << shown[17];
        EXPECT_EQ(shown[8], before[8]) << "no info window";
        EXPECT_EQ(uint8_t(shown[21][5]), 0xC9) << "the window's frame";
        // A word longer than a row is cut across rows.
        EXPECT_EQ(withoutBlanks(lowerWindowText(shown)), withoutBlanks(capitalised(reason)));
        EXPECT_EQ(logText().substr(titleLog.size()).rfind(dosText("UART: " + reason + "\n"), 0), 0u);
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
    EXPECT_EQ(screenText(lost, 11, 8).find("Modem does not support FLASH."), std::string::npos);
    EXPECT_NE(lost[17].find("No UART or Modem found"), std::string::npos) << lost[17];
    const std::string reason = lowerWindowText(lost);
    EXPECT_EQ(reason.rfind(capitalised(adapter) + " went away (", 0), 0u) << reason;
    EXPECT_NE(logText().find(dosText("*** Port lost: " + adapter + " went away (")), std::string::npos);
    EXPECT_EQ(logText().find("Can't upgrade"), std::string::npos);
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
    EXPECT_NE(lost[17].find("No UART or Modem found"), std::string::npos) << lost[17];
    EXPECT_EQ(lowerWindowText(lost).rfind(capitalised(path) + " went away (", 0), 0u) << lowerWindowText(lost);
    const std::string log = logText();
    EXPECT_NE(log.find(dosText("*** Port lost: " + path + " went away (")), std::string::npos) << log;
    EXPECT_EQ(log.find("T>AT_D"), std::string::npos) << log;
    EXPECT_EQ(log.find("*** Downloading"), std::string::npos);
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
    EXPECT_NE(screens()[0][17].find("Modem failed to upgrade"), std::string::npos) << screens()[0][17];
    const std::string log = logText();
    const size_t stream = log.find("*** Downloading " + std::to_string(payload.size()) + " byte to modem.\r\n");
    ASSERT_NE(stream, std::string::npos) << log;
    const std::string ending = log.substr(stream);
    const size_t lostLine = ending.find("\r\n*** Port lost: " + path + " went away (");
    ASSERT_NE(lostLine, std::string::npos) << ending;
    EXPECT_NE(ending.find(")\r\n*** Download aborted!\r\n", lostLine), std::string::npos);
    EXPECT_EQ(ending.find("*** Download completed!"), std::string::npos);
}

}   // namespace

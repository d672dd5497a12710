// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// The built torvane-modem on a pseudo-terminal, identified through the tty
// backend in real time; and its socket mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "platform/options.h"
#include "download/download.h"
#include "modem/modem.h"
#include "console/console.h"
#include "sim/firmware.h"
#include "store/blocks.h"
#include "platform/clock.h"
#include "port/portio.h"
#include "port/ttyuart.h"
#include "serial/serial.h"
#include "tests/lib/bar_hook.h"
#include "tests/lib/modem_process.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class PtyTest : public ::testing::Test {
protected:
    TtyUart tty;
    PtyTest() { setClockSource(nullptr); }
    ~PtyTest() override {
        portDetachAll();
        tty.close();
    }
    void openOn(const std::string& path) {
        ASSERT_EQ(access(modemTool.c_str(), X_OK), 0) << "build torvane-modem first: " << modemTool;
        std::string reason;
        ASSERT_EQ(tty.open(path, reason), 1) << reason;
        portDetachAll();
        portAttach(0x3F8, &tty);
        openPort(1);
        setBaudRate(9600);
        setXonXoff(1);
        std::memset(&modemInfo, 0, sizeof modemInfo);
    }
    // A block as the program file holds it, scrambled, in a scratch file left
    // where findBlock would leave it: at the payload, the header current.
    static FILE* blockFile(const std::string& payload) {
        const std::string block = encodeBlock(0x0300, "V3.30", payload);
        FILE* file = std::tmpfile();
        std::fwrite(block.data(), 1, block.size(), file);
        std::fflush(file);
        std::fseek(file, blockHeaderSize, SEEK_SET);
        decodeBlockHeader(reinterpret_cast<const uint8_t*>(block.data()), currentBlockHeader);
        return file;
    }
    // The download from `file` streamed at 115200 on the headless screen,
    // `keys` for its notices; the file is closed after.
    static void downloadFast(FILE* file, const char* keys) {
        consoleUseHeadless();
        consolePushKeys(keys);
        options = ProgramOptions{};
        options.downloadSpeed = 115200;
        downloadFirmware(file, 0);
        std::fclose(file);
        options = ProgramOptions{};
    }
};

std::string fileText(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

TEST_F(PtyTest, IdentifiedInCommandModeAcrossAReopen) {
    ModemProcess modem({"--model", "HalvoFax T28c International", "--firmware-version", "V3.07", "--country", "44"});
    ASSERT_THAT(modem.path, StartsWith("/dev/pts/"));
    openOn(modem.path);
    ASSERT_EQ(identifyModem(), 1);
    readModelAndFeatures();
    checkVfcReport();
    EXPECT_EQ(modemInfo.modelCode, 0x1301);
    EXPECT_STREQ(modemInfo.modelName, "HalvoFax T28c International");
    EXPECT_STREQ(modemInfo.currentVersion, "V3.07");
    EXPECT_TRUE(modemInfo.flashCapable);
    EXPECT_EQ(readCountryCode(), 44);

    // The program closes the line and opens it again: the modem still serves,
    // and it learns the new speed from the terminal's settings.
    closePort();
    tty.close();
    openOn(modem.path);
    setBaudRate(57600);
    EXPECT_EQ(modemCommand("AT", nullptr, nullptr), 1);
    EXPECT_EQ(modem.stop(SIGHUP), 0);
}

// Has the modem answer `command` on the line while no program reads it, as
// a run cut off in its dialogue leaves it: the answer waits in the pty's
// input queue for the next opener. Returns the answer left there ("" when
// none was).
std::string leaveStaleAnswer(const std::string& path, const std::string& command) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return "";
    termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);   // as the cut-off run left it: nothing echoed back to the modem
    tcsetattr(fd, TCSANOW, &t);
    const std::string line = command + "\r\n";
    // The answer, read whole once to learn its length; then asked again
    // and left unread until all of it has come.
    std::string answer;
    if (write(fd, line.data(), line.size()) == ssize_t(line.size()))
        for (int i = 0; i < 30000 && answer.find("OK\r\n") == std::string::npos; ++i) {
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, 1);
            char buf[256];
            if (ssize_t n = ::read(fd, buf, sizeof buf); n > 0)
                answer.append(buf, size_t(n));
        }
    int queued = 0;
    if (!answer.empty() && write(fd, line.data(), line.size()) == ssize_t(line.size()))
        for (int i = 0; i < 30000 && queued < int(answer.size()); ++i) {
            usleep(1000);
            ioctl(fd, TIOCINQ, &queued);
        }
    ::close(fd);
    return queued == int(answer.size()) ? answer : "";
}

// A run cut off while the modem answered leaves that answer on the line;
// the next run takes the answers to its own commands, not the old ones
// shifted by one command.
TEST_F(PtyTest, AnswersLeftOnTheLineAreNotTakenForNewOnes) {
    for (const char* stale : {"AT&F", "ATI3", "ATI10"}) {
        SCOPED_TRACE(stale);
        ModemProcess modem({"--model", "HalvoFax T28c International", "--firmware-version", "V3.07"});
        ASSERT_NE(leaveStaleAnswer(modem.path, stale), "") << "no answer was left on the line";
        openOn(modem.path);
        ASSERT_EQ(identifyModem(), 1);
        EXPECT_STREQ(modemInfo.currentVersion, "V3.07");
        readModelAndFeatures();
        EXPECT_EQ(modemInfo.modelCode, 0x1301);
        EXPECT_STREQ(modemInfo.modelName, "HalvoFax T28c International");
        closePort();
        tty.close();
        EXPECT_EQ(modem.stop(SIGTERM), 0);
    }
}

TEST_F(PtyTest, IdentifiedInFlashMode) {
    ModemProcess modem({"--model", "0x0101", "--flash-mode"});
    openOn(modem.path);
    ASSERT_EQ(identifyFlashMode(), 1);
    EXPECT_EQ(modemInfo.modelCode, 0x0101);
    EXPECT_STREQ(modemInfo.modelName, "HalvoFax T28c");
    EXPECT_STREQ(modemInfo.currentVersion, "T28 PC Internal");
    EXPECT_EQ(modem.stop(SIGTERM), 0);
}

TEST_F(PtyTest, UpgradeOverThePtyWritesWhatItReceived) {
    std::string received = "/tmp/torvane-modem-received-" + std::to_string(getpid());
    ModemProcess modem({"--model", "HalvoFax T28", "--received", received});
    openOn(modem.path);
    ASSERT_EQ(identifyModem(), 1);
    readModelAndFeatures();
    ASSERT_EQ(modemInfo.modelCode, 0x0300);

    std::string payload = makeFirmwarePayload("V3.30", 5000, 0x0300);
    downloadFast(blockFile(payload), "");

    // Back at 38400 after the restore; the modem reports the new version.
    setBaudRate(9600);
    ASSERT_EQ(identifyModem(), 1);
    EXPECT_STREQ(modemInfo.currentVersion, "V3.30");
    EXPECT_EQ(modem.stop(SIGTERM), 0);
    EXPECT_EQ(fileText(received), payload);
    unlink(received.c_str());
}

// The payload sent is the payload stored: the file rewritten (cut short and
// filled with other firmware) during the stream changes nothing that the
// modem receives; demo firmware, its mark after a line end, never leaves
// for this real port.
TEST_F(PtyTest, WhatIsSentIsWhatWasStored) {
    const std::string received = "/tmp/torvane-modem-received-" + std::to_string(getpid());
    const std::string firmware = makeFirmwarePayload("V3.30", 20000, 0x0300);
    for (bool demo : {false, true}) {
        SCOPED_TRACE(demo ? "demo" : "rewritten");
        unlink(received.c_str());
        ModemProcess modem({"--model", "HalvoFax T28", "--received", received});
        openOn(modem.path);
        ASSERT_EQ(identifyModem(), 1);
        const std::string payload = demo ? "\r\n" + std::string(demoFirmwareMark) + firmware : firmware;
        FILE* file = blockFile(payload);
        const std::string other = encodeBlock(0x0300, "V9.99", makeFirmwarePayload("V9.99", 5000, 0x0300));
        BarHook hook(10, [&] {
            EXPECT_EQ(ftruncate(fileno(file), 0), 0);
            EXPECT_EQ(pwrite(fileno(file), other.data(), other.size(), 0), ssize_t(other.size()));
        });
        downloadFast(file, demo ? "\r" : "");
        EXPECT_EQ(modem.stop(SIGTERM), 0);
        if (demo) {
            EXPECT_TRUE(hook.atColumn) << "a bar was drawn for demo firmware";
            EXPECT_EQ(access(received.c_str(), F_OK), -1) << "a load reached the modem";
        } else {
            EXPECT_FALSE(hook.atColumn) << "the bar never reached the column";
            EXPECT_EQ(fileText(received), payload);
        }
    }
    unlink(received.c_str());
}

// torvane-modem rings while ATI3 and AT&F are answered, before the flash and
// after the download: the modem is still judged by its new version and gets
// its country code and profiles back.
TEST_F(PtyTest, RingLinesBeforeAndAfterTheDownload) {
    std::string events = "/tmp/torvane-modem-events-" + std::to_string(getpid());
    ModemProcess modem({"--model", "HalvoFax T28", "--country", "44", "--fault", "ring=ATI3", "--fault", "ring=AT&F",
                        "--events", events});
    openOn(modem.path);
    ASSERT_EQ(identifyModem(), 1);
    EXPECT_STREQ(modemInfo.currentVersion, "V3.10");
    readModelAndFeatures();
    ASSERT_EQ(modemInfo.modelCode, 0x0300);
    modemInfo.countryCode = readCountryCode();
    ASSERT_EQ(modemInfo.countryCode, 44);

    downloadFast(blockFile(makeFirmwarePayload("V3.30", 5000, 0x0300)), "\r");
    EXPECT_EQ(modem.stop(SIGTERM), 0);

    std::string heard;
    if (FILE* f = std::fopen(events.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f))
            if (const char* command = std::strstr(line, " command "))
                heard += std::string(command + 9);
        std::fclose(f);
    }
    unlink(events.c_str());
    // The restore comes only after a download judged good.
    EXPECT_THAT(heard, HasSubstr("AT*NC44Z\nAT&F2&W0&W1\n"));
}

// A load broken off leaves the boot loader at the download speed; SIGUSR1
// switches the modem off and on, and its loader then answers at 9600.
TEST_F(PtyTest, PowerSwitchAfterABrokenLoad) {
    ModemProcess modem({"--model", "HalvoFax T28", "--fault", "wrong-hex=2000"});
    openOn(modem.path);
    ASSERT_EQ(identifyModem(), 1);
    downloadFast(blockFile(makeFirmwarePayload("V3.30", 5000, 0x0300)), "\r");

    kill(modem.pid, SIGUSR1);
    setBaudRate(9600);
    setXonXoff(1);
    EXPECT_EQ(identifyFlashMode(), 1);
    EXPECT_EQ(modemInfo.modelCode, 0x0300);
    EXPECT_EQ(modem.stop(SIGTERM), 0);
}

// The pty carries the program's settings: the modem hears nothing with DTR
// dropped (the hang-up speed B0), and takes a second stop bit as a real one
// would. (This kernel refuses other data sizes and parity on a pty.)
TEST_F(PtyTest, ModemHearsNothingWithDtrDropped) {
    ModemProcess modem({"--model", "HalvoFax T28c International"});
    // Opened before the program takes the line for itself alone.
    int fd = ::open(modem.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << strerror(errno);
    openOn(modem.path);
    termios good;
    ASSERT_EQ(tcgetattr(fd, &good), 0);
    for (bool hangUp : {true, false}) {
        SCOPED_TRACE(hangUp ? "B0" : "two stop bits");
        termios t = good;
        if (hangUp)
            cfsetospeed(&t, B0);
        else
            t.c_cflag |= CSTOPB;
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0) << strerror(errno);
        EXPECT_EQ(modemCommand("AT", nullptr, nullptr), hangUp ? 0 : 1);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &good), 0);
        EXPECT_EQ(modemCommand("AT", nullptr, nullptr), 1);
    }
    ::close(fd);
    EXPECT_EQ(modem.stop(SIGTERM), 0);
}

TEST_F(PtyTest, SocketModeServesOneConnectionAndEndsWithIt) {
    std::string path = "/tmp/torvane-modem-test-" + std::to_string(getpid());
    ModemProcess modem({"--socket", path, "--model", "HalvoFax V.32bis"});
    ASSERT_EQ(modem.path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const char cmd[] = "ATI10\r\n";
    ASSERT_EQ(write(fd, cmd, sizeof cmd - 1), ssize_t(sizeof cmd - 1));
    std::string answer;
    pollfd p{fd, POLLIN, 0};
    char buf[256];
    while (answer.find("OK\r\n") == std::string::npos && poll(&p, 1, 5000) > 0) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        answer.append(buf, size_t(n));
    }
    EXPECT_EQ(answer, "ATI10\r\r\n1,149,191\r\nHalvoFax V.32bis\r\n\r\nOK\r\n");
    close(fd);
    EXPECT_EQ(modem.stop(0), 0);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// Writes the payload as fast as the line takes it, obeying no XOFF, and
// gives what the modem answered once "Wrong Hex" came (or 60 s passed).
std::string floodIgnoringXoff(int fd, const std::string& payload) {
    std::string answer;
    size_t sent = 0;
    for (int i = 0; i < 6000 && answer.find("Wrong Hex") == std::string::npos; ++i) {
        pollfd p{fd, short(POLLIN | (sent < payload.size() ? POLLOUT : 0)), 0};
        poll(&p, 1, 10);
        if (p.revents & POLLOUT) {
            ssize_t n = write(fd, payload.data() + sent, payload.size() - sent);
            if (n > 0)
                sent += size_t(n);
        }
        char buf[256];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            answer.append(buf, size_t(n));
    }
    return answer;
}

// The boot loader's buffer is a real modem's on a pty too: a sender that
// runs on past its XOFF loses bytes, and the load fails.
TEST(TorvaneModemBuffer, ASenderThatIgnoresXoffLosesTheLoad) {
    const std::string payload = makeFirmwarePayload("V3.30", 5000, 0x0300);
    // The first erase holds XOFF for 2 s: the line brings far more than the
    // buffer takes meanwhile.
    ModemProcess modem({"--model", "HalvoFax T28", "--flash-mode", "--fault", "xoff-hold=2000000"});
    int fd = open(modem.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << modem.path;
    std::string answer = floodIgnoringXoff(fd, payload);
    EXPECT_THAT(answer, HasSubstr("\x13")) << "no XOFF came";
    EXPECT_THAT(answer, HasSubstr("Wrong Hex"));
    close(fd);
}

TEST(TorvaneModemOptions, HelpAndBadOptions) {
    auto run = [](const std::string& args) {
        int status = std::system((modemTool + " " + args + " >/dev/null 2>&1").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(run("--help"), 0);
    EXPECT_EQ(run("--model 'HalvoFax T99'"), 2);
    EXPECT_EQ(run("--fault bogus"), 2);
    EXPECT_EQ(run("--country 99999"), 2);
    EXPECT_EQ(run("--rx-buffer 64"), 2);
}

}   // namespace

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "platform/signals.h"
#include "tests/lib/sim_line_fixture.h"
#include "port/ttyuart.h"
#include "tests/lib/pty.h"

namespace {

constexpr uint16_t base = 0x3F8;

// Polls until `done` holds: the barrier for something the program or the
// kernel brings about by itself. The deadline is for a loaded machine.
template <class Check>
bool eventually(Check done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        usleep(200);
    }
    return true;
}

// Whether thread `tid` of process `pid` (this one by default) is asleep in
// ppoll, where the port sleeps through idle polls.
bool asleepInPpoll(pid_t tid, pid_t pid = 0) {
    std::ifstream f("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/task/" + std::to_string(tid) +
                    "/syscall");
    long number = -1;
    return f >> number && number == SYS_ppoll;
}

// Whether process `pid` is stopped (SIGSTOP).
bool stopped(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    for (int i = 0; i < 3 && f >> field; ++i) {
    }
    return field == "T";
}

// Whether the line discipline of the pty's slave holds input that nobody
// has read yet: a second opener sees the same queue.
bool slaveHasInput(const std::string& slavePath) {
    int fd = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    int queued = 0;
    bool has = ioctl(fd, TIOCINQ, &queued) == 0 && queued > 0;
    ::close(fd);
    return has;
}

class TtyTest : public ::testing::Test {
protected:
    PtyPair pty;
    TtyUart tty;
    std::string reason;

    TtyTest() {
        portDetachAll();
        options.debug = false;
    }
    ~TtyTest() override { portDetachAll(); }
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        ASSERT_EQ(tty.open(pty.slavePath, reason), 1) << reason;
        portAttach(base, &tty);
    }
    // Reads what the far end sent, polling as the serial code does.
    std::string readBytes(size_t count) {
        std::string got;
        for (long i = 0; i < 3000000 && got.size() < count; ++i)
            if (portIn(base + 5) & 0x01)
                got += char(portIn(base));
        return got;
    }
    termios slaveSettings() {
        termios t{};
        int fd = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        tcgetattr(fd, &t);
        ::close(fd);
        return t;
    }
};

TEST_F(TtyTest, BytesBothWaysXonXoffAsData) {
    pty.send(std::string("hello\x11\x13\xFF\0", 9));
    EXPECT_EQ(readBytes(9), std::string("hello\x11\x13\xFF\0", 9));
    EXPECT_EQ(portIn(base + 5) & 0x01, 0);
    for (char c : std::string("AT\x13\x11\r\n"))
        portOut(base, uint8_t(c));
    portIdle(base, 1);   // the sender waits: what it wrote goes out
    EXPECT_EQ(pty.receive(6), "AT\x13\x11\r\n");
}

TEST_F(TtyTest, ThreOnceTheOutputQueueDrains) {
    EXPECT_EQ(portIn(base + 5) & 0x60, 0x60);
    portOut(base, 'x');
    portIdle(base, 1);
    bool thre = false;
    for (int i = 0; i < 1000000 && !thre; ++i)
        thre = portIn(base + 5) & 0x20;
    EXPECT_TRUE(thre);
    EXPECT_EQ(pty.receive(1), "x");
}

TEST_F(TtyTest, SerialLayerRunsOverThePty) {
    EXPECT_EQ(testUart(1), 1);   // held registers pass, a pty reports CTS
    EXPECT_EQ(portIn(base + 6) & 0xB0, 0xB0);
    openPort(1);
    setBaudRate(57600);
    EXPECT_EQ(tty.speed(), 57600u);
    termios t = slaveSettings();
    EXPECT_EQ(cfgetospeed(&t), speed_t(B57600));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(t.c_cflag & (CRTSCTS | CSIZE), tcflag_t(CS8));
    EXPECT_EQ(t.c_lflag & ICANON, 0u);
    setXonXoff(1);
    sendText("ATI3\r\n");
    portIdle(base, 1);
    EXPECT_EQ(pty.receive(6), "ATI3\r\n");
    pty.send("v1.28\r\nOK\r\n");
    char line[249];
    EXPECT_EQ(readLine(line, 248), 1);
    EXPECT_STREQ(line, "v1.28");
    EXPECT_EQ(readLine(line, 248), 1);
    EXPECT_STREQ(line, "OK");
    closePort();
}

TEST_F(TtyTest, DivisorPicksTheNearestStandardSpeed) {
    struct Case {
        uint16_t divisor;
        uint32_t speed;
    };
    for (Case c : {Case{384, 300}, Case{12, 9600}, Case{1, 115200}, Case{7, 19200}, Case{2000, 50}, Case{96, 1200}}) {
        SCOPED_TRACE(c.divisor);
        writeDivisor(base, c.divisor);
        EXPECT_EQ(readDivisor(base), c.divisor);
        EXPECT_EQ(tty.speed(), c.speed);
    }
}

TEST_F(TtyTest, LoopbackStaysInsideTheUart) {
    portOut(base + 4, 0x1B);
    EXPECT_EQ(portIn(base + 6) & 0xF0, 0xB0);
    portOut(base, 'L');
    EXPECT_EQ(portIn(base + 5) & 0x01, 0x01);
    EXPECT_EQ(portIn(base), 'L');
    portOut(base + 4, 0x0B);
    EXPECT_EQ(pty.receive(1, 50), "");
}

TEST_F(TtyTest, ExclusiveWhileOpenAndClearedOnClose) {
    int probe = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (probe < 0) {
        EXPECT_EQ(errno, EBUSY);
    } else {
        // Root passes exclusive mode; the flag and the lock still show.
        int excl = 0;
        ASSERT_EQ(ioctl(probe, TIOCGEXCL, &excl), 0);
        EXPECT_EQ(excl, 1);
        EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0);
        ::close(probe);
    }
    tty.close();
    EXPECT_EQ(portIn(base + 7), 0xFF);   // closed: an empty address
    probe = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(probe, 0);
    int excl = 1;
    ASSERT_EQ(ioctl(probe, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0);
    EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0);
    flock(probe, LOCK_UN);
    ::close(probe);
    EXPECT_EQ(tty.open(pty.slavePath, reason), 1) << reason;
}

// The device is left as it was found: its own settings come back at close.
TEST(TtyOpen, CloseGivesTheDeviceItsSettingsBack) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    termios own{};
    int fd = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(tcgetattr(fd, &own), 0);
    own.c_lflag |= ICANON | ECHO;
    own.c_iflag |= IXON;
    cfsetispeed(&own, B2400);
    cfsetospeed(&own, B2400);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &own), 0);

    auto settings = [&] {
        termios t{};
        tcgetattr(fd, &t);
        return t;
    };
    TtyUart tty;
    std::string reason;
    ASSERT_EQ(tty.open(pty.slavePath, reason), 1) << reason;
    tty.writeRegister(3, 0x83);   // 57600 through the divisor latch
    tty.writeRegister(0, 2);
    tty.writeRegister(1, 0);
    tty.writeRegister(3, 0x03);
    termios raw = settings();
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(raw.c_cflag & (CSIZE | PARENB), tcflag_t(CS8));
    EXPECT_EQ(cfgetospeed(&raw), speed_t(B57600));

    tty.close();
    termios back = settings();
    EXPECT_EQ(back.c_lflag & (ICANON | ECHO), tcflag_t(ICANON | ECHO));
    EXPECT_EQ(back.c_iflag & IXON, tcflag_t(IXON));
    EXPECT_EQ(cfgetospeed(&back), speed_t(B2400));
    ::close(fd);
}

class TtyWaitTest : public TtyTest {
protected:
    void SetUp() override {
        TtyTest::SetUp();
        openPort(1);
        setBaudRate(115200);
        setXonXoff(1);
    }
    ~TtyWaitTest() override { closePort(); }
};

TEST_F(TtyWaitTest, WaitsOnASilentLineSleepInsteadOfPolling) {
    uint64_t reads = portAccessCount();
    waitQuiet();
    EXPECT_EQ(getByte(), -1);
    // 2 x 131073 polls, nearly all of them slept through.
    EXPECT_LT(portAccessCount() - reads, 2000u);
    EXPECT_EQ(bytesWaiting(), 0);
}

TEST_F(TtyWaitTest, InputDuringASleepIsTaken) {
    pid_t self = pid_t(syscall(SYS_gettid));
    bool slept = false;
    std::thread far([&] {
        slept = eventually([&] { return asleepInPpoll(self); });
        pty.send("K");
    });
    int got = getByte();
    far.join();
    EXPECT_TRUE(slept) << "getByte never slept in ppoll";
    EXPECT_EQ(got, 'K');
}

TEST_F(TtyWaitTest, XoffInMidPieceStopsTheStreamWithinThePiece) {
    std::string data;
    for (int i = 0; i < 100; ++i)
        data += char('A' + i % 26);
    sendBytes(reinterpret_cast<const uint8_t*>(data.data()), 20);
    pty.send("\x13");
    ASSERT_TRUE(eventually([&] { return slaveHasInput(pty.slavePath); })) << "the XOFF never reached the slave";
    std::string beforeXon, after;
    std::thread far([&] {
        beforeXon = pty.receive(data.size(), 300);
        pty.send("\x11");
        after = pty.receive(data.size() - beforeXon.size());
    });
    sendBytes(reinterpret_cast<const uint8_t*>(data.data()) + 20, uint16_t(data.size() - 20));
    waitQuiet();
    far.join();
    EXPECT_GE(beforeXon.size(), 20u);
    EXPECT_LE(beforeXon.size(), size_t(TtyUart::pieceBytes));
    EXPECT_EQ(beforeXon + after, data);
}

void sayHooksRan() { fprintf(stderr, "hooks ran\n"); }

TEST(TtySignal, ASignalDuringASleepEndsTheRun) {
    EXPECT_EXIT(
        {
            PtyPair pty;
            static TtyUart tty;
            std::string reason;
            if (!pty.ok() || !tty.open(pty.slavePath, reason))
                exit(1);
            installSignalHandlers();
            addExitHook(sayHooksRan);
            portDetachAll();
            portAttach(base, &tty);
            openPort(1);
            pthread_t self = pthread_self();
            pid_t tid = pid_t(syscall(SYS_gettid));
            std::thread([self, tid] {
                eventually([tid] { return asleepInPpoll(tid); });
                pthread_kill(self, SIGTERM);
            }).detach();
            for (int i = 0; i < 1000; ++i)
                getByte();
            fprintf(stderr, "not stopped\n");
            exit(0);
        },
        ::testing::ExitedWithCode(128 + SIGTERM), "hooks ran");
}

// A program that stood still longer than its wait (a loaded machine) while
// a byte came still takes the byte: the time it stood still is not the
// line's silence.
TEST(TtyStall, AByteThatCameWhileTheProgramStoodStillIsTaken) {
    EXPECT_EXIT(
        {
            PtyPair pty;
            static TtyUart tty;
            std::string reason;
            if (!pty.ok() || !tty.open(pty.slavePath, reason))
                exit(2);
            portDetachAll();
            portAttach(base, &tty);
            openPort(1);
            pid_t self = getpid();
            pid_t tid = pid_t(syscall(SYS_gettid));
            pid_t far = fork();
            if (far == 0) {
                // Stops the program in its sleep, sends, and keeps it stopped
                // past the whole wait (131072 polls, 0.13 s) before it goes on.
                if (!eventually([&] { return asleepInPpoll(tid, self); }) || kill(self, SIGSTOP) != 0 ||
                    !eventually([&] { return stopped(self); }))
                    _exit(1);
                pty.send("K");
                usleep(300000);
                kill(self, SIGCONT);
                _exit(0);
            }
            int got = getByte();
            int status = 0;
            waitpid(far, &status, 0);
            fprintf(stderr, "got %d, far end %d\n", got, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            exit(got == 'K' && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "got 75, far end 0");
}

TEST(TtyOpen, MissingOrLockedDeviceIsRefusedWithAReason) {
    TtyUart tty;
    std::string reason;
    EXPECT_EQ(tty.open("/nonexistent/ttyX", reason), 0);
    EXPECT_EQ(reason, "cannot open /nonexistent/ttyX: No such file or directory");
    EXPECT_EQ(tty.readRegister(7), 0xFF);

    EXPECT_EQ(tty.open("/dev/null", reason), 0);
    EXPECT_EQ(reason, "/dev/null is not a serial device");

    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    int holder = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(tty.open(pty.slavePath, reason), 0);
    EXPECT_EQ(reason, pty.slavePath + " is in use by another program");
    EXPECT_FALSE(tty.isOpen());
    // The refused open left the holder's exclusive state alone.
    int excl = 1;
    ioctl(holder, TIOCGEXCL, &excl);
    EXPECT_EQ(excl, 0);
    ::close(holder);
}

}   // namespace

namespace {

// The far end going away (here the pty's master closed, as when a USB
// adapter is pulled) loses the port at once: nothing more is read, nothing
// written, no wait stretches out, until it is opened again.
TEST_F(TtyTest, FarEndClosedLosesThePort) {
    std::string lost;
    EXPECT_EQ(portLost(base, lost), 0);
    pty.send("OK");
    EXPECT_EQ(readBytes(2), "OK");
    ::close(pty.master);
    pty.master = -1;
    for (int i = 0; i < 1000 && !portLost(base, lost); ++i)
        portIdle(base, 1);   // a waiting program: the port looks at the device
    ASSERT_EQ(portLost(base, lost), 1);
    EXPECT_EQ(portIn(base + 5), 0x60);   // no data, transmitter empty
    EXPECT_EQ(lost, pty.slavePath + " went away (poll: hang-up)");
    portOut(base, 'x');
    EXPECT_EQ(portIn(base + 6) & 0x10, 0x10) << "nothing holds the sender back";
    EXPECT_EQ(tty.lostReason(), lost) << "the first cause stays";

    PtyPair again;
    ASSERT_EQ(tty.open(again.slavePath, reason), 1) << reason;
    EXPECT_EQ(portLost(base, lost), 0);
    again.send("A");
    EXPECT_EQ(readBytes(1), "A");
}

}   // namespace

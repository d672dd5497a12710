/*
 * Runs the tty-backed UART against a real pseudo-terminal. Each fixture test opens the slave path
 * through the device and attaches it at the first port's address, so that port reads and writes
 * become traffic the test sees on the master. Some tests drive the registers directly, others go
 * through the serial layer on top. The far end sees written bytes once portIdle() has let them
 * out, so tests call it before they receive. The closing cases cover exclusive use and refused
 * opens.
 */
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "fixture.h"
#include "platform/tty_uart.h"
#include "pty.h"

namespace {

constexpr uint16_t base = 0x3F8;

class TtyTest : public ::testing::Test {
protected:
    PtyPair pty;
    TtyUart tty;
    std::string reason;

    TtyTest() {
        portDetachAll();
        options.debug = false;
    }
    // Detaching comes before the members are destroyed, so the port table does not keep an address
    // of a device that is gone.
    ~TtyTest() override { portDetachAll(); }
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        ASSERT_EQ(tty.open(pty.slavePath, reason), 1) << reason;
        portAttach(base, &tty);
    }
    // Reads what the far end sent, polling as the serial code does.
    std::string readBytes(size_t count) {
        std::string got;
        // The number of looks is bounded, so bytes that fail to arrive give a short string and a
        // failed comparison, not a hang.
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
    // The length of 9 keeps the trailing NUL. XON, XOFF, 0xFF and NUL are the values that terminal
    // input settings could swallow or alter.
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
    // 0xB0 is carrier detect (0x80), data set ready (0x20) and clear to send (0x10).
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
    // 115200 / 7 is about 16457, nearer to 19200 than to 9600, and 115200 / 2000 is 57.6, nearer
    // to 50 than to 75.
    for (Case c : {Case{384, 300}, Case{12, 9600}, Case{1, 115200}, Case{7, 19200},
                   Case{2000, 50}, Case{96, 1200}}) {
        SCOPED_TRACE(c.divisor);
        writeDivisor(base, c.divisor);
        // The divisor reads back as written even where the speed was rounded.
        EXPECT_EQ(readDivisor(base), c.divisor);
        EXPECT_EQ(tty.speed(), c.speed);
    }
}

TEST_F(TtyTest, LoopbackStaysInsideTheUart) {
    // 0x1B is the loopback bit 0x10 with OUT2, RTS and DTR. In loopback these come back as DCD,
    // CTS and DSR, which gives 0xB0.
    portOut(base + 4, 0x1B);
    EXPECT_EQ(portIn(base + 6) & 0xF0, 0xB0);
    portOut(base, 'L');
    EXPECT_EQ(portIn(base + 5) & 0x01, 0x01);
    EXPECT_EQ(portIn(base), 'L');
    portOut(base + 4, 0x0B);
    // After leaving loopback, 50 ms of silence on the master shows that the 'L' did not get out.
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
        // flock() locks belong to the open file description, so this second open conflicts with
        // the device's lock even inside one process.
        EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0);
        ::close(probe);
    }
    tty.close();
    EXPECT_EQ(portIn(base + 7), 0xFF);   // closed: an empty address
    probe = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(probe, 0);
    // Starts at the wrong value, so that the 0 checked below must come from the call.
    int excl = 1;
    ASSERT_EQ(ioctl(probe, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0);
    EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0);
    flock(probe, LOCK_UN);
    ::close(probe);
    EXPECT_EQ(tty.open(pty.slavePath, reason), 1) << reason;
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
    // The holder has only the lock and not exclusive mode, so the refusal must come from the lock.
    EXPECT_EQ(tty.open(pty.slavePath, reason), 0);
    EXPECT_EQ(reason, pty.slavePath + " is in use by another program");
    EXPECT_FALSE(tty.isOpen());
    // The refused open left the holder's exclusive state alone.
    int excl = 1;
    ioctl(holder, TIOCGEXCL, &excl);
    EXPECT_EQ(excl, 0);
    ::close(holder);
}

}  // namespace

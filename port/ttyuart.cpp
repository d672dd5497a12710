// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "port/sysnodes.h"
#include "port/ttyuart.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "platform/clock.h"
#include "port/uartregisters.h"

namespace {

struct Speed {
    uint32_t rate;
    speed_t code;
};

constexpr Speed standardSpeeds[] = {
    {50, B50},     {75, B75},       {110, B110},     {134, B134},     {150, B150},       {200, B200},
    {300, B300},   {600, B600},     {1200, B1200},   {1800, B1800},   {2400, B2400},     {4800, B4800},
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
};

const Speed& nearestSpeed(uint32_t rate) {
    const Speed* best = &standardSpeeds[0];
    for (const Speed& s : standardSpeeds) {
        uint32_t d = s.rate > rate ? s.rate - rate : rate - s.rate;
        uint32_t bd = best->rate > rate ? best->rate - rate : rate - best->rate;
        if (d < bd)
            best = &s;
    }
    return *best;
}

// How often the modem lines of a USB adapter are read at most: as often as
// the stream looks at CTS while it is low.
constexpr uint64_t linesSampleNanos = 1000000;

// Only where the kernel's serial core drives the UART does TIOCSERGETLSR
// read the UART's own transmitter. A USB adapter's driver answers it from
// the last status packet the adapter sent, which comes every few
// milliseconds on a real one and never says "empty" on some, so waiting
// for it would hold every byte; a pseudo-terminal has no such call.
bool transmitterReadable(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && serialCoreDevice(st.st_rdev);
}

std::string inUse(const std::string& path) { return portInUseReason(path, portHolders(path)); }

}   // namespace

bool TtyUart::open(const std::string& path, std::string& why) {
    close();
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        int e = errno;
        if (e == EBUSY)
            why = inUse(path);
        else
            why = "cannot open " + path + ": " + strerror(e);
        if (std::string advice = e == EACCES ? permissionAdvice(path) : ""; !advice.empty())
            why += "; " + advice;
        return false;
    }
    if (!isatty(fd)) {
        ::close(fd);
        why = path + " is not a serial device";
        return false;
    }
    // The lock first: exclusive mode set on a device that someone else
    // holds would have to be cleared again, under their feet.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        why = inUse(path);
        return false;
    }
    // The device's own settings are kept, to be put back at close.
    termios t;
    auto refuse = [&](bool restore) {
        why = "cannot set up " + path + ": " + strerror(errno);
        if (restore)
            tcsetattr(fd, TCSANOW, &saved_);
        ioctl(fd, TIOCNXCL);
        flock(fd, LOCK_UN);
        ::close(fd);
        return false;
    };
    if (ioctl(fd, TIOCEXCL) != 0 || tcgetattr(fd, &saved_) != 0)
        return refuse(false);
    t = saved_;
    cfmakeraw(&t);
    t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL | HUPCL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0)
        return refuse(true);

    fd_ = fd;
    path_ = path;
    askTransmitter_ = transmitterReadable(fd);
    noModemLines_ = false;
    inputsReadAt_ = 0;
    streamOpened(fd);
    // Some USB adapters ignore a speed given along with the rest of the
    // settings, so it goes in a step of its own.
    streamReady();
    // The line starts empty: what the device already holds is the answer to
    // another program's command (a run cut off in its dialogue), or bytes
    // taken at the old speed, and would be read as the answer to ours.
    tcflush(fd, TCIFLUSH);
    return true;
}

void TtyUart::close() {
    if (fd_ < 0)
        return;
    streamClosing();
    // The settings the device had before, then exclusive mode cleared, so
    // the device can be opened again while the far end still holds it; the
    // lock goes before the close. (A device that has gone takes neither.)
    tcsetattr(fd_, TCSANOW, &saved_);
    ioctl(fd_, TIOCNXCL);
    flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

std::string TtyUart::lostText(const char* call, const std::string& how) const {
    return path_ + " went away (" + call + ": " + how + ")";
}

uint32_t TtyUart::applySpeed(uint32_t rate) {
    const Speed& s = nearestSpeed(rate);
    termios t;
    if (tcgetattr(fd_, &t) != 0)
        return 0;
    cfsetispeed(&t, s.code);
    cfsetospeed(&t, s.code);
    return tcsetattr(fd_, TCSANOW, &t) == 0 ? s.rate : 0;
}

void TtyUart::applyModemControl(bool dtr, bool rts) {
    int bits = 0;
    if (ioctl(fd_, TIOCMGET, &bits) != 0)
        return;   // a pseudo-terminal has no modem lines to drive
    bits &= ~(TIOCM_DTR | TIOCM_RTS);
    if (dtr)
        bits |= TIOCM_DTR;
    if (rts)
        bits |= TIOCM_RTS;
    ioctl(fd_, TIOCMSET, &bits);
}

void TtyUart::dropLinesAtCrash() {
    int bits = TIOCM_DTR | TIOCM_RTS;
    if (fd_ >= 0)
        ioctl(fd_, TIOCMBIC, &bits);
}

uint8_t TtyUart::modemInputs() {
    // A USB adapter's driver asks the adapter on every TIOCMGET, a round
    // trip on the bus for every byte sent: where the UART cannot be read
    // directly, the lines are sampled at most once per CTS check (the
    // adapter's own buffer holds more of the line than that).
    uint64_t now = monotonicNanos();
    if (!noModemLines_ && !askTransmitter_ && inputsReadAt_ != 0 && now - inputsReadAt_ < linesSampleNanos)
        return inputs_;
    int bits = 0;
    if (noModemLines_ || ioctl(fd_, TIOCMGET, &bits) != 0) {
        // No modem-status lines (a pseudo-terminal): the far end counts as
        // always ready.
        noModemLines_ = true;
        return msrCts | msrDsr | msrDcd;
    }
    inputsReadAt_ = now;
    inputs_ = uint8_t(((bits & TIOCM_CTS) ? msrCts : 0) | ((bits & TIOCM_DSR) ? msrDsr : 0) |
                      ((bits & TIOCM_RNG) ? msrRi : 0) | ((bits & TIOCM_CAR) ? msrDcd : 0));
    return inputs_;
}

bool TtyUart::gone(const char* call, long result, int error) {
    if (!lostReason().empty())
        return true;
    if (result == 0 && std::strcmp(call, "read") == 0)
        return lose(call, "end of file");
    if (result < 0 && (error == EIO || error == ENXIO || error == ENODEV))
        return lose(call, strerror(error));
    return false;
}

// Only what poll said is there is read: with VMIN 0 a read of a live line
// gives 0 too, so only then does 0 mean end of file.
unsigned TtyUart::receive(uint8_t* data, unsigned room) {
    ssize_t n = ::read(fd_, data, room);
    if (gone("read", long(n), errno) || n < 0)
        return 0;
    return unsigned(n);
}

long TtyUart::transmit(const uint8_t* data, unsigned count) {
    ssize_t n = ::write(fd_, data, count);
    if (n < 0) {
        int e = errno;
        gone("write", long(n), e);
        errno = e;
    }
    return long(n);
}

unsigned TtyUart::queuedOutput() {
    int queued = 0;
    if (ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0)
        return unsigned(queued);
    // The kernel's queue leaves out the UART's own FIFO; where the driver
    // reads the UART's transmitter, wait for that too, so an XOFF or a
    // dropped CTS stops the stream within a piece. A USB adapter's own
    // buffer stays out of sight.
    unsigned int lsr = 0;
    if (askTransmitter_) {
        if (ioctl(fd_, TIOCSERGETLSR, &lsr) != 0)
            askTransmitter_ = false;
        else if (!(lsr & TIOCSER_TEMT))
            return 1;
    }
    return 0;
}

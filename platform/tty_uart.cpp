#include "platform/sysnodes.h"
#include "platform/tty_uart.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "platform/uart_registers.h"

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

// Between two looks for input or stale output on LSR reads: a character
// time at the fastest rate. The waits look through idle() instead.
constexpr uint64_t inputCheckNanos = 87000;
// The longest single sleep in idle(): the signal and screen service run
// between sleeps and must come round within 20 ms.
constexpr uint64_t maxSleepNanos = 5000000;
// CTS is sampled, not signalled: while it is low, idle() looks again this
// often.
constexpr uint64_t ctsCheckNanos = 1000000;

// Only where the kernel's serial core drives the UART does TIOCSERGETLSR
// read the UART's own transmitter. A USB adapter's driver answers it from
// the last status packet the adapter sent, which comes every few
// milliseconds on a real one and never says "empty" on some, so waiting
// for it would hold every byte; a pseudo-terminal has no such call.
bool transmitterReadable(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && serialCoreDevice(st.st_rdev);
}

std::string inUse(const std::string& path) {
    std::string holder = deviceHolder(path);
    return path + " is in use by another program" + (holder.empty() ? "" : " (" + holder + ")");
}

}   // namespace

int TtyUart::open(const std::string& path, std::string& reason) {
    close();
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        int e = errno;
        if (e == EBUSY)
            reason = inUse(path);
        else
            reason = "cannot open " + path + ": " + strerror(e);
        if (std::string advice = e == EACCES ? permissionAdvice(path) : ""; !advice.empty())
            reason += "; " + advice;
        return 0;
    }
    if (!isatty(fd)) {
        ::close(fd);
        reason = path + " is not a serial device";
        return 0;
    }
    // The lock first: exclusive mode set on a device that someone else
    // holds would have to be cleared again, under their feet.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        reason = inUse(path);
        return 0;
    }
    // The device's own settings are kept, to be put back at close.
    termios t;
    auto refuse = [&](bool restore) {
        reason = "cannot set up " + path + ": " + strerror(errno);
        if (restore)
            tcsetattr(fd, TCSANOW, &saved_);
        ioctl(fd, TIOCNXCL);
        flock(fd, LOCK_UN);
        ::close(fd);
        return 0;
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
    lostReason_.clear();
    ier_ = lcr_ = mcr_ = scr_ = 0;
    fifo_ = false;
    divisor_ = 12;
    latchChanged_ = false;
    aheadHead_ = aheadCount_ = 0;
    lastInputCheck_ = 0;
    loop_.clear();
    outCount_ = 0;
    outputPending_ = false;
    askTransmitter_ = transmitterReadable(fd);
    noModemLines_ = false;
    msrDeltas_ = 0;
    // Some USB adapters ignore a speed given along with the rest of the
    // settings, so it goes in a step of its own.
    applySpeed();
    lastInputs_ = modemInputs();
    return 1;
}

void TtyUart::close() {
    if (fd_ < 0)
        return;
    flushOutput(monotonicNanos());
    // The settings the device had before, then exclusive mode cleared, so
    // the device can be opened again while the far end still holds it; the
    // lock goes before the close. (A device that has gone takes neither.)
    tcsetattr(fd_, TCSANOW, &saved_);
    ioctl(fd_, TIOCNXCL);
    flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

void TtyUart::applySpeed() {
    latchChanged_ = false;
    if (fd_ < 0 || divisor_ == 0)
        return;
    // What was sent before goes at the old speed.
    flushOutput(monotonicNanos());
    const Speed& s = nearestSpeed(uartBaudBase / divisor_);
    termios t;
    if (tcgetattr(fd_, &t) != 0)
        return;
    cfsetispeed(&t, s.code);
    cfsetospeed(&t, s.code);
    if (tcsetattr(fd_, TCSANOW, &t) == 0)
        speed_ = s.rate;
}

void TtyUart::applyModemControl() {
    flushOutput(monotonicNanos());
    int bits = 0;
    if (ioctl(fd_, TIOCMGET, &bits) != 0)
        return;   // a pseudo-terminal has no modem lines to drive
    bool loop = mcr_ & mcrLoop;
    bits &= ~(TIOCM_DTR | TIOCM_RTS);
    if (!loop && (mcr_ & mcrDtr))
        bits |= TIOCM_DTR;
    if (!loop && (mcr_ & mcrRts))
        bits |= TIOCM_RTS;
    ioctl(fd_, TIOCMSET, &bits);
}

void TtyUart::dropLinesAtCrash() {
    int bits = TIOCM_DTR | TIOCM_RTS;
    if (fd_ >= 0)
        ioctl(fd_, TIOCMBIC, &bits);
}

uint8_t TtyUart::modemInputs() {
    if (mcr_ & mcrLoop)
        return loopbackModemInputs(mcr_);
    int bits = 0;
    if (noModemLines_ || ioctl(fd_, TIOCMGET, &bits) != 0) {
        // No modem-status lines (a pseudo-terminal): the far end counts as
        // always ready.
        noModemLines_ = true;
        return msrCts | msrDsr | msrDcd;
    }
    return uint8_t(((bits & TIOCM_CTS) ? msrCts : 0) | ((bits & TIOCM_DSR) ? msrDsr : 0) |
                   ((bits & TIOCM_RNG) ? msrRi : 0) | ((bits & TIOCM_CAR) ? msrDcd : 0));
}

uint64_t TtyUart::characterNanos() const { return 10'000'000'000ull / (speed_ ? speed_ : 9600); }

bool TtyUart::gone(const char* call, long result, int error, short events) {
    if (!lostReason_.empty())
        return true;
    std::string how;
    if (events & (POLLHUP | POLLERR | POLLNVAL))
        how = "hang-up";
    else if (result == 0 && std::strcmp(call, "read") == 0)
        how = "end of file";
    else if (result < 0 && (error == EIO || error == ENXIO || error == ENODEV))
        how = strerror(error);
    else
        return false;
    lostReason_ = path_ + " went away (" + call + ": " + how + ")";
    return true;
}

void TtyUart::readInput(uint64_t now, bool ready) {
    lastInputCheck_ = now;
    if (aheadCount_ > 0 || !lostReason_.empty())
        return;
    // Read only what poll says is there: with VMIN 0 a read of a live line
    // gives 0 too, so only after POLLIN does 0 mean end of file.
    if (!ready) {
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, 0);
        if (gone("poll", r, errno, p.revents) || !(p.revents & POLLIN))
            return;
    }
    ssize_t n = ::read(fd_, ahead_, sizeof ahead_);
    if (gone("read", long(n), errno, 0))
        return;
    if (n > 0) {
        aheadHead_ = 0;
        aheadCount_ = unsigned(n);
    }
}

void TtyUart::flushOutput(uint64_t now) {
    if (outCount_ == 0)
        return;
    ssize_t n = ::write(fd_, out_, outCount_);
    if (n < 0) {
        // A full kernel buffer keeps the piece (THRE stays clear until it
        // goes); a line that failed otherwise loses it, as a line would.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            gone("write", long(n), errno, 0);
            outCount_ = 0;
        }
        return;
    }
    outCount_ -= unsigned(n);
    std::memmove(out_, out_ + n, outCount_);
    lastWrite_ = now;
    lineFreeAt_ = (lineFreeAt_ > now ? lineFreeAt_ : now) + uint64_t(n) * characterNanos();
    outputPending_ = true;
    queueAskAt_ = now;
    // The far end may have answered with an XOFF meanwhile: look once per
    // piece, so the next byte already sees it.
    readInput(now);
}

void TtyUart::askOutputQueue(uint64_t now) {
    int queued = 0;
    if (ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued <= 0) {
        outputPending_ = false;
        // The kernel's queue leaves out the UART's own FIFO; where the
        // driver reads the UART's transmitter, wait for that too, so an
        // XOFF or a dropped CTS stops the stream within a piece. A USB
        // adapter's own buffer stays out of sight.
        unsigned int lsr = 0;
        if (askTransmitter_) {
            if (ioctl(fd_, TIOCSERGETLSR, &lsr) != 0)
                askTransmitter_ = false;
            else if (!(lsr & TIOCSER_TEMT))
                outputPending_ = true;
        }
        queued = outputPending_ ? 1 : 0;
    }
    // Not again before what is queued can have left.
    queueAskAt_ = now + uint64_t(queued) * characterNanos();
}

// A quarter piece: the next piece goes while the last still has that much
// to send, so the line does not wait for it, and no more than a piece and a
// quarter is ever in flight, short of the far end's XOFF mark.
uint64_t TtyUart::leadNanos() const { return pieceBytes / 4 * characterNanos(); }

bool TtyUart::aheadOfLine(uint64_t now) const { return lineFreeAt_ > now + leadNanos(); }

uint8_t TtyUart::lineStatus(uint64_t now) {
    uint8_t v = 0;
    if (mcr_ & mcrLoop) {
        if (!loop_.empty())
            v |= lsrDr;
    } else {
        if (aheadCount_ == 0 && now - lastInputCheck_ >= inputCheckNanos)
            readInput(now);
        if (aheadCount_ > 0)
            v |= lsrDr;
        // A piece the program stopped adding to goes out by itself.
        if (outCount_ > 0 && now - lastWrite_ >= inputCheckNanos)
            flushOutput(now);
    }
    if (outputPending_ && now >= queueAskAt_)
        askOutputQueue(now);
    if (!outputPending_ && outCount_ < pieceBytes && !aheadOfLine(now))
        v |= lsrThre | lsrTemt;
    return v;
}

uint32_t TtyUart::idle(uint32_t polls) {
    if (fd_ < 0 || !lostReason_.empty())
        return 0;   // nothing to wait for on a device that has gone
    uint64_t start = monotonicNanos();
    bool loop = mcr_ & mcrLoop;
    if (!loop) {
        flushOutput(start);
        if (aheadCount_ > 0)
            return 0;
    } else if (!loop_.empty()) {
        return 0;
    }
    uint64_t sleep = uint64_t(polls) * 1000;
    if (sleep > maxSleepNanos)
        sleep = maxSleepNanos;
    if (outputPending_) {
        if (start >= queueAskAt_)
            askOutputQueue(start);
        if (!outputPending_)
            return 0;   // the transmitter just emptied: the caller may send
        if (queueAskAt_ - start < sleep)
            sleep = queueAskAt_ - start;
    }
    if (aheadOfLine(start)) {
        uint64_t behind = lineFreeAt_ - leadNanos() - start;
        if (behind < sleep)
            sleep = behind;
    }
    if (!loop && !noModemLines_ && !(lastInputs_ & msrCts) && sleep > ctsCheckNanos)
        sleep = ctsCheckNanos;
    short events = 0;
    if (!loop)
        events = short(POLLIN | (outCount_ > 0 ? POLLOUT : 0));
    pollfd p{fd_, events, 0};
    timespec ts{time_t(sleep / 1000000000), long(sleep % 1000000000)};
    int ready = ppoll(&p, 1, &ts, nullptr);
    uint64_t now = monotonicNanos();
    if (ready > 0 && !loop && gone("poll", ready, errno, p.revents)) {
        // Gone: what was slept still counts; the polls after it come back at once.
    } else if (ready > 0) {
        if (p.revents & POLLIN)
            readInput(now, true);
        if (p.revents & POLLOUT)
            flushOutput(now);
    } else if (ready == 0 && !loop) {
        lastInputCheck_ = now;   // ppoll looked: nothing came
    }
    uint64_t credit = (now - start) / 1000;
    return credit < polls ? uint32_t(credit) : polls;
}

uint8_t TtyUart::readRegister(unsigned offset) {
    if (fd_ < 0)
        return 0xFF;
    // A device that has gone gives nothing at once: no data, the transmitter
    // empty and nothing holding it, so no wait stretches out on it.
    if (!lostReason_.empty() && !(mcr_ & mcrLoop)) {
        if (offset % uartRegisterCount == regLsr)
            return lsrThre | lsrTemt;
        if (offset % uartRegisterCount == regMsr)
            return msrCts | msrDsr | msrDcd;
    }
    bool dlab = lcr_ & lcrDlab;
    uint8_t v;
    switch (offset % uartRegisterCount) {
    case regRbrThr:
        if (dlab) {
            v = uint8_t(divisor_ & 0xFF);
        } else if (mcr_ & mcrLoop) {
            if (!loop_.empty()) {
                rbrLast_ = loop_.front();
                loop_.pop_front();
            }
            v = rbrLast_;
        } else {
            if (aheadCount_ == 0)
                readInput(monotonicNanos());
            if (aheadCount_ > 0) {
                rbrLast_ = ahead_[aheadHead_++];
                --aheadCount_;
            }
            v = rbrLast_;
        }
        break;
    case regIer: v = dlab ? uint8_t(divisor_ >> 8) : ier_; break;
    case regIirFcr: v = fifo_ ? iirFifosOn | iirNone : iirNone; break;
    case regLcr: v = lcr_; break;
    case regMcr: v = mcr_; break;
    case regLsr: v = lineStatus(monotonicNanos()); break;
    case regMsr: {
        uint8_t now = modemInputs();
        msrDeltas_ |= msrDeltasFor(lastInputs_, now);
        lastInputs_ = now;
        v = uint8_t(now | msrDeltas_);
        msrDeltas_ = 0;
        break;
    }
    default: v = scr_; break;
    }
    return v;
}

void TtyUart::writeRegister(unsigned offset, uint8_t value) {
    if (fd_ < 0)
        return;
    uint64_t start = monotonicNanos();
    bool dlab = lcr_ & lcrDlab;
    switch (offset % uartRegisterCount) {
    case regRbrThr:
        if (dlab) {
            divisor_ = uint16_t((divisor_ & 0xFF00) | value);
            latchChanged_ = true;
        } else if (mcr_ & mcrLoop) {
            loop_.push_back(value);
        } else if (!lostReason_.empty()) {
            // Gone: the byte goes nowhere.
        } else {
            if (outCount_ == pieceBytes)
                flushOutput(start);   // the kernel was full: try again
            if (outCount_ < pieceBytes)
                out_[outCount_++] = value;
            lastWrite_ = start;
            if (outCount_ == pieceBytes)
                flushOutput(start);
        }
        break;
    case regIer:
        if (dlab) {
            divisor_ = uint16_t((divisor_ & 0x00FF) | (value << 8));
            latchChanged_ = true;
        } else {
            ier_ = value & ierWritable;
        }
        break;
    case regIirFcr: fifo_ = value & fcrEnable; break;
    case regLcr:
        lcr_ = value;
        // The new speed takes effect once the latch is closed again, not
        // between the writes of its two bytes.
        if (!(lcr_ & lcrDlab) && latchChanged_)
            applySpeed();
        break;
    case regMcr: {
        bool loopChanged = (mcr_ ^ value) & mcrLoop;
        mcr_ = value & mcrWritable;
        if (loopChanged)
            loop_.clear();
        applyModemControl();
        break;
    }
    case regScr: scr_ = value; break;
    default: break;
    }
}

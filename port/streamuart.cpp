// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "port/streamuart.h"

#include <cerrno>
#include <cstring>
#include <poll.h>

#include "port/uartregisters.h"

namespace {

// Between two looks for input or stale output on LSR reads: a character
// time at the fastest rate. The waits look through idle() instead.
constexpr uint64_t inputCheckNanos = 87000;
// The longest single sleep in idle(): the screen's service runs between
// sleeps and must come round within 20 ms; what runs between two sleeps
// takes microseconds, timer slack 50 us. (A signal cuts the sleep short.)
constexpr uint64_t maxSleepNanos = 18000000;
// Sampled modem inputs: while CTS is low, idle() looks again this often.
constexpr uint64_t ctsCheckNanos = 1000000;

// How long one idle() sleeps: until the first of its deadlines (monotonic
// ns; 0 is none, one past ends the sleep at once), never over the longest.
struct WakeBy {
    uint64_t start;
    uint64_t sleep = maxSleepNanos;
    void at(uint64_t deadline) {
        if (deadline == 0)
            return;
        uint64_t left = deadline > start ? deadline - start : 0;
        if (left < sleep)
            sleep = left;
    }
};

}   // namespace

void StreamUart::streamOpened(int fd) {
    fd_ = fd;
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
    lineFreeAt_ = 0;
    msrDeltas_ = 0;
    speed_ = 0;
}

void StreamUart::streamReady() {
    applyDivisor();
    lastInputs_ = modemInputs();
}

void StreamUart::streamClosing() {
    if (fd_ < 0)
        return;
    flushOutput(monotonicNanos());
    fd_ = -1;
}

void StreamUart::applyDivisor() {
    latchChanged_ = false;
    if (fd_ < 0 || divisor_ == 0)
        return;
    // What was sent before goes at the old speed.
    flushOutput(monotonicNanos());
    if (uint32_t rate = applySpeed(uartBaudBase / divisor_))
        speed_ = rate;
}

bool StreamUart::lose(const char* call, const std::string& how) {
    if (lostReason_.empty())
        lostReason_ = lostText(call, how);
    return true;
}

void StreamUart::driveModemControl() {
    flushOutput(monotonicNanos());
    bool loop = mcr_ & mcrLoop;
    applyModemControl(!loop && (mcr_ & mcrDtr), !loop && (mcr_ & mcrRts));
}

uint64_t StreamUart::characterNanos() const { return 10'000'000'000ull / (speed_ ? speed_ : 9600); }

void StreamUart::readInput(uint64_t now, bool ready) {
    lastInputCheck_ = now;
    if (aheadCount_ > 0 || !lostReason_.empty())
        return;
    if (!ready) {
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, 0);
        if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            lose("poll", "hang-up");
            return;
        }
        if (!(p.revents & POLLIN))
            return;
    }
    unsigned n = receive(ahead_, sizeof ahead_);
    if (n > 0) {
        aheadHead_ = 0;
        aheadCount_ = n;
    }
}

void StreamUart::flushOutput(uint64_t now) {
    if (outCount_ == 0)
        return;
    long n = transmit(out_, outCount_);
    if (n < 0) {
        // No room keeps the piece (THRE stays clear until it goes); a line
        // that failed otherwise loses it, as a line would.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            outCount_ = 0;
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

void StreamUart::askOutputQueue(uint64_t now) {
    unsigned queued = lostReason_.empty() ? queuedOutput() : 0;
    outputPending_ = queued > 0;
    // Not again before what is queued can have left.
    queueAskAt_ = now + uint64_t(queued) * characterNanos();
}

// The lead (a quarter piece unless the backend says otherwise): the next
// piece goes while the last still has that much to send, so the line does
// not wait for it, and no more than a piece and the lead is ever in flight,
// short of the far end's XOFF mark.
uint64_t StreamUart::leadNanos() const { return leadBytes() * characterNanos(); }

// Where the backend follows the device's own transmitter, that alone says
// when the line is free; the model of the line is for those that hide it.
bool StreamUart::aheadOfLine(uint64_t now) const { return !followsTransmitter() && lineFreeAt_ > now + leadNanos(); }

uint8_t StreamUart::lineStatus(uint64_t now) {
    uint8_t v = 0;
    if (mcr_ & mcrLoop) {
        if (!loop_.empty())
            v |= lsrDr;
    } else {
        if (aheadCount_ == 0 && now - lastInputCheck_ >= inputCheckNanos)
            readInput(now);
        if (aheadCount_ > 0)
            v |= lsrDr;
        v |= takeLineErrors() & lsrErrorBits;
        // A piece the program stopped adding to goes out by itself, once
        // the line has caught up with what went before.
        if (outCount_ > 0 && now - lastWrite_ >= inputCheckNanos && !aheadOfLine(now))
            flushOutput(now);
    }
    if (outputPending_ && now >= queueAskAt_)
        askOutputQueue(now);
    if (!outputPending_ && outCount_ < collectBytes() && !aheadOfLine(now) && holdUntil(now) <= now)
        v |= lsrThre | lsrTemt;
    return v;
}

uint32_t StreamUart::idle(uint32_t polls) {
    if (fd_ < 0 || !lostReason_.empty())
        return 0;   // nothing to wait for on a stream that has gone
    uint64_t start = monotonicNanos();
    bool loop = mcr_ & mcrLoop;
    if (!loop) {
        // A wait for the line's pace leaves a part piece to be filled; any
        // other wait sends it.
        if (!aheadOfLine(start))
            flushOutput(start);
        if (aheadCount_ > 0)
            return 0;
    } else if (!loop_.empty()) {
        return 0;
    }
    // The sleep ends at the first deadline of the wait: the polls asked,
    // the backend's own work, the next look at the output queue, the line's
    // pace, a hold for an answer, the next look at CTS.
    WakeBy wake{start};
    wake.at(start + uint64_t(polls) * registerAccessNanos);
    if (uint64_t due = loop ? 0 : serviceStream(start); due) {
        if (!lostReason_.empty())
            return 0;
        wake.at(due);
    }
    if (outputPending_) {
        if (start >= queueAskAt_)
            askOutputQueue(start);
        if (!outputPending_)
            return 0;   // the transmitter just emptied: the caller may send
        wake.at(queueAskAt_);
    }
    if (aheadOfLine(start))
        wake.at(lineFreeAt_ - leadNanos());
    wake.at(holdUntil(start));
    if (!loop && inputsSampled() && !(lastInputs_ & msrCts))
        wake.at(start + ctsCheckNanos);
    uint64_t sleep = wake.sleep;
    short events = 0;
    if (!loop)
        events = short(POLLIN | (outCount_ > 0 || wantsRoom() ? POLLOUT : 0));
    pollfd p{fd_, events, 0};
    timespec ts{time_t(sleep / 1000000000), long(sleep % 1000000000)};
    int ready = ppoll(&p, 1, &ts, nullptr);
    uint64_t now = monotonicNanos();
    if (ready > 0 && !loop && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        // Gone: what was slept still counts; the polls after it come back at once.
        lose("poll", "hang-up");
    } else if (ready > 0) {
        if (p.revents & POLLIN)
            readInput(now, true);
        if (p.revents & POLLOUT) {
            flushOutput(now);
            if (outputPending_)
                askOutputQueue(now);
        }
    } else if (ready == 0 && !loop) {
        lastInputCheck_ = now;   // ppoll looked: nothing came
    }
    // Time in which no answer can have come back yet does not count.
    uint64_t from = answerDueAt();
    if (from < start)
        from = start;
    uint64_t credit = now > from ? (now - from) / registerAccessNanos : 0;
    // Input that came while we slept came within the sleep, however late we
    // woke to it (a loaded machine): the wait keeps a poll to take it.
    if (credit >= polls && aheadCount_ > 0 && polls > 0)
        credit = polls - 1;
    return credit < polls ? uint32_t(credit) : polls;
}

uint8_t StreamUart::readRegister(unsigned offset) {
    if (fd_ < 0)
        return 0xFF;
    // A stream that has gone gives nothing at once: no data, the
    // transmitter empty and nothing holding it, so no wait stretches out on it.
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
        uint8_t now = (mcr_ & mcrLoop) ? loopbackModemInputs(mcr_) : modemInputs();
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

void StreamUart::writeRegister(unsigned offset, uint8_t value) {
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
            const unsigned collect = collectBytes();
            if (outCount_ >= collect)
                flushOutput(start);   // the backend was full: try again
            if (outCount_ < sizeof out_)
                out_[outCount_++] = value;
            lastWrite_ = start;
            if (outCount_ >= collect)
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
    case regLcr: {
        constexpr uint8_t frameBits = 0x3F;   // word length, stop bits, parity
        bool frameChanged = (lcr_ ^ value) & frameBits;
        lcr_ = value;
        if (frameChanged && lostReason_.empty()) {
            flushOutput(start);
            applyFrame(lcr_);
        }
        // The new speed takes effect once the latch is closed again, not
        // between the writes of its two bytes.
        if (!(lcr_ & lcrDlab) && latchChanged_)
            applyDivisor();
        break;
    }
    case regMcr: {
        bool loopChanged = (mcr_ ^ value) & mcrLoop;
        mcr_ = value & mcrWritable;
        if (loopChanged)
            loop_.clear();
        if (lostReason_.empty())
            driveModemControl();
        break;
    }
    case regScr: scr_ = value; break;
    default: break;
    }
}

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "sim/uart16550.h"

#include "port/uartregisters.h"

namespace {

constexpr uint8_t lcrEvenParity = 0x10;
constexpr uint8_t lcrStickParity = 0x20;   // the parity bit always 1 (odd) or 0 (even)

}   // namespace

SimUart::SimUart() { vclockAddClient(this); }

SimUart::~SimUart() { vclockRemoveClient(this); }

void SimUart::connect(LinePeer* peer) {
    peer_ = peer;
    reported_ = false;
    peerCts_ = peerDsr_ = peerDcd_ = false;
    if (peer_) {
        peer_->attach(this);
        reportControl();
        reportedFrame_ = line8N1;
        reportFrame();
    }
    noteInputs();
}

uint32_t SimUart::baud() const { return uartBaudBase / (divisor_ ? divisor_ : 65536u); }

uint64_t SimUart::characterMicros() const {
    // Start bit, data bits, parity, stop bits, in half bits.
    unsigned wordBits = 5 + (lcr_ & lcrWordLength);
    unsigned halfBits = 2 * (1 + wordBits) + ((lcr_ & lcrParity) ? 2 : 0);
    halfBits += (lcr_ & lcrTwoStopBits) ? (wordBits == 5 ? 3 : 4) : 2;
    uint64_t div = divisor_ ? divisor_ : 65536u;
    return (uint64_t(halfBits) * div * 1000000u + uartBaudBase) / (2 * uartBaudBase);
}

uint8_t SimUart::modemInputs() const {
    if (mcr_ & mcrLoop)
        return loopbackModemInputs(mcr_);
    // No peer rings: RI comes only from OUT1 in loopback.
    return uint8_t((peerCts_ ? msrCts : 0) | (peerDsr_ ? msrDsr : 0) | (peerDcd_ ? msrDcd : 0));
}

void SimUart::noteInputs() {
    uint8_t now = modemInputs();
    msrDeltas_ |= msrDeltasFor(lastInputs_, now);
    lastInputs_ = now;
}

// Tells the peer about DTR and RTS; in loopback the outputs are cut off
// from the line and it sees both dropped.
void SimUart::reportControl() {
    if (!peer_)
        return;
    bool loop = mcr_ & mcrLoop;
    bool dtr = !loop && (mcr_ & mcrDtr);
    bool rts = !loop && (mcr_ & mcrRts);
    if (reported_ && dtr == reportedDtr_ && rts == reportedRts_)
        return;
    reported_ = true;
    reportedDtr_ = dtr;
    reportedRts_ = rts;
    peer_->lineControl(dtr, rts);
    peerPoke_ = true;
    vclockWake(this, vclockNow());
}

LineFrame SimUart::frame() const {
    LineFrame f;
    f.dataBits = uint8_t(5 + (lcr_ & lcrWordLength));
    f.stopBits = (lcr_ & lcrTwoStopBits) ? 2 : 1;   // 1.5 with 5 data bits: the receiver sees the first
    if (lcr_ & lcrParity) {
        bool even = lcr_ & lcrEvenParity;
        if (lcr_ & lcrStickParity)
            f.parity = even ? LineParity::space : LineParity::mark;
        else
            f.parity = even ? LineParity::even : LineParity::odd;
    }
    return f;
}

// The peer hears our characters in the frame LCR sets; it is told only of
// a change.
void SimUart::reportFrame() {
    LineFrame f = frame();
    if (!peer_ || f == reportedFrame_)
        return;
    reportedFrame_ = f;
    peer_->lineFrame(f);
}

uint8_t SimUart::lsr() const {
    uint8_t v = lsrErrors_;
    if (!rx_.empty())
        v |= lsrDr;
    if (tx_.empty())
        v |= lsrThre;
    if (tx_.empty() && !shifting_)
        v |= lsrTemt;
    return v;
}

uint8_t SimUart::iir() {
    uint8_t fifoBits = fifoOn_ ? iirFifosOn : 0x00;
    if ((ier_ & ierLineStatus) && (lsrErrors_ & lsrErrorBits))
        return fifoBits | iirLineStatus;
    if ((ier_ & ierReceived) && !rx_.empty())
        return fifoBits | iirReceived;
    if ((ier_ & ierThre) && thrInterrupt_) {
        thrInterrupt_ = false;   // reading IIR is the acknowledgement
        return fifoBits | iirThre;
    }
    if ((ier_ & ierModemStatus) && msrDeltas_)
        return fifoBits | iirModemStatus;
    return fifoBits | iirNone;
}

// On the interactive line (real pace) a run of idle polls skips to the
// next event on the line, so the wait sleeps in the clock's pacing instead
// of spinning through the accesses; so does a line told to skip (a fuzzer
// that wants inputs, not polls). Otherwise (tests) every access is made.
uint32_t SimUart::idle(uint32_t polls) {
    if (!(vclockRealPace() || skipIdle_) || !rx_.empty())
        return 0;
    uint64_t now = vclockNow();
    uint64_t until = now + (polls < 5000 ? polls : 5000);
    uint64_t due = vclockNextDue();
    if (due < until)
        until = due;
    if (until <= now)
        return 0;
    vclockAdvance(until - now);
    return uint32_t(until - now);
}

uint8_t SimUart::readRegister(unsigned offset) {
    vclockAdvance(registerAccessMicros);
    bool dlab = lcr_ & lcrDlab;
    switch (offset % uartRegisterCount) {
    case regRbrThr:
        if (dlab)
            return uint8_t(divisor_ & 0xFF);
        if (!rx_.empty()) {
            rbrLast_ = rx_.front();
            rx_.pop_front();
        }
        return rbrLast_;
    case regIer: return dlab ? uint8_t(divisor_ >> 8) : ier_;
    case regIirFcr: return iir();
    case regLcr: return lcr_;
    case regMcr: return mcr_;
    case regLsr: {
        uint8_t v = lsr();
        lsrErrors_ = 0;
        return v;
    }
    case regMsr: {
        noteInputs();
        uint8_t v = uint8_t(lastInputs_ | msrDeltas_);
        msrDeltas_ = 0;
        return v;
    }
    default: return scr_;
    }
}

void SimUart::writeRegister(unsigned offset, uint8_t value) {
    vclockAdvance(registerAccessMicros);
    bool dlab = lcr_ & lcrDlab;
    switch (offset % uartRegisterCount) {
    case regRbrThr:
        if (dlab)
            divisor_ = uint16_t((divisor_ & 0xFF00) | value);
        else
            writeThr(value);
        break;
    case regIer:
        if (dlab) {
            divisor_ = uint16_t((divisor_ & 0x00FF) | (value << 8));
        } else {
            if ((value & ierThre) && !(ier_ & ierThre) && tx_.empty())
                thrInterrupt_ = true;
            ier_ = value & ierWritable;
        }
        break;
    case regIirFcr: {
        ++fcrWrites_;
        bool on = value & fcrEnable;
        if (on != fifoOn_) {
            rx_.clear();
            tx_.clear();
        }
        fifoOn_ = on;
        if (value & fcrClearReceive)
            rx_.clear();
        if (value & fcrClearTransmit)
            tx_.clear();
        break;
    }
    case regLcr:
        lcr_ = value;
        reportFrame();
        break;
    case regMcr:
        mcr_ = value & mcrWritable;
        noteInputs();
        reportControl();
        break;
    case regLsr:
    case regMsr: break;   // factory test registers: writes have no effect here
    default: scr_ = value; break;
    }
}

void SimUart::writeThr(uint8_t value) {
    thrInterrupt_ = false;
    value &= wordMask();
    if (!shifting_ && tx_.empty()) {
        shifting_ = true;
        shiftByte_ = value;
        shiftDoneAt_ = vclockNow() + characterMicros();
        thrInterrupt_ = true;   // THR empty again at once
        vclockWake(this, shiftDoneAt_);
        return;
    }
    if (tx_.size() < txCapacity())
        tx_.push_back(value);
    else if (!fifoOn_)
        tx_.back() = value;   // a 16450 overwrites the unsent THR
}

void SimUart::startNext(uint64_t from) {
    shifting_ = false;
    if (tx_.empty())
        return;
    shifting_ = true;
    shiftByte_ = tx_.front();
    tx_.pop_front();
    shiftDoneAt_ = from + characterMicros();
    if (tx_.empty())
        thrInterrupt_ = true;
}

void SimUart::receive(uint8_t value, bool framingError) {
    value &= wordMask();
    if (framingError)
        lsrErrors_ |= lsrFe;
    if (rx_.size() < rxCapacity()) {
        rx_.push_back(value);
        return;
    }
    // Overrun: the 16450's RBR takes the new character over the unread
    // one; a full FIFO keeps what it holds and loses the new one.
    lsrErrors_ |= lsrOe;
    ++overruns_;
    if (!fifoOn_)
        rx_.back() = value;
}

void SimUart::lineByte(uint8_t value, uint32_t senderBaud) {
    if (mcr_ & mcrLoop)
        return;   // the line is cut off from the receiver in loopback
    uint64_t now = vclockNow();
    uint64_t at = rxFreeAt_ > now ? rxFreeAt_ : now;
    // Back-to-back characters are spaced by our character time, with a
    // little give for a sender whose clock rounds differently.
    uint64_t ct = characterMicros();
    rxFreeAt_ = at + ct - ct / 16;
    // A receiver at another rate samples the bits as the modem would.
    bool ok = lineRatesMatch(senderBaud, baud());
    arrivals_.push_back({at, ok ? value : lineGarble(value, senderBaud, baud()), !ok});
    vclockWake(this, at);
    peerPoke_ = true;   // its next due time has moved on
}

void SimUart::wakePeer() {
    peerPoke_ = true;
    vclockWake(this, vclockNow());
}

void SimUart::lineStatus(bool cts, bool dsr, bool dcd) {
    peerCts_ = cts;
    peerDsr_ = dsr;
    peerDcd_ = dcd;
    noteInputs();
    // A peer that changes its outputs on its own (power switched on, say)
    // may have new work too.
    peerPoke_ = true;
    vclockWake(this, vclockNow());
}

void SimUart::deliverArrivals(uint64_t upTo) {
    while (!arrivals_.empty() && arrivals_.front().at <= upTo) {
        Arrival a = arrivals_.front();
        arrivals_.pop_front();
        receive(a.value, a.framingError);
    }
}

uint64_t SimUart::runUntil(uint64_t micros) {
    // A few passes: the peer may answer at once what we just sent it.
    for (int pass = 0; pass < 8; ++pass) {
        while (shifting_ && shiftDoneAt_ <= micros) {
            uint64_t done = shiftDoneAt_;
            uint8_t b = shiftByte_;
            startNext(done);
            if (mcr_ & mcrLoop) {
                receive(b, false);
            } else if (peer_) {
                peer_->lineByte(b, baud());
                peerPoke_ = true;
            }
        }
        deliverArrivals(micros);
        if (!peer_ || (!peerPoke_ && peerDue_ > micros))
            break;
        peerPoke_ = false;
        peerDue_ = peer_->runUntil(micros);
    }
    uint64_t due = peerDue_;
    if (peerPoke_)
        due = micros + 1;
    if (shifting_ && shiftDoneAt_ < due)
        due = shiftDoneAt_;
    if (!arrivals_.empty() && arrivals_.front().at < due)
        due = arrivals_.front().at;
    return due;
}

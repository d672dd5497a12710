// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstdint>
#include <deque>
#include <string>

#include "port/portio.h"

// The 16550 register file in front of a byte stream that a kernel serves
// (a serial device, a network connection): the backend behind it moves the
// bytes, sets the far line's speed and modem lines and reports its inputs;
// this part holds what a UART holds. The divisor latch, LCR, IER and SCR
// are kept, so the presence test passes; MCR DTR and RTS go to the backend
// and loopback (MCR bit 4) stays inside; MSR reports the backend's lines
// with the deltas since the last read; LSR data-ready comes from the bytes
// waiting.
//
// What the program writes to THR is collected into pieces and handed to
// the backend in one transmit() per piece: when a piece is full, or, once
// the line has caught up with what went before, when the program waits
// (idle) or reads LSR after a pause. (A wait for the line's pace alone
// leaves the piece to be filled: one byte per write would cost a system
// call per byte.) Input is read
// when there is some: in idle()'s ppoll(), after each piece, and on LSR
// reads at most once a character time. idle() sleeps in ppoll() and credits
// the polls it stood for by the timing contract (portio.h), so a count of
// polls keeps its time without a core. THRE stays clear while the backend
// still holds output, and while the output is more than a quarter piece
// ahead of the line's speed: a pseudo-terminal or a socket takes bytes as
// fast as they come, and the program must not run far ahead of the far
// end's XOFF.
class StreamUart : public UartDevice {
public:
    uint8_t readRegister(unsigned offset) override;
    void writeRegister(unsigned offset, uint8_t value) override;
    uint32_t idle(uint32_t polls) override;
    std::string lostReason() const override { return lostReason_; }

    uint32_t speed() const { return speed_; }   // bits per second in force

    // Bytes per transmit(): an XOFF or a dropped CTS stops the stream
    // within one such piece.
    static constexpr unsigned pieceBytes = 40;
    // The most pieces a backend may have collected into one transmit().
    static constexpr unsigned maxPiecesPerTransmit = 4;

protected:
    // The backend has opened `fd` (polled for input and for room): the
    // registers start as after a reset, at the divisor of 9600 baud.
    void streamOpened(int fd);
    // Then, once the backend can take them: the divisor's speed goes to the
    // far line and the modem inputs are read for the first MSR's deltas.
    void streamReady();
    // What is still collected goes out; the fd is the backend's to close.
    void streamClosing();
    bool streamOpen() const { return fd_ >= 0; }
    int streamFd() const { return fd_; }
    // The speed the divisor asks for goes to the backend now.
    void applyDivisor();
    // Records how the stream went away; the first cause stays. True.
    bool lose(const char* call, const std::string& how);
    void flushOutput(uint64_t now);
    uint64_t characterNanos() const;

    // The backend.
    // How a loss reads in the port-failure window ("PATH went away (...)").
    virtual std::string lostText(const char* call, const std::string& how) const = 0;
    // Sets the far line to `rate` (what the divisor gives); returns the rate
    // now in force, 0 when it stayed as it was.
    virtual uint32_t applySpeed(uint32_t rate) = 0;
    // The LCR's frame bits (word length, stop bits, parity) changed.
    virtual void applyFrame(uint8_t lcr) { (void)lcr; }
    // DTR and RTS as the MCR drives them (both off in loopback).
    virtual void applyModemControl(bool dtr, bool rts) = 0;
    // CTS, DSR, RI and DCD as MSR bits.
    virtual uint8_t modemInputs() = 0;
    // Whether modemInputs() is sampled rather than signalled: while CTS is
    // low, idle() then wakes up to look again.
    virtual bool inputsSampled() const { return false; }
    // Whether queuedOutput() follows the device's own transmitter to its
    // end (an emulated one empties at once): then the line is not paced to
    // a model of its speed on top.
    virtual bool followsTransmitter() const { return false; }
    // How far ahead of the line's speed the next piece may go, in bytes.
    virtual unsigned leadBytes() const { return pieceBytes / 4; }
    // How many bytes are collected into one transmit() (at most
    // maxPiecesPerTransmit pieces): a backend whose far end stops at the
    // modem's XOFF by itself may take several pieces per system call.
    virtual unsigned collectBytes() const { return pieceBytes; }
    // Takes up to `count` bytes for the far line; returns how many, or -1
    // with errno (EAGAIN: no room now). A backend whose stream has gone
    // calls lose().
    virtual long transmit(const uint8_t* data, unsigned count) = 0;
    // Reads the input that poll() said is there into `data`; returns the
    // data bytes (0 when the input held none).
    virtual unsigned receive(uint8_t* data, unsigned room) = 0;
    // Output the backend or the device still holds (0 when none); also
    // pushes on what it can.
    virtual unsigned queuedOutput() = 0;
    // Whether the backend holds more output than queuedOutput() tells and
    // needs POLLOUT to push it on.
    virtual bool wantsRoom() const { return false; }
    // Until when (monotonic ns) the backend holds transmission back, for an
    // answer it awaits; 0 when it does not.
    virtual uint64_t holdUntil(uint64_t now) {
        (void)now;
        return 0;
    }
    // Called as idle() begins, for work of the backend's own (a liveness
    // probe); returns when it wants to run again (0: no need).
    virtual uint64_t serviceStream(uint64_t now) {
        (void)now;
        return 0;
    }
    // Line errors the far port reported since the last LSR read (OE, PE,
    // FE, BI), cleared by the reading.
    virtual uint8_t takeLineErrors() { return 0; }
    // Before this time (monotonic ns) an answer to what was sent cannot be
    // back: a sleep earns no credit until then. 0: at once.
    virtual uint64_t answerDueAt() const { return 0; }

private:
    void readInput(uint64_t now, bool ready = false);
    void askOutputQueue(uint64_t now);
    uint64_t leadNanos() const;
    bool aheadOfLine(uint64_t now) const;
    void driveModemControl();
    uint8_t lineStatus(uint64_t now);

    int fd_ = -1;
    uint32_t speed_ = 0;
    std::string lostReason_;

    uint8_t ier_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0;
    bool fifo_ = false;
    uint16_t divisor_ = 12;
    bool latchChanged_ = false;

    uint8_t ahead_[64] = {};
    unsigned aheadHead_ = 0, aheadCount_ = 0;
    uint64_t lastInputCheck_ = 0;
    uint8_t rbrLast_ = 0;
    std::deque<uint8_t> loop_;   // loopback: what THR sent comes back here

    uint8_t out_[maxPiecesPerTransmit * pieceBytes] = {};
    unsigned outCount_ = 0;
    uint64_t lastWrite_ = 0;
    bool outputPending_ = false;   // the backend or the device still holds output
    uint64_t queueAskAt_ = 0;      // when to ask the output queue again
    uint64_t lineFreeAt_ = 0;      // when the writes have left, at line speed
    uint8_t lastInputs_ = 0, msrDeltas_ = 0;
};

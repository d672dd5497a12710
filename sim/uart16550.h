// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstdint>
#include <deque>

#include "port/portio.h"
#include "sim/line.h"
#include "sim/vclock.h"

// A simulated 16550 with its 1.8432 MHz clock, register for register:
// divisor latch behind DLAB, FIFOs when FCR enables them (off after reset,
// so it behaves as a 16450), loopback (MCR bit 4), modem status deltas and
// the interrupt identification (no interrupt line: nothing is wired to it).
// The transmitter and receiver take one character time per byte at the
// programmed divisor and frame; a byte that arrives while the receiver is
// full is an overrun (LSR OE). Every register access costs
// registerAccessMicros on the shared vclock (the timing contract, portio.h).
//
// Attach it with portAttach(base, &uart) and put a peer on its line with
// connect(); the UART runs the peer whenever it is due.
class SimUart : public UartDevice, public LineEnd, public SimClient {
public:
    SimUart();
    ~SimUart() override;
    SimUart(const SimUart&) = delete;
    SimUart& operator=(const SimUart&) = delete;

    // Puts `peer` on the line (nullptr: nothing there, all inputs off).
    void connect(LinePeer* peer);

    uint8_t readRegister(unsigned offset) override;
    uint32_t idle(uint32_t polls) override;
    void writeRegister(unsigned offset, uint8_t value) override;

    // The line, as the peer drives it.
    void lineByte(uint8_t value, uint32_t baud) override;
    void lineStatus(bool cts, bool dsr, bool dcd) override;
    // The peer has work of its own (not in answer to the line): ask it when
    // it next needs to run.
    void wakePeer();

    uint64_t runUntil(uint64_t micros) override;

    // Idle polls skip to the next event on the line even without real pace;
    // each poll skipped still counts as one, on the virtual clock too.
    void skipIdlePolls(bool on) { skipIdle_ = on; }

    // Looking on, without the cost or side effects of a register read.
    uint16_t divisor() const { return divisor_; }
    uint32_t baud() const;
    uint64_t characterMicros() const;
    uint8_t lcr() const { return lcr_; }
    uint8_t mcr() const { return mcr_; }
    uint8_t ier() const { return ier_; }
    bool fifoEnabled() const { return fifoOn_; }
    unsigned overruns() const { return overruns_; }
    unsigned fcrWrites() const { return fcrWrites_; }

private:
    struct Arrival {
        uint64_t at;
        uint8_t value;
        bool framingError;
    };

    unsigned rxCapacity() const { return fifoOn_ ? 16u : 1u; }
    unsigned txCapacity() const { return fifoOn_ ? 16u : 1u; }
    uint8_t wordMask() const { return uint8_t(0xFF >> (3 - (lcr_ & 3))); }
    uint8_t modemInputs() const;   // MSR bits 4-7 as the UART sees them
    void noteInputs();
    void reportControl();
    LineFrame frame() const;   // as LCR sets it
    void reportFrame();
    void writeThr(uint8_t value);
    void startNext(uint64_t from);
    void receive(uint8_t value, bool framingError);
    void deliverArrivals(uint64_t upTo);
    uint8_t lsr() const;
    uint8_t iir();

    bool skipIdle_ = false;
    LinePeer* peer_ = nullptr;
    uint64_t peerDue_ = UINT64_MAX;
    bool peerPoke_ = false;
    bool reportedDtr_ = false, reportedRts_ = false, reported_ = false;
    LineFrame reportedFrame_;

    uint8_t ier_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0;
    uint16_t divisor_ = 12;
    bool fifoOn_ = false;
    uint8_t lsrErrors_ = 0;   // OE, PE, FE, BI until LSR is read
    uint8_t msrDeltas_ = 0;
    uint8_t lastInputs_ = 0;
    bool thrInterrupt_ = false;
    uint8_t rbrLast_ = 0;
    unsigned overruns_ = 0;
    unsigned fcrWrites_ = 0;

    bool peerCts_ = false, peerDsr_ = false, peerDcd_ = false;

    std::deque<uint8_t> rx_;         // RBR or the receive FIFO
    std::deque<Arrival> arrivals_;   // characters on the wire, due in order
    uint64_t rxFreeAt_ = 0;

    std::deque<uint8_t> tx_;   // THR or the transmit FIFO
    bool shifting_ = false;    // a character in the shift register
    uint8_t shiftByte_ = 0;
    uint64_t shiftDoneAt_ = 0;
};

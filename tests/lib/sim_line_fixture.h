// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/debuglog.h"
#include "control/mainscreen.h"
#include "platform/options.h"
#include "port/portio.h"
#include "serial/serial.h"
#include "sim/line.h"
#include "sim/uart16550.h"
#include "sim/vclock.h"

// A peer that sends what the test scripts, one character time apart at its
// own rate, and records what reaches it.
struct ScriptedPeer : LinePeer {
    LineEnd* end = nullptr;
    uint32_t baud = 9600;
    bool cts = true, dsr = true, dcd = true;
    bool echo = false;
    std::deque<uint8_t> pending;
    uint64_t nextAt = 0;
    std::vector<uint8_t> received;
    std::vector<uint64_t> receivedAt;
    std::vector<uint32_t> receivedBaud;
    bool dtr = false, rts = false;
    int controlCalls = 0;
    uint64_t runs = 0;

    uint64_t characterMicros() const { return (10 * 1000000ull + baud - 1) / baud; }

    void attach(LineEnd* e) override {
        end = e;
        if (end)
            end->lineStatus(cts, dsr, dcd);
    }
    void lineByte(uint8_t value, uint32_t rate) override {
        received.push_back(value);
        receivedAt.push_back(vclockNow());
        receivedBaud.push_back(rate);
        if (echo)
            queue(std::string(1, char(value)));
    }
    void lineControl(bool d, bool r) override {
        dtr = d;
        rts = r;
        ++controlCalls;
    }
    uint64_t runUntil(uint64_t micros) override {
        ++runs;
        while (!pending.empty() && nextAt <= micros) {
            uint8_t b = pending.front();
            pending.pop_front();
            end->lineByte(b, baud);
            nextAt += characterMicros();
        }
        return pending.empty() ? UINT64_MAX : nextAt;
    }
    // Queues bytes to go out from now on; the UART must be told (wakePeer).
    void queue(const std::string& bytes) {
        if (pending.empty() && nextAt < vclockNow())
            nextAt = vclockNow();
        pending.insert(pending.end(), bytes.begin(), bytes.end());
    }
    void setStatus(bool c, bool d, bool cd) {
        cts = c;
        dsr = d;
        dcd = cd;
        if (end)
            end->lineStatus(cts, dsr, dcd);
    }
};

// One simulated UART at COM1 with a scripted peer, fresh virtual clock.
struct FreshClock {
    FreshClock() { vclockReset(); }
};

class SimLineTest : public ::testing::Test {
protected:
    static constexpr uint16_t base = 0x3F8;
    FreshClock clock;
    SimUart uart;
    ScriptedPeer peer;

    SimLineTest() {
        portDetachAll();
        portAttach(base, &uart);
        uart.connect(&peer);
        options.debug = false;
    }
    ~SimLineTest() override {
        portSetTrace(nullptr);
        portDetachAll();
        uart.connect(nullptr);
    }
    // The peer sends `bytes` at its rate, starting now.
    void peerSends(const std::string& bytes) {
        peer.queue(bytes);
        uart.wakePeer();
    }
    // Lets virtual time pass with nothing touching the UART.
    static void idle(uint64_t micros) { vclockAdvance(micros); }
};

// The debug log on a temp file, read back with its CR LF line ends as LF.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::string text();

private:
    std::string path_;
};

// Only the register accesses of one kind within a trace.
std::vector<PortAccess> accessesTo(const std::vector<PortAccess>& trace, uint32_t address, bool write);
std::string bytesOf(const std::vector<uint8_t>& v);

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "platform/debuglog.h"
#include "platform/options.h"
#include "port/portio.h"
#include "serial/serial.h"

namespace {

// The wait for CTS and for the end of an XOFF gives up after this many
// rounds (each a receive poll and an MSR read, at least 2 us): about ten
// seconds, long enough for a boot loader that holds XOFF while it programs
// a flash sector.
constexpr uint32_t holdLimit = 5000000;

// Set when a hold ran out, until the line lets a byte go again: the rest of
// a stuck hold does not wait (or log) all over again for every byte.
bool holdExpired = false;

// A whole exchange with the peer, in polls, when one is set: a peer that
// never falls quiet must not hold the program for ever.
bool budgetSet = false;
uint32_t budgetLeft = 0;

// The quiet wait gives up after the polls of one exchange in all: a line
// that never falls quiet (one byte every 100 ms is enough) ends it too.
constexpr uint32_t quietWaitLimit = exchangePollLimit;

inline uint8_t in(unsigned offset) { return portIn(uint32_t(serialPort.base) + offset); }

// Up to `polls` idle polls that the port may sleep through instead; returns
// how many of them count as done. They count against the exchange too.
inline uint32_t idle(uint32_t polls) {
    if (budgetSet && polls > budgetLeft)
        polls = budgetLeft;
    uint32_t credit = portIdle(serialPort.base, polls);
    if (budgetSet)
        budgetLeft -= credit;
    return credit;
}

// One receive poll; says whether a byte went into the ring.
bool poll() {
    SerialPort& p = serialPort;
    if (budgetLeft)
        --budgetLeft;
    p.lastLsr = in(regLsr);
    if (!(p.lastLsr & lsrDr))
        return false;
    uint8_t value = in(regRbrThr);
    if (p.xonXoffEnabled) {
        if (value == xonByte) {
            p.xoffReceived = 0;
            return false;
        }
        if (value == xoffByte) {
            p.xoffReceived = 1;
            return false;
        }
    }
    ReceiveRing& r = p.ring;
    // A full ring drops the byte: it never holds (or yields) more than 2048.
    if (r.count >= sizeof r.buffer)
        return false;
    r.buffer[r.writeIndex] = value;
    r.writeIndex = uint16_t((r.writeIndex + 1) & r.mask);
    ++r.count;
    return true;
}

bool mayTransmit() {
    SerialPort& p = serialPort;
    p.lastMsr = in(regMsr);
    return (p.lastMsr & msrCts) && !p.xoffReceived;
}

}   // namespace

void serialResetHold() { holdExpired = false; }

bool transmitHoldExpired() { return holdExpired; }

void limitExchange(uint32_t polls) {
    budgetSet = polls != 0;
    budgetLeft = polls;
}

bool exchangeSpent() { return budgetSet && budgetLeft == 0; }

void pollReceiver() { poll(); }

uint16_t bytesWaiting() { return serialPort.ring.count; }

void waitQuiet() {
    uint32_t countdown = pollCount;
    for (uint32_t total = 0;; ++total) {
        bool stored = poll();
        if (stored)
            countdown = pollCount;
        if (countdown == 0 || total >= quietWaitLimit || exchangeSpent())
            return;
        --countdown;
        if (!stored) {
            uint32_t left = quietWaitLimit - total;
            uint32_t credit = idle(countdown < left ? countdown : left);
            countdown -= credit;
            total += credit;
        }
    }
}

void sendByte(uint8_t value) {
    SerialPort& p = serialPort;
    poll();
    p.lastLsr = in(regLsr);
    for (uint32_t countdown = pollCount; !(p.lastLsr & lsrThre) && countdown > 0; --countdown) {
        poll();
        if (!(p.lastLsr & lsrThre))
            countdown -= idle(countdown - 1);
    }
    if (mayTransmit()) {
        holdExpired = false;
    } else if (!holdExpired) {
        uint32_t rounds = 0;
        for (;;) {
            poll();
            if (++rounds >= holdLimit) {
                holdExpired = true;
                if (options.debug)
                    debugLog("*** Transmit held too long\n");
                portHoldRanOut(uint32_t(p.base));
                break;
            }
            if (mayTransmit())
                break;
            // A round is a poll and an MSR read: two polls' time.
            rounds += (idle(2 * (holdLimit - rounds)) + 1) / 2;
        }
    }
    portOut(uint32_t(p.base) + regRbrThr, value);
}

void sendBytes(const uint8_t* data, uint16_t length) {
    for (uint16_t i = 0; i < length; ++i)
        sendByte(data[i]);
}

void sendText(const char* text) {
    for (; *text; ++text)
        sendByte(uint8_t(*text));
}

int getByte() {
    ReceiveRing& r = serialPort.ring;
    int32_t countdown = int32_t(pollCount);
    for (;;) {
        poll();
        if (--countdown < 0)
            return -1;
        if (r.count == 0) {
            // A spent exchange still reads what the ring holds.
            if (exchangeSpent())
                return -1;
            countdown -= int32_t(idle(uint32_t(countdown)));
            continue;
        }
        uint8_t value = r.buffer[r.readIndex];
        r.readIndex = uint16_t((r.readIndex + 1) & r.mask);
        --r.count;
        return value;
    }
}

int readLine(char* buffer, uint16_t limit) {
    uint16_t taken = 0;
    uint16_t stored = 0;
    for (;;) {
        int c = getByte();
        if (c < 0) {
            buffer[stored] = '\0';
            return taken ? 1 : -1;
        }
        if (c != '\n' && c != '\r')
            buffer[stored++] = char(c);
        ++taken;
        if (taken >= limit || c == 0 || c == '\n') {
            buffer[stored] = '\0';
            return 1;
        }
    }
}

void setXonXoff(int on) {
    serialPort.xonXoffEnabled = uint8_t(on);
    if (!on)
        serialPort.xoffReceived = 0;
}

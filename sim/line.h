// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstdint>

// A simulated serial line between a UART (or a pty) and a peer such as the
// simulated modem. Characters arrive whole, tagged with the rate they were
// sent at; a receiver at another rate or with another frame hears what its
// sampling makes of them.

// The frame of the characters: data bits, parity and stop bits.
enum class LineParity : uint8_t { none, odd, even, mark, space };
struct LineFrame {
    uint8_t dataBits = 8;   // 5 to 8
    LineParity parity = LineParity::none;
    uint8_t stopBits = 1;   // 1 or 2
    bool operator==(const LineFrame&) const = default;
};
// 8 data bits, no parity, 1 stop bit.
inline constexpr LineFrame line8N1{};

// The UART's side, as the peer sees it.
struct LineEnd {
    virtual ~LineEnd() = default;
    virtual void lineByte(uint8_t value, uint32_t baud) = 0;     // a character arrives now
    virtual void lineStatus(bool cts, bool dsr, bool dcd) = 0;   // the peer's status outputs
};

// The peer's side, as the UART sees it.
struct LinePeer {
    virtual ~LinePeer() = default;
    virtual void attach(LineEnd* end) = 0;
    virtual void lineByte(uint8_t value, uint32_t baud) = 0;   // a character arrives now
    virtual void lineControl(bool dtr, bool rts) = 0;
    // The frame of the characters the UART sends from now on (8N1 until
    // told otherwise).
    virtual void lineFrame(const LineFrame& frame) { (void)frame; }
    // Lets the peer's time run up to `micros` on the line's clock; it sends
    // what falls due. Returns when it next needs to run (UINT64_MAX: idle).
    virtual uint64_t runUntil(uint64_t micros) = 0;
};

// What a receiver makes of one character: the data bits it sampled, and
// whether the parity bit (when it expects one) or the stop bit was wrong.
struct LineSample {
    uint8_t value = 0;
    bool parityError = false;
    bool framingError = false;
};
// A character sent at `sentBaud` in frame `sent`, sampled by a receiver at
// `heardBaud` in frame `heard`: it samples the middle of each of its own
// bit times after the start edge; past the sender's frame the line idles
// high. Rates within 3 % count as the same.
LineSample lineSample(uint8_t value, uint32_t sentBaud, const LineFrame& sent, uint32_t heardBaud,
                      const LineFrame& heard);
// The same byte when the rates agree (within 3 %), else the bits an 8N1
// receiver samples of an 8N1 character.
uint8_t lineGarble(uint8_t value, uint32_t sent, uint32_t heard);
bool lineRatesMatch(uint32_t a, uint32_t b);
// The standard rates from 300 to 115200 (within 3 %).
bool isStandardRate(uint32_t baud);
// One character time (start, 8 data, stop bits) at `baud`, rounded up.
uint64_t characterMicros(uint32_t baud);

#pragma once
#include <cstdint>

// A simulated serial line between a UART (or a pty) and a peer such as the
// simulated modem. Characters arrive whole, tagged with the rate they were
// sent at; a receiver at another rate hears garbage.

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
    // Lets the peer's time run up to `micros` on the line's clock; it sends
    // what falls due. Returns when it next needs to run (UINT64_MAX: idle).
    virtual uint64_t runUntil(uint64_t micros) = 0;
};

// What a receiver set to `heard` makes of a character sent at `sent`: the
// same byte when the rates agree (within 3 %), else the bits it samples.
uint8_t lineGarble(uint8_t value, uint32_t sent, uint32_t heard);
bool lineRatesMatch(uint32_t a, uint32_t b);
// The standard rates from 300 to 115200 (within 3 %).
bool isStandardRate(uint32_t baud);
// One character time (start, 8 data, stop bits) at `baud`, rounded up.
uint64_t characterMicros(uint32_t baud);

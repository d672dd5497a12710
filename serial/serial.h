// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstdint>

#include "port/uartregisters.h"

inline constexpr uint8_t xonByte = 0x11;
inline constexpr uint8_t xoffByte = 0x13;

inline constexpr uint32_t pollCount = 131072;   // THRE wait, byte fetch, quiet wait

struct ReceiveRing {
    uint16_t writeIndex;
    uint16_t readIndex;
    uint16_t count;
    uint16_t size;
    uint16_t mask;
    uint8_t buffer[2048];
};

struct SerialPort {
    uint16_t base;
    uint8_t lastLsr;
    uint8_t lastMsr;
    uint8_t mcrValue;
    uint32_t baudRate;
    uint8_t xonXoffEnabled;
    uint8_t xoffReceived;
    ReceiveRing ring;
};

extern SerialPort serialPort;
extern const uint16_t comAddressTable[5];   // index 1..4
// The typed UART address that port choice 0 ("Other COM port") stands for.
extern uint16_t otherAddress;
// Reads a hexadecimal number as it is typed for an address or written by
// the modem: leading blanks, a sign, an optional 0x, hex digits in either
// case; the low 16 bits count, 0 for no digits.
uint16_t parseHexAddress(const char* text);

uint16_t portAddress(int16_t choice);   // the address rule of a port choice
void openPort(int16_t choice);
void closePort();
void setBaudRate(uint32_t rate);
void writeDivisor(uint16_t address, uint16_t divisor);
uint16_t readDivisor(uint16_t address);

void pollReceiver();
uint16_t bytesWaiting();
void waitQuiet();
void sendByte(uint8_t value);
void sendBytes(const uint8_t* data, uint16_t length);
void sendText(const char* text);
int getByte();
int readLine(char* buffer, uint16_t limit);
void setXonXoff(int on);

// Set when the wait for CTS or XON in sendByte ran out, until a byte may go
// again.
bool transmitHoldExpired();
// Forgets an expired hold: a port opened afresh may send again.
void serialResetHold();
// Bounds one exchange with the peer to `polls` receive polls in all (0: no
// bound). Once they are spent, waitQuiet ends and getByte gives only what
// the ring already holds.
void limitExchange(uint32_t polls);
bool exchangeSpent();
// One exchange: a number of polls and of answer lines far beyond any real
// answer (one is over within two quiet waits and a few lines; a modem that
// adds kilobytes of line noise takes some six seconds at 9600), about eight
// seconds. A port check gives up at the first exchange that passes them, so
// that a check against a peer that never stops talking ends within a minute.
inline constexpr uint32_t exchangePollLimit = 64 * pollCount;
inline constexpr int exchangeLineLimit = 128;

int testUart(int16_t choice);
// Whether the last testUart failed only because CTS never came up.
bool uartCtsMissing();

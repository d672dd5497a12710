// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstdint>
#include <string>
#include <termios.h>

#include "port/streamuart.h"

// The byte-stream UART in front of a Linux serial device. The divisor
// selects the nearest standard speed (8N1, raw, no kernel flow control, so
// XON and XOFF reach the program as data); MCR DTR/RTS drive the modem
// lines and MSR reports them; THRE waits for the device's empty output
// queue as well.
class TtyUart : public StreamUart {
public:
    TtyUart() = default;
    ~TtyUart() override { close(); }
    TtyUart(const TtyUart&) = delete;
    TtyUart& operator=(const TtyUart&) = delete;

    // Opens `path` for this program alone and sets the line up. Returns
    // false and why when it cannot be opened or set up, or another program
    // has it. close() gives the device its own settings back.
    bool open(const std::string& path, std::string& why);
    void close();
    bool isOpen() const { return fd_ >= 0; }

    void dropLinesAtCrash() override;

private:
    std::string lostText(const char* call, const std::string& how) const override;
    uint32_t applySpeed(uint32_t rate) override;
    void applyModemControl(bool dtr, bool rts) override;
    uint8_t modemInputs() override;
    bool inputsSampled() const override { return !noModemLines_; }
    bool followsTransmitter() const override { return askTransmitter_; }
    // A USB adapter (modem lines, no transmitter to read) gets a whole piece:
    // the way through its driver and the bus outlasts a quarter piece at
    // 57600, and the line would wait for every piece.
    unsigned leadBytes() const override { return noModemLines_ ? pieceBytes / 4 : pieceBytes; }
    long transmit(const uint8_t* data, unsigned count) override;
    unsigned receive(uint8_t* data, unsigned room) override;
    unsigned queuedOutput() override;
    // The one place where a read or write result says the device has gone:
    // end of file, EIO and the like. True when it has (or had).
    bool gone(const char* call, long result, int error);

    int fd_ = -1;
    termios saved_{};   // the device's settings at open, put back at close
    std::string path_;
    bool askTransmitter_ = false;   // TIOCSERGETLSR reads the UART itself
    bool noModemLines_ = false;
    uint8_t inputs_ = 0;          // the modem lines as last read
    uint64_t inputsReadAt_ = 0;   // when (0: not yet)
};

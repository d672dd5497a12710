#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <termios.h>

#include "platform/portio.h"

// The 16550 register file in front of a Linux serial device. The divisor
// selects the nearest standard speed (8N1, raw, no kernel flow control, so
// XON and XOFF reach the program as data); MCR DTR/RTS drive the modem
// lines and MSR reports them; LSR data-ready comes from the bytes waiting
// and THRE from the device's empty output queue. LCR, the divisor latch,
// IER and SCR are held, so the presence test passes.
//
// What the program writes to THR is collected into pieces and goes to the
// device in one write() per piece: when a piece is full, when the program
// waits (idle), or when it reads LSR after a pause. Input is read when
// there is some: in idle()'s ppoll(), after each piece, and on LSR reads
// at most once a character time. idle() sleeps in ppoll() and credits the
// polls it stood for, so a count of polls keeps its time without a core.
// THRE also waits while the output is more than a quarter piece ahead of
// the line's speed: a pseudo-terminal takes bytes as fast as they come and
// reports no output queue, and the program must not run far ahead of the
// far end's XOFF.
class TtyUart : public UartDevice {
public:
    TtyUart() = default;
    ~TtyUart() override { close(); }
    TtyUart(const TtyUart&) = delete;
    TtyUart& operator=(const TtyUart&) = delete;

    // Opens `path` for this program alone and sets the line up. Returns 0
    // with the reason when it cannot be opened or set up, or another program
    // has it. close() gives the device its own settings back.
    int open(const std::string& path, std::string& reason);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    uint32_t speed() const { return speed_; }   // bits per second in force

    uint8_t readRegister(unsigned offset) override;
    void writeRegister(unsigned offset, uint8_t value) override;
    void dropLinesAtCrash() override;
    uint32_t idle(uint32_t polls) override;
    std::string lostReason() const override { return lostReason_; }

    // Bytes per write(): an XOFF or a dropped CTS stops the stream within
    // one such piece.
    static constexpr unsigned pieceBytes = 40;

private:
    // The one place where a read, write or poll result says the device has
    // gone: end of file, EIO or a hang-up. True when it has (or had).
    bool gone(const char* call, long result, int error, short events);
    // `ready`: ppoll has just said that input is there.
    void readInput(uint64_t now, bool ready = false);
    void flushOutput(uint64_t now);
    void askOutputQueue(uint64_t now);
    uint64_t characterNanos() const;
    uint64_t leadNanos() const;
    bool aheadOfLine(uint64_t now) const;
    void applySpeed();
    void applyModemControl();
    uint8_t modemInputs();
    uint8_t lineStatus(uint64_t now);

    int fd_ = -1;
    termios saved_{};   // the device's settings at open, put back at close
    uint32_t speed_ = 0;
    std::string path_;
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

    uint8_t out_[pieceBytes] = {};
    unsigned outCount_ = 0;
    uint64_t lastWrite_ = 0;
    bool outputPending_ = false;    // the kernel or the UART still holds output
    uint64_t queueAskAt_ = 0;       // when to ask the output queue again
    uint64_t lineFreeAt_ = 0;       // when the writes have left, at line speed
    bool askTransmitter_ = false;   // TIOCSERGETLSR reads the UART itself
    bool noModemLines_ = false;
    uint8_t inputs_ = 0;          // the modem lines as last read
    uint64_t inputsReadAt_ = 0;   // when (0: not yet)
    uint8_t lastInputs_ = 0, msrDeltas_ = 0;
};

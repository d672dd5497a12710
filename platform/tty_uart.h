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
// IER and SCR are held, so the presence test passes. Each register access
// takes at least a microsecond, as on the ISA bus.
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
    std::string lostReason() const override { return lostReason_; }

private:
    // The one place where a read, write or poll result says the device has
    // gone: end of file, EIO or a hang-up. True when it has (or had).
    bool gone(const char* call, long result, int error, short events);
    void fillAhead(bool force, uint64_t now);
    void applySpeed();
    void applyModemControl();
    uint8_t modemInputs();
    uint8_t lineStatus(uint64_t now);

    int fd_ = -1;
    termios saved_ {};   // the device's settings at open, put back at close
    uint32_t speed_ = 0;
    std::string path_;
    std::string lostReason_;

    uint8_t ier_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0;
    bool fifo_ = false;
    uint16_t divisor_ = 12;
    bool latchChanged_ = false;

    uint8_t ahead_[64] = {};
    unsigned aheadHead_ = 0, aheadCount_ = 0;
    uint64_t lastFdCheck_ = 0;
    uint8_t rbrLast_ = 0;
    std::deque<uint8_t> loop_;    // loopback: what THR sent comes back here

    bool outputPending_ = false;
    bool askTransmitter_ = true;   // the driver answers TIOCSERGETLSR
    bool noModemLines_ = false;
    uint8_t lastInputs_ = 0, msrDeltas_ = 0;
};

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "port/streamuart.h"

// A serial port on a terminal server, reached over TCP with Telnet and its
// Com Port Control option (RFC 2217): the byte-stream UART in front of the
// connection. The far port's speed and frame follow the divisor latch and
// LCR (SET-BAUDRATE, SET-DATASIZE, SET-PARITY, SET-STOPSIZE), its DTR and
// RTS follow the MCR (SET-CONTROL), and its CTS, DSR, RI and DCD come from
// NOTIFY-MODEMSTATE (line errors from NOTIFY-LINESTATE). Data bytes 0xFF
// travel doubled, both ways.
//
// Bounds, so that no step hangs on a server: the connection is made within
// connectSeconds (every address of the name in turn), the Telnet
// negotiation answered within negotiationSeconds. A change of speed or
// frame holds THRE until the server confirms it, at most confirmSeconds;
// a server that let that bound pass once is not waited for again on that
// command. DTR and RTS changes are never waited for (ser2net on a
// pseudo-terminal never confirms one); they and the data stay in order in
// the stream anyway. A connection from which nothing has come for
// probeAfterSeconds while the program waits is asked a Telnet TIMING-MARK;
// no answer within probeAnswerSeconds loses the port, with that reason. A
// probe sent along with the data (below) has probeAfterSeconds more. Only
// the probe's own answer answers it: a server that stopped reading may
// still send (IAC NOP, data) and is lost all the same.
//
// A FLOWCONTROL-SUSPEND from the server clears CTS until its RESUME, so the
// sender's hold and its bound are the same as for the modem's CTS and XOFF;
// a suspension that outlasts the bound loses the port. The speed the server
// answers to SET-BAUDRATE must be the one asked: otherwise the next data
// byte loses the port instead of going out at the wrong speed. At open the
// server purges what it holds from its port; data until it confirms goes.
//
// Round trips. The counts of the serial code (the quiet wait, the byte
// fetch, the presence test's CTS wait) are kept as they are; what changes
// is when they start counting. The backend measures the round trip to the
// server (the shortest time from a request to its confirmation; until the
// first, the Telnet negotiation's, which may be half of it, as a server may
// make its offers unasked) and credits no idle polls until one round trip
// after the last thing it sent: no answer to it can be back sooner, so the
// count then measures the modem's own silence as on a local line. Polls
// made meanwhile count as usual: they are few, since the wait sleeps in
// poll() on the socket.
//
// Pacing and the far end's XOFF. As on a tty, THRE is held while what was
// written is more than a quarter piece (10 bytes) ahead of the line's
// speed. The modem's XOFF would reach the program a round trip late, with
// rate x round trip (115 bytes at 57600 baud and 20 ms, 580 at 100 ms)
// already on the way, so the server is asked to do XON/XOFF on its own
// port (SET-CONTROL outbound XON/XOFF): the port then stops within its
// FIFO of the modem's XOFF at any round trip, and the XON and XOFF stay
// in the server. The program's lead over what the server has read stays
// bounded all the same: bytes count as delivered only once a Telnet
// TIMING-MARK sent after them has been answered, and THRE and TEMT are held
// while more than a window of them is unacknowledged: serverFlowWindow
// once the server confirmed its flow control, ownFlowWindow until then
// and for a server that never confirms it. The small window keeps rate x
// round trip, and so the overshoot past the modem's XOFF, within 128
// bytes plus a piece and a quarter at any round trip; its price is speed
// where rate x round trip passes it (at 57600 baud beyond about 20 ms).
// The kernel's socket buffers, ours and the server's, cannot hide a link
// that stopped: the window fills, the transmitter is held, nothing more
// comes back, and the silence bound loses the port, ending the stream.
class Rfc2217Uart : public StreamUart {
public:
    Rfc2217Uart() = default;
    ~Rfc2217Uart() override { close(); }
    Rfc2217Uart(const Rfc2217Uart&) = delete;
    Rfc2217Uart& operator=(const Rfc2217Uart&) = delete;

    static constexpr unsigned connectSeconds = 5;
    static constexpr unsigned negotiationSeconds = 5;
    static constexpr unsigned confirmSeconds = 2;
    static constexpr unsigned probeAfterSeconds = 2;
    static constexpr unsigned probeAnswerSeconds = 5;
    // The most data bytes sent that the server has not yet shown it read:
    // while its port does the XON/XOFF, and until it confirmed that.
    static constexpr unsigned serverFlowWindow = 2048;
    static constexpr unsigned ownFlowWindow = 128;

    // Connects to `word` (rfc2217://HOST:PORT[?nocts]) and negotiates.
    // Returns false and why when the server cannot be reached, does not
    // answer, or refuses the Com Port Control option.
    bool open(const std::string& word, std::string& why);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    // The round trip measured so far, in microseconds.
    uint64_t roundTripMicros() const { return roundTrip_ / 1000; }

    // A FLOWCONTROL-SUSPEND that the sender waited out: the server took the line.
    void holdRanOut() override;

private:
    std::string lostText(const char* call, const std::string& how) const override;
    uint32_t applySpeed(uint32_t rate) override;
    void applyFrame(uint8_t lcr) override;
    void applyModemControl(bool dtr, bool rts) override;
    uint8_t modemInputs() override;
    long transmit(const uint8_t* data, unsigned count) override;
    unsigned receive(uint8_t* data, unsigned room) override;
    unsigned queuedOutput() override;
    bool wantsRoom() const override { return !wire_.empty(); }
    // While the server does the XON/XOFF on its port, the modem's XOFF
    // stops the line there, whatever is on the way: several pieces go in
    // one send(), and the line is kept a batch ahead.
    unsigned collectBytes() const override { return serverFlow_ ? maxPiecesPerTransmit * pieceBytes : pieceBytes; }
    unsigned leadBytes() const override { return serverFlow_ ? collectBytes() : pieceBytes / 4; }
    uint64_t holdUntil(uint64_t now) override;
    uint8_t takeLineErrors() override;
    uint64_t answerDueAt() const override;
    uint64_t serviceStream(uint64_t now) override;

    bool negotiate(std::string& why);
    // Reads what the socket holds (at most `room` bytes), handles the Telnet
    // commands in it and puts the data bytes into `data`.
    unsigned readSocket(uint8_t* data, unsigned room);
    void decode(uint8_t byte, uint8_t* data, unsigned& count);
    void handleOption(uint8_t verb, uint8_t option);
    void handleSubnegotiation();
    void sendRaw(const std::string& bytes, bool counts = true);
    void sendComPort(uint8_t command, const std::string& value, bool confirmed);
    void flushWire();
    void sample(uint64_t sentAt);
    // Asks a Telnet TIMING-MARK; its answer acknowledges the data before it.
    void probe(bool afterSilence = false);
    unsigned window() const;

    int fd_ = -1;
    std::string name_;   // rfc2217://HOST:PORT, for the reasons
    bool noCts_ = false;
    std::string wire_;                    // encoded, not yet taken by the socket
    uint64_t dataSent_ = 0, acked_ = 0;   // data bytes sent; of them read by the server
    uint64_t probedAt_ = 0;               // dataSent_ at the last probe
    struct Probe {
        uint64_t dataSent;   // dataSent_ when it went
        uint64_t at;         // monotonic ns
        bool afterSilence;   // asked because nothing came: answered within probeAnswerSeconds
    };
    std::deque<Probe> probes_;   // those not yet answered, oldest first
    bool serverFlow_ = false;    // the server confirmed XON/XOFF on its port

    // Telnet state: the options in force on each side.
    bool ourBinary_ = false, hisBinary_ = false;
    bool comPort_ = false, comPortAnswered_ = false;
    bool ourBinaryAnswered_ = false, hisBinaryAnswered_ = false;
    uint8_t us_[256] = {}, him_[256] = {};   // per option: no, yes, asked
    enum class Rx { data, iac, verb, sb, sbIac } rx_ = Rx::data;
    uint8_t verb_ = 0;
    std::string sb_;
    bool lastWasCr_ = false;

    // Requests that await the server's answer, by command (1 to 4: speed
    // and frame; 12: PURGE-DATA; SET-CONTROL is never waited for).
    static constexpr unsigned tracked = 13;
    unsigned awaiting_[tracked] = {};    // requests not yet answered
    uint64_t lastAsked_[tracked] = {};   // when the newest of them went
    bool unconfirmed_[tracked] = {};     // this server let the bound pass once
    std::deque<uint32_t> askedRates_;    // the speeds awaiting an answer, oldest first
    std::string wrongSpeed_;             // the last answer set another speed than asked: how
    bool suspended_ = false;             // FLOWCONTROL-SUSPEND until RESUME
    uint64_t suspendedAt_ = 0;

    int lastControl_ = -1;   // DTR (1) and RTS (2) as last sent; -1 none yet
    uint8_t inputs_ = 0, lineErrors_ = 0;
    uint64_t roundTrip_ = 0;       // ns; 0 until measured
    bool tripConfirmed_ = false;   // measured from a confirmation, not the negotiation
    uint64_t lastSent_ = 0, lastHeard_ = 0;
};

// The parts of a port word "rfc2217://HOST:PORT[?nocts]".
struct Rfc2217Address {
    std::string host;   // a name, an IPv4 address or an IPv6 address (no brackets)
    std::string port;   // 1 to 65535, in digits
    bool noCts = false;
};
// Whether `word` begins like an RFC 2217 port word (any case).
bool rfc2217Claims(const std::string& word);
// Whether `word` is a whole port word; false and what is wrong with it.
bool rfc2217Parse(const std::string& word, Rfc2217Address& address, std::string& why);
// rfc2217://host:port, the host in lower case: one server port, however written.
std::string rfc2217Identity(const Rfc2217Address& address);
// Each address the host resolves to, with the port: "ADDRESS:PORT", as the
// connection would try them. One server port, however spelt (a name, an
// address with leading zeros, a shortened IPv6 address), shares one of them.
// A host that does not resolve gives its identity alone.
std::vector<std::string> rfc2217Endpoints(const Rfc2217Address& address);

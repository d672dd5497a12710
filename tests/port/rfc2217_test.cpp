// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// The RFC 2217 backend against a scripted Telnet server on 127.0.0.1: the
// port words, the negotiation and its refusal, what goes on the wire for
// the registers the program writes, 0xFF both ways, the modem lines, the
// round trip, and a server that goes away.
#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/lib/sim_line_fixture.h"
#include "port/portmap.h"
#include "port/rfc2217uart.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint16_t base = 0x3F8;
const std::string iac = "\xFF";

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list)
        s += char(b);
    return s;
}
std::string comPort(int command, const std::string& value) {
    return bytes({255, 250, 44, command}) + value + bytes({255, 240});
}
// What a server that takes everything answers to the client's offers.
const std::string agreeing = bytes({255, 253, 0, 255, 251, 0, 255, 253, 3, 255, 251, 3, 255, 253, 44});

TEST(Rfc2217Words, ParsedWholeOrRefusedWithWhatIsWrong) {
    struct Case {
        const char* word;
        const char* host;   // nullptr: refused
        const char* port;
        bool noCts;
        const char* identity;
    };
    for (const Case& c : {
             Case{"rfc2217://termserver:4001", "termserver", "4001", false, "rfc2217://termserver:4001"},
             Case{"RFC2217://TS.Example:02001?nocts", "TS.Example", "02001", true, "rfc2217://ts.example:2001"},
             Case{"rfc2217://192.0.2.7:23", "192.0.2.7", "23", false, "rfc2217://192.0.2.7:23"},
             Case{"rfc2217://[FD00::5]:4001?NOCTS", "FD00::5", "4001", true, "rfc2217://[fd00::5]:4001"},
             Case{"rfc2217://fd00::5:4001", nullptr, nullptr, false, nullptr},
             Case{"rfc2217://[host]:4001", nullptr, nullptr, false, nullptr},
             Case{"rfc2217://host", nullptr, nullptr, false, nullptr},
             Case{"rfc2217://host:", nullptr, nullptr, false, nullptr},
             Case{"rfc2217://host:0", nullptr, nullptr, false, nullptr},
             Case{"rfc2217://host:65536", nullptr, nullptr, false, nullptr},
             Case{"rfc2217://:4001", nullptr, nullptr, false, nullptr},
             Case{"rfc2217://host:4001?cts", nullptr, nullptr, false, nullptr},
             Case{"rfc2217://user@host:4001", nullptr, nullptr, false, nullptr},
         }) {
        SCOPED_TRACE(c.word);
        Rfc2217Address a;
        std::string why;
        ASSERT_EQ(rfc2217Parse(c.word, a, why), c.host ? 1 : 0) << why;
        if (!c.host) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_EQ(a.host, c.host);
        EXPECT_EQ(a.port, c.port);
        EXPECT_EQ(a.noCts, c.noCts);
        EXPECT_EQ(rfc2217Identity(a), c.identity);
        EXPECT_EQ(portBackendFor(c.word).kind, PortKind::rfc2217);
    }
    EXPECT_EQ(portBackendFor("/dev/ttyUSB0").kind, PortKind::tty);
    EXPECT_EQ(portBackendFor("sim:2").kind, PortKind::sim);
    EXPECT_EQ(portBackendFor("direct:0x3f8").kind, PortKind::direct);
}

// One connection: answers the client's offers with `answer` (after
// `delayMillis`), then records what comes and sends what the test queues;
// confirms speed, frame and PURGE-DATA if `confirms`, and XON/XOFF on its
// port too while `confirmsFlow`; answers TIMING-MARK probes while
// `answersProbes`. Faults: a number of answers and then no more (probes,
// confirmations), another speed answered than asked, stale data before the
// purge's answer, a half-open server that stops reading and sends IAC NOP.
class FakeServer {
public:
    explicit FakeServer(std::string answer, int delayMillis = 0, bool confirms = false)
        : answer_(std::move(answer)), delay_(delayMillis), confirms_(confirms) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeServer() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        ::close(listener_);
    }
    std::string word(const char* query = "") const { return "rfc2217://127.0.0.1:" + std::to_string(port_) + query; }
    void send(const std::string& s) {
        std::lock_guard<std::mutex> lock(mutex_);
        out_ += s;
    }
    void hangUp() { hangUp_ = true; }
    void answerProbes(bool on) { answersProbes_ = on; }
    // Answers this many more probes (or confirmations), then none; -1: all.
    void answerProbesOnly(int n) { probeAnswers_ = n; }
    void confirmOnly(int n) { confirmAnswers_ = n; }
    void confirmFlow(bool on) { confirmsFlow_ = on; }
    void answerSpeed(uint32_t rate) { speedAnswer_ = rate; }
    void staleBeforePurge(const std::string& data) {
        std::lock_guard<std::mutex> lock(mutex_);
        stale_ = data;
    }
    void stopReading() { reads_ = false; }
    void delayConfirmations(int millis) { confirmDelay_ = millis; }
    std::string received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return in_;
    }
    // Waits (a while at most) until what came holds `part`.
    bool receivedHas(const std::string& part) {
        for (int i = 0; i < 2000; ++i) {
            if (received().find(part) != std::string::npos)
                return true;
            usleep(1000);
        }
        return false;
    }

private:
    void serve() {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            return;
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        bool answered = false;
        if (delay_ < 0) {
            // Offers made as the connection opens, unasked.
            answered = true;
            send(answer_);
        }
        size_t probed = 0, asked = 0;
        int nops = 0;
        while (!stop_ && !hangUp_) {
            pollfd q{fd, POLLIN, 0};
            if (!reads_) {
                // Half-open: takes nothing, and keeps the connection looking alive.
                usleep(2000);
                if (++nops % 50 == 0)
                    send(bytes({255, 241}));
            } else if (poll(&q, 1, 2) > 0) {
                char buf[512];
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0)
                    break;
                std::lock_guard<std::mutex> lock(mutex_);
                in_.append(buf, size_t(n));
            }
            // A Telnet server answers a TIMING-MARK probe.
            for (size_t at;
                 answersProbes_ && (at = received().find(bytes({255, 253, 6}), probed)) != std::string::npos;) {
                if (probeAnswers_ == 0)
                    break;
                if (probeAnswers_ > 0)
                    --probeAnswers_;
                probed = at + 3;
                send(bytes({255, 252, 6}));
            }
            // Speed and frame are confirmed as asked, when so scripted.
            for (size_t at; confirms_ && (at = received().find(bytes({255, 250, 44}), asked)) != std::string::npos;) {
                size_t end = received().find(bytes({255, 240}), at);
                if (end == std::string::npos || confirmAnswers_ == 0)
                    break;
                asked = end + 2;
                std::string request = received().substr(at, asked - at);
                if ((request[3] >= 1 && request[3] <= 4) || request[3] == 12 ||
                    (confirmsFlow_ && request == comPort(5, "\x02"))) {
                    if (confirmAnswers_ > 0)
                        --confirmAnswers_;
                    if (request[3] == 1 && speedAnswer_) {
                        uint32_t r = speedAnswer_;
                        request = comPort(1,
                                          bytes({int(r >> 24), int(r >> 16 & 255), int(r >> 8 & 255), int(r & 255)}));
                    }
                    if (request[3] == 12) {
                        std::lock_guard<std::mutex> lock(mutex_);
                        out_ += stale_;
                    }
                    request[3] = char(request[3] + 100);
                    usleep(useconds_t(confirmDelay_) * 1000);
                    send(request);
                }
            }
            if (!answered && received().size() >= 15) {
                answered = true;
                usleep(useconds_t(delay_) * 1000);
                send(answer_);
            }
            std::string out;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                out.swap(out_);
            }
            if (!out.empty() && write(fd, out.data(), out.size()) < 0)
                break;
        }
        ::close(fd);
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::string answer_;
    int delay_;
    bool confirms_;
    std::thread thread_;
    std::mutex mutex_;
    std::string in_, out_, stale_;
    std::atomic<bool> stop_{false}, hangUp_{false}, answersProbes_{true}, confirmsFlow_{true}, reads_{true};
    std::atomic<int> probeAnswers_{-1}, confirmAnswers_{-1}, confirmDelay_{0};
    std::atomic<uint32_t> speedAnswer_{0};
};

class Rfc2217Test : public ::testing::Test {
protected:
    Rfc2217Uart uart;
    std::string reason;
    Rfc2217Test() {
        portDetachAll();
        options.debug = false;
    }
    ~Rfc2217Test() override { portDetachAll(); }
    // Opens the port on `server`, CTS taken as raised, and sets `baud`, as
    // the serial code does.
    void openAt(FakeServer& server, uint32_t baud) {
        ASSERT_TRUE(uart.open(server.word("?nocts"), reason)) << reason;
        portAttach(base, &uart);
        openPort(1);
        setBaudRate(baud);
    }
    // Reads `count` bytes as the serial code does, waiting in idle.
    std::string readBytes(size_t count) {
        std::string got;
        for (int i = 0; i < 20000 && got.size() < count; ++i) {
            if (portIn(base + 5) & 0x01)
                got += char(portIn(base));
            else
                portIdle(base, 1000);
        }
        return got;
    }
};

TEST_F(Rfc2217Test, NegotiatesAndDrivesTheFarPortAsTheRegistersSay) {
    FakeServer server(agreeing, 0, true);
    ASSERT_EQ(uart.open(server.word(), reason), 1) << reason;
    portAttach(base, &uart);
    // Offers, then the far port set up: XON/XOFF on its own port, the
    // modem lines' states and the line errors reported, what it holds from
    // its port purged, 9600 baud. No value needs escaping: a server that
    // mis-parses a doubled 0xFF in a subnegotiation puts a byte on the line.
    std::string offers = bytes({255, 251, 0, 255, 253, 0, 255, 251, 3, 255, 253, 3, 255, 251, 44});
    EXPECT_EQ(server.received().substr(0, offers.size()), offers);
    EXPECT_TRUE(server.receivedHas(comPort(5, bytes({2})) + comPort(11, "\xF0") + comPort(10, "\x1E") +
                                   comPort(12, "\x01") + comPort(1, bytes({0, 0, 0x25, 0x80}))));

    openPort(1);   // 8N1, DTR and RTS on, 300 baud
    setBaudRate(57600);
    EXPECT_EQ(uart.speed(), 57600u);
    EXPECT_TRUE(server.receivedHas(comPort(2, "\x08") + comPort(3, "\x01") + comPort(4, "\x01")));
    EXPECT_TRUE(server.receivedHas(comPort(5, "\x08") + comPort(5, "\x0B")));
    EXPECT_TRUE(server.receivedHas(comPort(1, bytes({0, 0, 0xE1, 0x00}))));

    // Modem lines from the server's notifications, with their deltas.
    uint8_t msr = portIn(base + 6);
    EXPECT_EQ(msr & 0x10, 0) << "no CTS before the server says so";
    server.send(comPort(107, bytes({0xB0})));
    for (int i = 0; i < 2000 && !(msr & 0x10); ++i) {
        portIdle(base, 1000);   // lets the notification in
        msr = portIn(base + 6);
    }
    EXPECT_EQ(msr & 0xF0, 0xB0);
    EXPECT_EQ(msr & 0x0B, 0x0B);
    // Data bytes 0xFF doubled both ways; a doubled 0xFF in a value too.
    const uint8_t data[] = {'A', 0xFF, 'B', 0x11, 0x13};
    sendBytes(data, sizeof data);
    portIdle(base, 1);
    EXPECT_TRUE(server.receivedHas(bytes({'A', 255, 255, 'B', 0x11, 0x13})));
    server.send(bytes({'x', 255, 255, 'y', 255, 241, 'z'}));   // IAC NOP in between
    EXPECT_EQ(readBytes(4), "x\xFFyz");

    closePort();   // DTR and RTS off
    EXPECT_TRUE(server.receivedHas(comPort(5, "\x09") + comPort(5, "\x0C")));
    std::string all = server.received();
    EXPECT_EQ(all.find(bytes({255, 255}), offers.size()), all.find(bytes({'A', 255, 255})) + 1)
        << "0xFF doubled only in the data";
}

// Writes THR while THRE allows, up to `most` bytes; stops once THRE stayed
// clear over `patience` waits. Returns how many went.
unsigned writeWhileThre(unsigned most, int patience) {
    unsigned sent = 0;
    for (int waited = 0; sent < most && waited < patience;) {
        if (portIn(base + 5) & 0x20) {
            portOut(base, 'a');
            ++sent;
            waited = 0;
        } else {
            portIdle(base, 1000);
            ++waited;
        }
    }
    return sent;
}

// Data the server has not shown it read (no answer to the probe sent after
// it) holds the transmitter once it passes the window: a small one until
// the server confirms XON/XOFF on its own port, a wide one after.
TEST_F(Rfc2217Test, HoldsTheTransmitterWhileAWindowIsUnacknowledged) {
    for (bool confirms : {false, true}) {
        SCOPED_TRACE(confirms ? "flow control confirmed" : "never confirmed");
        FakeServer server(agreeing, 0, true);
        server.confirmFlow(confirms);
        ASSERT_NO_FATAL_FAILURE(openAt(server, 115200));
        ASSERT_TRUE(server.receivedHas(comPort(1, bytes({0, 1, 0xC2, 0x00}))));
        server.answerProbes(false);
        const unsigned window = confirms ? Rfc2217Uart::serverFlowWindow : Rfc2217Uart::ownFlowWindow;
        unsigned sent = writeWhileThre(3 * window, 1000);
        EXPECT_GE(sent, window);
        // (Several pieces go per send once the server does the flow control.)
        EXPECT_LE(sent, window + (confirms ? StreamUart::maxPiecesPerTransmit : 1) * StreamUart::pieceBytes);
        server.answerProbes(true);   // the answers to the probes already sent come now
        EXPECT_EQ(writeWhileThre(20, 20000), 20u);
        portDetachAll();
        uart.close();
    }
}

// Lets the port serve the connection until `done` holds (a while at most).
template <class Done>
bool serveUntil(Done done, int rounds = 4000) {
    for (int i = 0; i < rounds && !done(); ++i)
        portIdle(base, 1000);
    return done();
}

// A probe's answer acknowledges the data sent before that probe, not what
// went after it.
TEST_F(Rfc2217Test, AProbesAnswerAcknowledgesOnlyTheDataBeforeIt) {
    FakeServer server(agreeing, 0, true);
    server.confirmFlow(false);
    ASSERT_NO_FATAL_FAILURE(openAt(server, 115200));
    ASSERT_TRUE(server.receivedHas(comPort(1, bytes({0, 1, 0xC2, 0x00}))));
    server.answerProbesOnly(0);
    const unsigned window = Rfc2217Uart::ownFlowWindow;
    unsigned held = writeWhileThre(3 * window, 1000);
    ASSERT_GE(held, window);
    server.answerProbesOnly(1);   // the first probe, sent within the first window/2 and a piece
    unsigned total = held + writeWhileThre(3 * window, 1000);
    EXPECT_GT(total, held) << "the answer let more go";
    EXPECT_LE(total, window / 2 + StreamUart::pieceBytes + window + StreamUart::pieceBytes);
    EXPECT_LT(total, held + window) << "data sent after the probe counted as read";
}

// A server that stopped reading but keeps sending (IAC NOP) does not answer
// the probes: the port is lost, however much else comes.
TEST_F(Rfc2217Test, AHalfOpenServerIsLost) {
    FakeServer server(agreeing, 0, true);
    ASSERT_NO_FATAL_FAILURE(openAt(server, 115200));
    ASSERT_TRUE(serveUntil([&] { return (portIn(base + 5) & 0x20) != 0; }));
    server.stopReading();
    EXPECT_GE(writeWhileThre(4 * Rfc2217Uart::serverFlowWindow, 1000), Rfc2217Uart::serverFlowWindow);
    std::string lost;
    EXPECT_TRUE(serveUntil([&] { return portLost(base, lost) == 1; }, 12000));
    EXPECT_EQ(lost, "connection to " + server.word() + " went silent: no answer to a Telnet probe within 7 seconds");
}

// The speed the server answers is the speed of its port: another one loses
// the port before a byte goes at it. One that no byte goes at (the presence
// test's) does not matter.
TEST_F(Rfc2217Test, AnotherSpeedAnsweredLosesThePortBeforeAByteGoes) {
    FakeServer server(agreeing, 0, true);
    ASSERT_EQ(uart.open(server.word("?nocts"), reason), 1) << reason;
    portAttach(base, &uart);
    server.answerSpeed(9600);
    openPort(1);   // 300 baud, answered 9600
    setBaudRate(9600);
    sendText("A");
    portIdle(base, 1);
    ASSERT_TRUE(server.receivedHas("A"));
    std::string lost;
    EXPECT_EQ(portLost(base, lost), 0) << lost;
    setBaudRate(57600);
    sendText("AT\r");
    ASSERT_TRUE(serveUntil([&] { return portLost(base, lost) == 1; }));
    EXPECT_EQ(lost, "connection to " + server.word() + ": the server set 9600 baud, not 57600");
    portIdle(base, 1000);
    EXPECT_THAT(server.received(), Not(HasSubstr("AT")));
}

// Each answer confirms its own request, in order: data after the second of
// two speed changes waits for the second answer.
TEST_F(Rfc2217Test, AnAnswerConfirmsOnlyItsOwnRequest) {
    FakeServer server(agreeing, 0, true);
    ASSERT_NO_FATAL_FAILURE(openAt(server, 9600));
    ASSERT_TRUE(serveUntil([&] { return (portIn(base + 5) & 0x20) != 0; }));
    server.confirmOnly(1);
    setBaudRate(57600);
    setBaudRate(115200);
    ASSERT_TRUE(server.receivedHas(comPort(101, bytes({0, 0, 0xE1, 0x00})).substr(0, 0) +
                                   comPort(1, bytes({0, 1, 0xC2, 0x00}))));
    EXPECT_EQ(writeWhileThre(1, 300), 0u) << "sent before the second speed was confirmed";
    server.confirmOnly(-1);
    EXPECT_EQ(writeWhileThre(1, 2000), 1u);
    std::string lost;
    EXPECT_EQ(portLost(base, lost), 0) << lost;
}

// What the program wrote before a speed change goes at the old speed: out
// before the change.
TEST_F(Rfc2217Test, WrittenBytesGoBeforeASpeedChange) {
    FakeServer server(agreeing, 0, true);
    ASSERT_NO_FATAL_FAILURE(openAt(server, 9600));
    ASSERT_TRUE(serveUntil([&] { return (portIn(base + 5) & 0x20) != 0; }));
    for (char c : std::string("QRS"))
        portOut(base, uint8_t(c));
    setBaudRate(57600);
    EXPECT_TRUE(server.receivedHas("QRS" + comPort(1, bytes({0, 0, 0xE1, 0x00}))));
}

// A server that refuses BINARY: a CR in the data goes as CR NUL (Telnet's
// rule outside binary mode), and the NUL after its CR is dropped coming in.
TEST_F(Rfc2217Test, WithoutBinaryACarriageReturnTravelsWithANul) {
    FakeServer server(bytes({255, 254, 0, 255, 252, 0, 255, 253, 3, 255, 251, 3, 255, 253, 44}), 0, true);
    ASSERT_EQ(uart.open(server.word("?nocts"), reason), 1) << reason;
    portAttach(base, &uart);
    openPort(1);
    const uint8_t data[] = {'A', '\r', 'B', '\r', '\n', 0};
    sendBytes(data, sizeof data);
    portIdle(base, 1);
    EXPECT_TRUE(server.receivedHas(bytes({'A', '\r', 0, 'B', '\r', 0, '\n', 0})));
    server.send(bytes({'x', '\r', 0, 'y', '\r', '\n'}));
    EXPECT_EQ(readBytes(5), "x\ry\r\n");
}

// What the server held from its port before the purge's answer is stale.
TEST_F(Rfc2217Test, WhatTheServerHeldAtOpenIsPurged) {
    FakeServer server(agreeing, 0, true);
    server.staleBeforePurge("OK\r\n");
    ASSERT_EQ(uart.open(server.word("?nocts"), reason), 1) << reason;
    portAttach(base, &uart);
    ASSERT_TRUE(server.receivedHas(comPort(12, "\x01")));
    ASSERT_TRUE(serveUntil([&] { return (portIn(base + 5) & 0x20) != 0; }));
    server.send("fresh");
    EXPECT_EQ(readBytes(5), "fresh");
}

// FLOWCONTROL-SUSPEND holds the sender as CTS off does; RESUME lets it go;
// a suspension the sender waited out loses the port with the reason.
TEST_F(Rfc2217Test, ASuspensionHoldsTheSenderAndPastTheBoundLosesThePort) {
    FakeServer server(agreeing, 0, true);
    ASSERT_EQ(uart.open(server.word("?nocts"), reason), 1) << reason;
    portAttach(base, &uart);
    const std::string suspend = bytes({255, 250, 44, 108, 255, 240}), resume = bytes({255, 250, 44, 109, 255, 240});
    server.send(suspend);
    ASSERT_TRUE(serveUntil([&] { return (portIn(base + 6) & 0x10) == 0; })) << "CTS still up";
    server.send(resume);
    ASSERT_TRUE(serveUntil([&] { return (portIn(base + 6) & 0x10) != 0; })) << "CTS not back";
    portHoldRanOut(base);
    std::string lost;
    EXPECT_EQ(portLost(base, lost), 0) << "a hold of the modem's is not the server's";
    server.send(suspend);
    ASSERT_TRUE(serveUntil([&] { return (portIn(base + 6) & 0x10) == 0; }));
    portHoldRanOut(base);
    ASSERT_EQ(portLost(base, lost), 1);
    EXPECT_EQ(lost.rfind("connection to " + server.word() + ": the server held the line for ", 0), 0u) << lost;
    EXPECT_THAT(lost, HasSubstr(" s (FLOWCONTROL-SUSPEND without RESUME)"));
}

TEST_F(Rfc2217Test, NoCtsCountsCtsAsRaised) {
    FakeServer server(agreeing);
    ASSERT_EQ(uart.open(server.word("?nocts"), reason), 1) << reason;
    portAttach(base, &uart);
    EXPECT_EQ(portIn(base + 6) & 0x10, 0x10);
    EXPECT_EQ(testUart(1), 1);
}

TEST_F(Rfc2217Test, AServerWithoutComPortControlIsRefused) {
    FakeServer server(bytes({255, 253, 0, 255, 251, 0, 255, 254, 44}));
    EXPECT_EQ(uart.open(server.word(), reason), 0);
    EXPECT_EQ(reason, server.word() +
                          " does not speak the Com Port Control option (RFC 2217), so it cannot set the far "
                          "port's speed for the upgrade; configure it as an RFC 2217 server");
    EXPECT_FALSE(uart.isOpen());
}

// The round trip is measured from the negotiation, however slow the server;
// a server that makes its offers unasked as the connection opens gives no
// round trip there, and its confirmations then say what one is.
TEST_F(Rfc2217Test, MeasuresTheRoundTrip) {
    FakeServer server(agreeing, 60);
    ASSERT_EQ(uart.open(server.word(), reason), 1) << reason;
    EXPECT_GE(uart.roundTripMicros(), 60000u);

    FakeServer unasked(agreeing, -1, true);
    unasked.delayConfirmations(60);
    Rfc2217Uart second;
    ASSERT_EQ(second.open(unasked.word("?nocts"), reason), 1) << reason;
    portAttach(base, &second);
    ASSERT_TRUE(unasked.receivedHas(comPort(1, bytes({0, 0, 0x25, 0x80}))));
    for (int i = 0; i < 4000 && !(portIn(base + 5) & 0x20); ++i)
        portIdle(base, 1000);
    EXPECT_GE(second.roundTripMicros(), 60000u);
    portDetachAll();
}

TEST_F(Rfc2217Test, AServerThatClosesLosesThePort) {
    FakeServer server(agreeing);
    ASSERT_EQ(uart.open(server.word("?nocts"), reason), 1) << reason;
    portAttach(base, &uart);
    std::string lost;
    EXPECT_EQ(portLost(base, lost), 0);
    server.hangUp();
    for (int i = 0; i < 2000 && !portLost(base, lost); ++i)
        portIdle(base, 1000);
    ASSERT_EQ(portLost(base, lost), 1);
    EXPECT_EQ(lost, "connection to " + server.word() + " closed by the server");
    EXPECT_EQ(portIn(base + 5), 0x60) << "no data, nothing holding the sender";
}

// A socket bound to a free port of 127.0.0.1, and the port word for it.
int boundSocket(sockaddr_in& a, std::string& word) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a = sockaddr_in{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    word = "rfc2217://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    return s;
}

TEST_F(Rfc2217Test, NoServerOnThePortIsRefused) {
    sockaddr_in a;
    std::string word;
    int s = boundSocket(a, word);
    ASSERT_GE(s, 0);
    ::close(s);   // bound, never listening: nothing there
    EXPECT_EQ(uart.open(word, reason), 0);
    EXPECT_EQ(reason, "connection to " + word + " refused (no server on that port?)");
    EXPECT_EQ(uart.open("rfc2217://host", reason), 0);
    EXPECT_EQ(reason, "rfc2217://host: expected rfc2217://HOST:PORT or rfc2217://HOST:PORT?nocts");
}

// A server whose accept queue is full never completes the connection: the
// connect gives up at its bound.
TEST_F(Rfc2217Test, AConnectionNeverMadeGivesUpAtItsBound) {
    sockaddr_in a;
    std::string word;
    int s = boundSocket(a, word);
    ASSERT_GE(s, 0);
    ASSERT_EQ(listen(s, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {   // more than the queue takes; never accepted
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(c);
    }
    EXPECT_EQ(uart.open(word, reason), 0);
    // The kernel may still take the handshake and leave the server silent:
    // then the negotiation's bound ends it.
    EXPECT_TRUE(reason == "no answer from " + word + " within 5 seconds" ||
                reason.rfind("no answer to the Telnet negotiation from " + word, 0) == 0)
        << reason;
    for (int c : fillers)
        ::close(c);
    ::close(s);
}

}   // namespace

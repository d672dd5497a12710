// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// The RFC 2217 backend against a scripted Telnet server on 127.0.0.1: the
// port words, the negotiation and its refusal, what goes on the wire for
// the registers the program writes, 0xFF both ways, the modem lines, the
// round trip, and a server that goes away.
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
// confirms speed and frame if `confirms`, and XON/XOFF on its port too
// while `confirmsFlow`; answers TIMING-MARK probes while `answersProbes`.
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
    void confirmFlow(bool on) { confirmsFlow_ = on; }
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
        size_t probed = 0, asked = 0;
        while (!stop_ && !hangUp_) {
            pollfd q{fd, POLLIN, 0};
            if (poll(&q, 1, 2) > 0) {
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
                probed = at + 3;
                send(bytes({255, 252, 6}));
            }
            // Speed and frame are confirmed as asked, when so scripted.
            for (size_t at; confirms_ && (at = received().find(bytes({255, 250, 44}), asked)) != std::string::npos;) {
                size_t end = received().find(bytes({255, 240}), at);
                if (end == std::string::npos)
                    break;
                asked = end + 2;
                std::string request = received().substr(at, asked - at);
                if ((request[3] >= 1 && request[3] <= 4) || (confirmsFlow_ && request == comPort(5, "\x02"))) {
                    request[3] = char(request[3] + 100);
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
    std::string in_, out_;
    std::atomic<bool> stop_{false}, hangUp_{false}, answersProbes_{true}, confirmsFlow_{true};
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
    // Offers, then the far port set up: XON/XOFF on its own port, every
    // modem line reported, 9600 baud.
    std::string offers = bytes({255, 251, 0, 255, 253, 0, 255, 251, 3, 255, 253, 3, 255, 251, 44});
    EXPECT_EQ(server.received().substr(0, offers.size()), offers);
    EXPECT_TRUE(server.receivedHas(comPort(5, bytes({2})) + comPort(11, bytes({255, 255})) + comPort(10, "\x1E") +
                                   comPort(1, bytes({0, 0, 0x25, 0x80}))));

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
        ASSERT_EQ(uart.open(server.word("?nocts"), reason), 1) << reason;
        portAttach(base, &uart);
        openPort(1);
        setBaudRate(115200);
        ASSERT_TRUE(server.receivedHas(comPort(1, bytes({0, 1, 0xC2, 0x00}))));
        server.answerProbes(false);
        const unsigned window = confirms ? Rfc2217Uart::serverFlowWindow : Rfc2217Uart::ownFlowWindow;
        unsigned sent = writeWhileThre(3 * window, 1000);
        EXPECT_GE(sent, window);
        EXPECT_LE(sent, window + StreamUart::pieceBytes);
        server.answerProbes(true);   // the answers to the probes already sent come now
        EXPECT_EQ(writeWhileThre(20, 20000), 20u);
        portDetachAll();
        uart.close();
    }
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

// The round trip is measured from the negotiation, however slow the server.
TEST_F(Rfc2217Test, MeasuresTheRoundTrip) {
    FakeServer server(agreeing, 60);
    ASSERT_EQ(uart.open(server.word(), reason), 1) << reason;
    EXPECT_GE(uart.roundTripMicros(), 60000u);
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

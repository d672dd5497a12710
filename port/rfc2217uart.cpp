// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "port/rfc2217uart.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/signals.h"
#include "port/uartregisters.h"

namespace {

// Telnet (RFC 854) and its options.
constexpr uint8_t iac = 255, dont = 254, tnDo = 253, wont = 252, will = 251, sb = 250, se = 240;
constexpr uint8_t optBinary = 0, optSga = 3, optTimingMark = 6, optComPort = 44;

// Com Port Control (RFC 2217): client commands; the server answers each
// with the same code plus 100.
constexpr uint8_t cpSetBaudRate = 1, cpSetDataSize = 2, cpSetParity = 3, cpSetStopSize = 4, cpSetControl = 5,
                  cpSetLineStateMask = 10, cpSetModemStateMask = 11, cpPurgeData = 12;
constexpr uint8_t cpServer = 100;
constexpr uint8_t cpNotifyLineState = 106, cpNotifyModemState = 107, cpFlowSuspend = 108, cpFlowResume = 109;
// SET-CONTROL values.
constexpr uint8_t ctlXonXoff = 2, ctlDtrOn = 8, ctlDtrOff = 9, ctlRtsOn = 11, ctlRtsOff = 12;
// PURGE-DATA: what the server holds from its port for us.
constexpr uint8_t purgeFromPort = 1;
// The modem lines' states, without their deltas: the registers make those
// themselves, and a mask of 0xFF would travel escaped, which some servers
// mis-parse (the stray byte then reaches the modem).
constexpr uint8_t modemStateMask = 0xF0;
// SET-PARITY and SET-STOPSIZE values.
constexpr uint8_t parityNone = 1, parityOdd = 2, parityEven = 3, parityMark = 4, paritySpace = 5;
constexpr uint8_t stopOne = 1, stopTwo = 2, stopOneAndHalf = 3;

constexpr uint64_t second = 1'000'000'000ull;
// More encoded output than this waiting for the socket: no room.
constexpr size_t wireLimit = 4096;

// Option states, after the Q method of RFC 1143 without its queue bits.
enum : uint8_t { optNo = 0, optYes = 1, optWantYes = 2 };

const char prefix[] = "rfc2217://";

}   // namespace

bool rfc2217Claims(const std::string& word) { return strncasecmp(word.c_str(), prefix, sizeof prefix - 1) == 0; }

bool rfc2217Parse(const std::string& word, Rfc2217Address& address, std::string& why) {
    address = Rfc2217Address{};
    why = "expected rfc2217://HOST:PORT or rfc2217://HOST:PORT?nocts";
    if (!rfc2217Claims(word))
        return false;
    std::string rest = word.substr(sizeof prefix - 1);
    size_t query = rest.find('?');
    if (query != std::string::npos) {
        std::string q = rest.substr(query + 1);
        if (strcasecmp(q.c_str(), "nocts") != 0) {
            why = "unknown query ?" + q + " (only ?nocts is known)";
            return false;
        }
        address.noCts = true;
        rest = rest.substr(0, query);
    }
    size_t colon;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return false;
        address.host = rest.substr(1, close - 1);
        colon = close + 1;
        if (address.host.find(':') == std::string::npos)
            return false;   // brackets are for IPv6 addresses
    } else {
        colon = rest.rfind(':');
        if (colon == std::string::npos)
            return false;
        address.host = rest.substr(0, colon);
        if (address.host.find(':') != std::string::npos) {
            why = "an IPv6 address goes in brackets: rfc2217://[ADDRESS]:PORT";
            return false;
        }
    }
    address.port = rest.substr(colon + 1);
    if (address.host.empty() || address.host.find_first_of("/@ ") != std::string::npos)
        return false;
    if (address.port.empty() || address.port.size() > 5 ||
        address.port.find_first_not_of("0123456789") != std::string::npos || std::stoul(address.port) == 0 ||
        std::stoul(address.port) > 65535) {
        why = "the port must be a number from 1 to 65535";
        return false;
    }
    return true;
}

std::string rfc2217Identity(const Rfc2217Address& address) {
    std::string host = address.host;
    for (char& c : host)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    bool v6 = host.find(':') != std::string::npos;
    return std::string(prefix) + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(std::stoul(address.port));
}

std::vector<std::string> rfc2217Endpoints(const Rfc2217Address& address) {
    std::vector<std::string> endpoints;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found) == 0) {
        for (addrinfo* a = found; a; a = a->ai_next) {
            char text[INET6_ADDRSTRLEN] = "";
            const void* at = a->ai_family == AF_INET6
                                 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                                 : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
            if (inet_ntop(a->ai_family, at, text, sizeof text))
                endpoints.push_back(std::string(text) + ":" + std::to_string(std::stoul(address.port)));
        }
        freeaddrinfo(found);
    }
    if (endpoints.empty())
        endpoints.push_back(rfc2217Identity(address));
    return endpoints;
}

namespace {

// Waits up to `until` (monotonic ns) for `events` on fd; a signal that
// ends the run is taken at once.
int waitFor(int fd, short events, uint64_t until, short& revents) {
    for (;;) {
        uint64_t now = monotonicNanos();
        if (now >= until)
            return 0;
        uint64_t left = until - now;
        pollfd p{fd, events, 0};
        timespec ts{time_t(left / second), long(left % second)};
        int r = ppoll(&p, 1, &ts, nullptr);
        checkPendingSignal();
        if (r < 0 && errno == EINTR)
            continue;
        revents = p.revents;
        return r;
    }
}

}   // namespace

bool Rfc2217Uart::open(const std::string& word, std::string& why) {
    close();
    Rfc2217Address address;
    std::string wrong;
    if (!rfc2217Parse(word, address, wrong)) {
        why = word + ": " + wrong;
        return false;
    }
    bool v6 = address.host.find(':') != std::string::npos;
    name_ = std::string(prefix) + (v6 ? "[" + address.host + "]" : address.host) + ":" + address.port;
    noCts_ = address.noCts;

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int g = getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found); g != 0) {
        if (g == EAI_NONAME || g == EAI_NODATA || g == EAI_FAIL)
            why = "unknown host " + address.host + " (" + name_ + ")";
        else
            why = "cannot look up " + address.host + " (" + name_ + "): " + gai_strerror(g);
        return false;
    }
    // Each address of the name in turn, all within the one bound.
    const uint64_t deadline = monotonicNanos() + connectSeconds * second;
    int fd = -1, error = ETIMEDOUT;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        int s = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s < 0) {
            error = errno;
            continue;
        }
        if (connect(s, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            error = errno;
            ::close(s);
            continue;
        }
        short revents = 0;
        int r = waitFor(s, POLLOUT, deadline, revents);
        int soError = 0;
        socklen_t len = sizeof soError;
        if (r > 0 && getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0) {
            fd = s;
            break;
        }
        error = r > 0 ? soError : ETIMEDOUT;
        ::close(s);
    }
    freeaddrinfo(found);
    if (fd < 0) {
        if (error == ECONNREFUSED)
            why = "connection to " + name_ + " refused (no server on that port?)";
        else if (error == ETIMEDOUT)
            why = "no answer from " + name_ + " within " + std::to_string(connectSeconds) + " seconds";
        else
            why = "cannot connect to " + name_ + ": " + strerror(error);
        return false;
    }
    // Pieces are small and each one counts: no waiting for more to send.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    fd_ = fd;
    if (!negotiate(why)) {
        close();
        return false;
    }
    streamOpened(fd);
    lastHeard_ = monotonicNanos();
    // The far port pauses at the modem's XOFF itself, at once rather than a
    // round trip late; the modem's lines are reported on every change.
    sendComPort(cpSetControl, std::string(1, char(ctlXonXoff)), false);
    sendComPort(cpSetModemStateMask, std::string(1, char(modemStateMask)), false);
    sendComPort(cpSetLineStateMask, std::string(1, char(lsrErrorBits)), false);
    // The port starts with nothing waiting: what the server still holds from
    // an earlier session (answers to commands of a run cut short) goes, and
    // data until the server confirms is dropped; nothing is sent meanwhile.
    sendComPort(cpPurgeData, std::string(1, char(purgeFromPort)), true);
    streamReady();
    return true;
}

bool Rfc2217Uart::negotiate(std::string& why) {
    ourBinary_ = hisBinary_ = comPort_ = comPortAnswered_ = false;
    ourBinaryAnswered_ = hisBinaryAnswered_ = false;
    rx_ = Rx::data;
    lastWasCr_ = false;
    wire_.clear();
    dataSent_ = acked_ = probedAt_ = 0;
    probes_.clear();
    serverFlow_ = false;
    suspended_ = false;
    inputs_ = lineErrors_ = 0;
    roundTrip_ = 0;
    tripConfirmed_ = false;
    for (unsigned i = 0; i < tracked; ++i) {
        awaiting_[i] = 0;
        unconfirmed_[i] = false;
    }
    askedRates_.clear();
    wrongSpeed_.clear();
    lastControl_ = -1;
    std::memset(us_, optNo, sizeof us_);
    std::memset(him_, optNo, sizeof him_);
    us_[optBinary] = us_[optSga] = us_[optComPort] = optWantYes;
    him_[optBinary] = him_[optSga] = optWantYes;
    const uint64_t start = monotonicNanos();
    sendRaw(std::string{char(iac), char(will), char(optBinary), char(iac), char(tnDo), char(optBinary), char(iac),
                        char(will), char(optSga), char(iac), char(tnDo), char(optSga), char(iac), char(will),
                        char(optComPort)});
    const uint64_t deadline = start + negotiationSeconds * second;
    uint64_t until = deadline;
    while (!comPortAnswered_ || !ourBinaryAnswered_ || !hisBinaryAnswered_) {
        short revents = 0;
        int r = waitFor(fd_, POLLIN, until, revents);
        if (r == 0) {
            if (comPortAnswered_)
                break;   // BINARY unanswered: Telnet's rules for CR stay
            why = "no answer to the Telnet negotiation from " + name_ + " within " +
                  std::to_string(negotiationSeconds) + " seconds (is it an RFC 2217 server?)";
            return false;
        }
        uint8_t discard[256];
        bool answered = comPortAnswered_;
        readSocket(discard, sizeof discard);
        if (!lostReason().empty() || (r > 0 && !(revents & POLLIN))) {
            why = "connection to " + name_ + " closed by the server during the Telnet negotiation";
            return false;
        }
        if (!answered && comPortAnswered_) {
            // Only a first guess: a server may offer its options as the
            // connection opens, unasked, and that "answer" is half a round
            // trip. The first confirmation of a request replaces it.
            roundTrip_ = monotonicNanos() - start;
            // The other answers travel with it, or soon after.
            uint64_t grace = monotonicNanos() + 2 * roundTrip_ + second / 20;
            until = grace < deadline ? grace : deadline;
        }
    }
    if (!comPort_) {
        why = name_ +
              " does not speak the Com Port Control option (RFC 2217), so it cannot set the far port's speed "
              "for the upgrade; configure it as an RFC 2217 server";
        return false;
    }
    return true;
}

void Rfc2217Uart::close() {
    if (fd_ < 0)
        return;
    streamClosing();
    flushWire();
    // Unread input would make the close a reset, which can throw away what
    // we sent last (DTR and RTS off) before the server has read it.
    char unread[512];
    while (::recv(fd_, unread, sizeof unread, MSG_DONTWAIT) > 0) {
    }
    ::shutdown(fd_, SHUT_WR);
    ::close(fd_);
    fd_ = -1;
}

std::string Rfc2217Uart::lostText(const char* call, const std::string& how) const {
    // A server that closes with our bytes unread resets the connection.
    if (how == "end of file" || how == "hang-up" || how == strerror(ECONNRESET))
        return "connection to " + name_ + " closed by the server";
    if (how == "held")
        return "connection to " + name_ + ": the server held the line for " +
               std::to_string((monotonicNanos() - suspendedAt_ + second / 2) / second) +
               " s (FLOWCONTROL-SUSPEND without RESUME)";
    if (how.rfind("speed ", 0) == 0)
        return "connection to " + name_ + ": " + how.substr(6);
    if (how == "silent" || how == "unread")
        return "connection to " + name_ + " went silent: no answer to a Telnet probe within " +
               std::to_string(probeAnswerSeconds + (how == "unread" ? probeAfterSeconds : 0)) + " seconds";
    return "connection to " + name_ + " lost (" + call + ": " + how + ")";
}

void Rfc2217Uart::sample(uint64_t sentAt) {
    uint64_t d = monotonicNanos() - sentAt;
    if (!tripConfirmed_ || d < roundTrip_)
        roundTrip_ = d;
    tripConfirmed_ = true;
}

void Rfc2217Uart::flushWire() {
    while (!wire_.empty() && fd_ >= 0 && lostReason().empty()) {
        ssize_t n = ::send(fd_, wire_.data(), wire_.size(), MSG_NOSIGNAL);
        if (n > 0) {
            wire_.erase(0, size_t(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                lose("write", strerror(errno));
                wire_.clear();
            }
            break;
        }
    }
}

void Rfc2217Uart::sendRaw(const std::string& bytes, bool counts) {
    wire_ += bytes;
    flushWire();
    if (counts)
        lastSent_ = monotonicNanos();
}

void Rfc2217Uart::sendComPort(uint8_t command, const std::string& value, bool confirmed) {
    std::string bytes{char(iac), char(sb), char(optComPort), char(command)};
    for (char c : value) {
        bytes += c;
        if (uint8_t(c) == iac)
            bytes += c;
    }
    bytes += char(iac);
    bytes += char(se);
    sendRaw(bytes);
    if (confirmed && command < tracked && !unconfirmed_[command]) {
        // Each request gets its own answer: a late one for the speed
        // before does not let the data go ahead of this one.
        ++awaiting_[command];
        lastAsked_[command] = monotonicNanos();
        if (command == cpSetBaudRate)
            askedRates_.push_back(uint32_t(uint8_t(value[0])) << 24 | uint32_t(uint8_t(value[1])) << 16 |
                                  uint32_t(uint8_t(value[2])) << 8 | uint8_t(value[3]));
    }
}

uint32_t Rfc2217Uart::applySpeed(uint32_t rate) {
    std::string value{char(rate >> 24), char(rate >> 16), char(rate >> 8), char(rate)};
    sendComPort(cpSetBaudRate, value, true);
    return rate;
}

void Rfc2217Uart::applyFrame(uint8_t lcr) {
    uint8_t bits = uint8_t(5 + (lcr & lcrWordLength));
    uint8_t parity = parityNone;
    if (lcr & lcrParity) {
        bool even = lcr & 0x10, stick = lcr & 0x20;
        parity = stick ? (even ? paritySpace : parityMark) : (even ? parityEven : parityOdd);
    }
    uint8_t stop = !(lcr & lcrTwoStopBits) ? stopOne : bits == 5 ? stopOneAndHalf : stopTwo;
    sendComPort(cpSetDataSize, std::string(1, char(bits)), true);
    sendComPort(cpSetParity, std::string(1, char(parity)), true);
    sendComPort(cpSetStopSize, std::string(1, char(stop)), true);
}

void Rfc2217Uart::applyModemControl(bool dtr, bool rts) {
    // Only changes go out: the presence test writes the MCR again and again.
    int state = (dtr ? 1 : 0) | (rts ? 2 : 0);
    if (state == lastControl_)
        return;
    if (lastControl_ < 0 || ((state ^ lastControl_) & 1))
        sendComPort(cpSetControl, std::string(1, char(dtr ? ctlDtrOn : ctlDtrOff)), false);
    if (lastControl_ < 0 || ((state ^ lastControl_) & 2))
        sendComPort(cpSetControl, std::string(1, char(rts ? ctlRtsOn : ctlRtsOff)), false);
    lastControl_ = state;
}

uint8_t Rfc2217Uart::modemInputs() {
    uint8_t v = inputs_ & (msrCts | msrDsr | msrRi | msrDcd);
    if (noCts_)
        v |= msrCts;
    // The server's FLOWCONTROL-SUSPEND holds the sender as CTS would, so it
    // counts toward the same bound.
    return suspended_ ? uint8_t(v & ~msrCts) : v;
}

void Rfc2217Uart::holdRanOut() {
    if (suspended_ && fd_ >= 0)
        lose("hold", "held");
}

uint8_t Rfc2217Uart::takeLineErrors() {
    uint8_t v = lineErrors_;
    lineErrors_ = 0;
    return v;
}

long Rfc2217Uart::transmit(const uint8_t* data, unsigned count) {
    if (!lostReason().empty()) {
        errno = EPIPE;
        return -1;
    }
    if (!wrongSpeed_.empty()) {
        lose("speed", "speed " + wrongSpeed_);
        errno = EPIPE;
        return -1;
    }
    if (wire_.size() > wireLimit) {
        flushWire();
        if (wire_.size() > wireLimit) {
            errno = EAGAIN;
            return -1;
        }
    }
    std::string bytes;
    for (unsigned i = 0; i < count; ++i) {
        bytes += char(data[i]);
        if (data[i] == iac)
            bytes += char(iac);
        else if (data[i] == '\r' && !ourBinary_)
            bytes += '\0';   // Telnet's CR outside binary mode
    }
    sendRaw(bytes);
    dataSent_ += count;
    if (dataSent_ - probedAt_ >= window() / 2)
        probe();
    return long(count);
}

unsigned Rfc2217Uart::receive(uint8_t* data, unsigned room) { return readSocket(data, room); }

unsigned Rfc2217Uart::readSocket(uint8_t* data, unsigned room) {
    uint8_t raw[256];
    if (room > sizeof raw)
        room = sizeof raw;
    ssize_t n = ::recv(fd_, raw, room, 0);
    if (n == 0) {
        lose("read", "end of file");
        return 0;
    }
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            lose("read", strerror(errno));
        return 0;
    }
    lastHeard_ = monotonicNanos();
    unsigned count = 0;
    for (ssize_t i = 0; i < n; ++i)
        decode(raw[i], data, count);
    return count;
}

void Rfc2217Uart::decode(uint8_t byte, uint8_t* data, unsigned& count) {
    switch (rx_) {
    case Rx::data:
        if (byte == iac) {
            rx_ = Rx::iac;
            return;
        }
        if (lastWasCr_ && byte == 0) {
            lastWasCr_ = false;
            return;   // the NUL after a CR outside binary mode
        }
        lastWasCr_ = byte == '\r' && !hisBinary_;
        if (!awaiting_[cpPurgeData])
            data[count++] = byte;   // else stale: from before the purge
        return;
    case Rx::iac:
        rx_ = Rx::data;
        if (byte == iac) {
            lastWasCr_ = false;
            if (!awaiting_[cpPurgeData])
                data[count++] = byte;
        } else if (byte >= will && byte <= dont) {
            verb_ = byte;
            rx_ = Rx::verb;
        } else if (byte == sb) {
            sb_.clear();
            rx_ = Rx::sb;
        }   // NOP, GA and the rest carry nothing for us
        return;
    case Rx::verb:
        rx_ = Rx::data;
        handleOption(verb_, byte);
        return;
    case Rx::sb:
        if (byte == iac)
            rx_ = Rx::sbIac;
        else if (sb_.size() < 64)
            sb_ += char(byte);
        return;
    case Rx::sbIac:
        if (byte == iac) {
            rx_ = Rx::sb;
            if (sb_.size() < 64)
                sb_ += char(byte);
            return;
        }
        rx_ = Rx::data;
        if (byte == se)
            handleSubnegotiation();
        return;
    }
}

void Rfc2217Uart::handleOption(uint8_t verb, uint8_t option) {
    // The answer to a TIMING-MARK probe, whatever it says, shows that the
    // server has read everything sent before the probe, and no more.
    if (option == optTimingMark && (verb == will || verb == wont)) {
        if (!probes_.empty()) {
            acked_ = probes_.front().dataSent;
            probes_.pop_front();
        }
        return;
    }
    auto reply = [&](uint8_t v) { sendRaw(std::string{char(iac), char(v), char(option)}, false); };
    bool ours = verb == tnDo || verb == dont;
    uint8_t& state = ours ? us_[option] : him_[option];
    bool supported = ours ? (option == optBinary || option == optSga || option == optComPort)
                          : (option == optBinary || option == optSga);
    bool yes = verb == tnDo || verb == will;
    if (yes) {
        if (state == optWantYes) {
            state = optYes;
        } else if (state == optNo) {
            if (supported)
                state = optYes;
            reply(supported ? (ours ? will : tnDo) : (ours ? wont : dont));
        }
    } else if (state != optNo) {
        if (state == optYes)
            reply(ours ? wont : dont);
        state = optNo;
    }
    ourBinary_ = us_[optBinary] == optYes;
    hisBinary_ = him_[optBinary] == optYes;
    ourBinaryAnswered_ = us_[optBinary] != optWantYes;
    hisBinaryAnswered_ = him_[optBinary] != optWantYes;
    comPort_ = us_[optComPort] == optYes;
    comPortAnswered_ = us_[optComPort] != optWantYes;
}

void Rfc2217Uart::handleSubnegotiation() {
    if (sb_.size() < 2 || uint8_t(sb_[0]) != optComPort)
        return;
    uint8_t code = uint8_t(sb_[1]);
    uint8_t value = sb_.size() > 2 ? uint8_t(sb_[2]) : 0;
    if (code > cpServer && (code < cpServer + 5 || code == cpServer + cpPurgeData)) {
        unsigned command = code - cpServer;
        if (!awaiting_[command])
            return;   // late, after its bound: nothing waits for it now
        // Answers come in the order of the requests; the last answer is the
        // newest request's: its time is a round trip.
        if (command == cpSetBaudRate && !askedRates_.empty()) {
            uint32_t asked = askedRates_.front();
            askedRates_.pop_front();
            if (sb_.size() == 6) {
                uint32_t set = uint32_t(uint8_t(sb_[2])) << 24 | uint32_t(uint8_t(sb_[3])) << 16 |
                               uint32_t(uint8_t(sb_[4])) << 8 | uint8_t(sb_[5]);
                // A far line at another speed would hear nothing the program
                // says: the next data byte loses the port instead. (A speed
                // no data goes at, as the presence test's, does not matter.)
                wrongSpeed_ = set == asked
                                  ? std::string()
                                  : "the server set " + std::to_string(set) + " baud, not " + std::to_string(asked);
            }
        }
        if (--awaiting_[command] == 0)
            sample(lastAsked_[command]);
    } else if (code == cpServer + cpSetControl && value == ctlXonXoff) {
        serverFlow_ = true;
    } else if (code == cpNotifyModemState) {
        inputs_ = value;
    } else if (code == cpNotifyLineState) {
        lineErrors_ |= value & lsrErrorBits;
    } else if (code == cpFlowSuspend) {
        if (!suspended_)
            suspendedAt_ = monotonicNanos();
        suspended_ = true;
    } else if (code == cpFlowResume) {
        suspended_ = false;
    }
}

unsigned Rfc2217Uart::queuedOutput() {
    flushWire();
    return unsigned(wire_.size());
}

uint64_t Rfc2217Uart::holdUntil(uint64_t now) {
    uint64_t until = 0;
    for (unsigned c = 1; c < tracked; ++c) {
        if (!awaiting_[c])
            continue;
        uint64_t bound = lastAsked_[c] + confirmSeconds * second;
        if (now >= bound) {
            // Not confirmed in time: go on, and do not wait for it again.
            awaiting_[c] = 0;
            unconfirmed_[c] = true;
            if (c == cpSetBaudRate)
                askedRates_.clear();
        } else if (!until || bound < until) {
            until = bound;
        }
    }
    // No more than a window of data the server has not yet shown it read:
    // the answer to a probe wakes the sleep, this is only its longest nap.
    if (dataSent_ - acked_ > window()) {
        uint64_t nap = now + (roundTrip_ > second / 100 ? roundTrip_ : second / 100);
        if (!until || nap < until)
            until = nap;
    }
    return until;
}

uint64_t Rfc2217Uart::answerDueAt() const { return roundTrip_ ? lastSent_ + roundTrip_ : 0; }

uint64_t Rfc2217Uart::serviceStream(uint64_t now) {
    // Only a probe's own answer answers it: a server that stopped reading
    // may still send (IAC NOP, data), and the data it did not take stays
    // unacknowledged.
    if (!probes_.empty()) {
        // One sent along with the data has the silence's time on top: the
        // server may be busy at its port for a while (the modem's XOFF).
        const Probe& oldest = probes_.front();
        uint64_t bound = oldest.at + (probeAnswerSeconds + (oldest.afterSilence ? 0 : probeAfterSeconds)) * second;
        if (now < bound)
            return bound;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0)
            return now;   // something came after all: the sleep reads it
        lose("probe", oldest.afterSilence ? "silent" : "unread");
        return now;
    }
    uint64_t probeAt = lastHeard_ + probeAfterSeconds * second;
    if (now < probeAt)
        return probeAt;
    probe(true);
    return now + probeAnswerSeconds * second;
}

void Rfc2217Uart::probe(bool afterSilence) {
    sendRaw(std::string{char(iac), char(tnDo), char(optTimingMark)}, false);
    probes_.push_back({dataSent_, monotonicNanos(), afterSilence});
    probedAt_ = dataSent_;
}

unsigned Rfc2217Uart::window() const { return serverFlow_ ? serverFlowWindow : ownFlowWindow; }

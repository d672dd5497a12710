// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// torvane-modem: one simulated HalvoFax modem on a pseudo-terminal (or a
// unix stream socket), in real time, for trying the program against it:
//
//   torvane-modem --model "HalvoFax T28c International"   -> prints /dev/pts/N
//   torvane com1=/dev/pts/N debug
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "control/startup.h"
#include "platform/clock.h"
#include "sim/simmodem.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
volatile sig_atomic_t powerCycleRequested = 0;

void onSignal(int) { stopRequested = 1; }
void onPowerSwitch(int) { powerCycleRequested = 1; }

// The boot loader's receive buffer on a pty or a socket: a 256-byte ring
// (an 8-bit index), past whose XOFF mark a sender may still put 192 bytes.
// The simulated UART line of the tests is exact and needs less; here the
// modem runs in real time beside the program, and on a loaded machine its
// own wake-ups come late by some milliseconds, which a sender's lead of a
// piece must not turn into a loss.
constexpr unsigned lineRxBuffer = 256;

void printHelp() {
    std::printf(
        "Usage: torvane-modem [options]\n"
        "Runs one simulated HalvoFax modem on a pseudo-terminal and prints the\n"
        "terminal's path on standard output.\n"
        "  --model NAME|CODE   catalogue model by name or code (default \"HalvoFax T28\", 0x0300)\n"
        "  --flash-mode        start in flash mode (broken firmware: only the boot loader runs)\n"
        "  --firmware-version TEXT\n"
        "                      the firmware version it runs and reports to ATI3\n"
        "  --country N         the country code it reports to ATI6\n"
        "  --instant-flash     the boot loader erases and programs in no time, so it\n"
        "                      never holds the stream (what is left is the line's cost)\n"
        "  --fault NAME[=V]    a fault, may be given more than once:\n");
    std::printf("%s", modemFaultUsage("      ").c_str());
    std::printf(
        "  --socket PATH       serve one connection on a unix stream socket instead\n"
        "                      (the line's speed cannot be learnt there: it always matches)\n"
        "  --rx-buffer BYTES   the boot loader's receive buffer (default %u; XOFF stays at %u)\n"
        "  --received FILE     write the payload bytes of each load to FILE when it ends\n"
        "  --events FILE       append a line to FILE for each command heard and each load\n"
        "                      (monotonic microseconds, for benchmarks)\n"
        "  --strict            any byte in command mode outside a command line (\"AT\" to\n"
        "                      CR; CR and LF between lines) fails the session: named on\n"
        "                      standard error and in the events file (\"stray\", then\n"
        "                      \"failed\"), exit 3\n"
        "  --help              this text\n"
        "  --version           the name and version of this program\n"
        "It ends on SIGTERM, SIGHUP or SIGINT, and in socket mode when the far side closes.\n"
        "SIGUSR1 switches the modem off and on (a broken load: its boot loader at 9600).\n"
        "During a load the boot loader takes the line into a buffer of %u bytes and holds\n"
        "the sender (XOFF) at %u waiting; what still comes once it is full is lost, so the\n"
        "load fails with \"Wrong Hex\".\n",
        lineRxBuffer, ModemProfile{}.xoffAt, lineRxBuffer, ModemProfile{}.xoffAt);
}

uint32_t speedOf(speed_t s) {
    switch (s) {
    case B300: return 300;
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    default: return 0;
    }
}

// The line as the modem sees it: the program's side of a pty or a socket.
//
// A pty whose other side has IXON set is a port that does the sender's
// flow control itself (a terminal server asked for outbound XON/XOFF): its
// line discipline takes the modem's XOFF and stops the writer, but what was
// written already sits on this side, past that stop. A server's UART would
// hold it in its output queue and send only what its transmit FIFO has, so
// from the modem's XOFF to its XON no more than that is handed on.
struct FdEnd : LineEnd {
    static constexpr uint8_t xonByte = 0x11, xoffByte = 0x13;
    static constexpr unsigned serverFifoBytes = 16;   // a 16550's transmit FIFO
    int fd = -1;
    bool pty = false;
    SimModem* modem = nullptr;
    unsigned xoffsWritten = 0;
    bool serverHeld = false;   // the far port obeys the modem's XOFF now
    unsigned serverFifoLeft = 0;

    // The rate the program's end runs at: for a pty, what its termios say
    // (both sides of a pty share them); a socket always matches the modem.
    uint32_t lineRate() const {
        if (pty) {
            termios t;
            if (tcgetattr(fd, &t) == 0)
                if (uint32_t r = speedOf(cfgetospeed(&t)))
                    return r;
            return 9600;
        }
        uint32_t r = modem ? modem->rate() : 0;
        return r ? r : 9600;
    }
    // A pty carries the frame in its termios too, and DTR only as the hang-up
    // speed B0; a socket carries neither: 8N1 with DTR on.
    LineFrame lineFrame(const termios& t) const {
        LineFrame f;
        tcflag_t size = t.c_cflag & CSIZE;
        f.dataBits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
        f.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
        if (t.c_cflag & PARENB) {
            bool odd = t.c_cflag & PARODD;
            if (t.c_cflag & CMSPAR)
                f.parity = odd ? LineParity::mark : LineParity::space;
            else
                f.parity = odd ? LineParity::odd : LineParity::even;
        }
        return f;
    }
    LineFrame lineFrame() const {
        termios t;
        return pty && tcgetattr(fd, &t) == 0 ? lineFrame(t) : line8N1;
    }
    // Tells the modem of DTR and the frame as the program's end has set them.
    void noteLine() {
        termios t;
        if (!modem || !pty || tcgetattr(fd, &t) != 0) {
            if (modem)
                modem->lineControl(true, true);
            return;
        }
        modem->lineControl(cfgetospeed(&t) != B0, true);
        modem->lineFrame(lineFrame(t));
    }
    bool farPortObeysXoff() const {
        termios t;
        return pty && tcgetattr(fd, &t) == 0 && (t.c_iflag & IXON);
    }
    void lineByte(uint8_t value, uint32_t baud) override {
        uint8_t b = lineSample(value, baud, line8N1, lineRate(), lineFrame()).value;
        // A full pty or socket buffer loses the byte, as a line would.
        ssize_t n = ::write(fd, &b, 1);
        (void)n;
        xoffsWritten += b == xoffByte;
        if ((b == xoffByte || b == xonByte) && modem && modem->inFlashMode() && farPortObeysXoff()) {
            serverHeld = b == xoffByte;
            serverFifoLeft = serverFifoBytes;
        }
    }
    // Whether the next byte may reach the modem now. A socket's emulated
    // UART sends faster than a line: its FIFO's worth is counted from the
    // moment the loader holds the sender by XOFF (see serveSocket).
    bool mayPass() {
        if (!pty && modem) {
            bool held = modem->flowHeld() && !modem->profile().ctsPacing;
            if (held && !serverHeld)
                serverFifoLeft = serverFifoBytes;
            serverHeld = held;
        }
        if (!serverHeld)
            return true;
        if (serverFifoLeft == 0)
            return false;
        --serverFifoLeft;
        return true;
    }
    void lineStatus(bool, bool, bool) override {}   // no modem lines on a pty or socket
};

void saveReceived(const std::string& path, const SimModem& modem) {
    if (path.empty())
        return;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "torvane-modem: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return;
    }
    const std::vector<uint8_t>& data = modem.receivedPayload();
    if (!data.empty())
        std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}

// What a bench learns of a run, as lines with MICROS on CLOCK_MONOTONIC:
// "MICROS command TEXT" for each command heard, "MICROS payload" at the
// first payload byte of a load and "MICROS load BYTES FIRST LAST" when it
// ends, with the times of its first and last byte; "MICROS rate BAUD" when a
// byte comes at another line speed than the one before.
//
// Before each load line, "MICROS flow HOLDS MOST LOST": the loader's holds
// of the sender (XOFF or CTS) that bytes still came in, the most bytes that
// came during one hold (the sender's overshoot, in flight or sent late),
// and the bytes lost. The loader's buffer takes rxBufferSize - xoffAt of
// overshoot.
struct EventLog {
    FILE* file = nullptr;
    size_t commandsSeen = 0;
    uint32_t lastRate = 0;
    uint64_t loadBytes = 0, loadFirst = 0, loadLast = 0;
    size_t straySeen = 0;
    unsigned holds = 0, mostDuringHold = 0, duringHold = 0, lostAtStart = 0;
    bool held = false;

    static uint64_t micros() { return monotonicNanos() / 1000; }
    // Before each byte is handed over, so that a byte that comes during a
    // hold counts whether the loader keeps it or loses it.
    void arriving(const SimModem& modem) {
        if (modem.flowHeld() != held) {
            held = modem.flowHeld();
            holds += held;
            duringHold = 0;
        }
        if (held && ++duringHold > mostDuringHold)
            mostDuringHold = duringHold;
    }
    void delivered(const SimModem& modem, bool payload) {
        // Strict mode: each stray byte, as it comes.
        for (const std::string& stray = modem.strayBytes(); straySeen < stray.size(); ++straySeen) {
            unsigned b = uint8_t(stray[straySeen]);
            std::fprintf(stderr, "torvane-modem: stray byte 0x%02X in command mode\n", b);
            if (file)
                std::fprintf(file, "%llu stray %02X\n", (unsigned long long)micros(), b);
        }
        if (!file)
            return;
        if (payload) {
            uint64_t t = micros();
            if (loadBytes++ == 0) {
                loadFirst = t;
                lostAtStart = modem.bytesLost();
                std::fprintf(file, "%llu payload\n", (unsigned long long)t);
            }
            loadLast = t;
        }
        const std::vector<std::string>& heard = modem.commandsHeard();
        for (; commandsSeen < heard.size(); ++commandsSeen)
            std::fprintf(file, "%llu command %s\n", (unsigned long long)micros(), heard[commandsSeen].c_str());
        std::fflush(file);
    }
    void rate(uint32_t baud) {
        if (!file || baud == lastRate)
            return;
        lastRate = baud;
        std::fprintf(file, "%llu rate %u\n", (unsigned long long)micros(), unsigned(baud));
    }
    void loadEnded(const SimModem& modem) {
        if (!file)
            return;
        std::fprintf(file, "%llu flow %u %u %u\n", (unsigned long long)micros(), holds, mostDuringHold,
                     modem.bytesLost() - lostAtStart);
        std::fprintf(file, "%llu load %llu %llu %llu\n", (unsigned long long)micros(), (unsigned long long)loadBytes,
                     (unsigned long long)loadFirst, (unsigned long long)loadLast);
        std::fflush(file);
        loadBytes = 0;
        holds = mostDuringHold = duringHold = 0;
        held = false;
    }
};

void deliver(SimModem& modem, FdEnd& end, EventLog& events, uint8_t value) {
    size_t payload = modem.receivedPayload().size();
    end.noteLine();
    uint32_t rate = end.lineRate();
    events.rate(rate);
    events.arriving(modem);
    modem.lineByte(value, rate);
    // The loader keeps what belongs to a load, from its first ':' (a new load
    // starts the record afresh).
    events.delivered(modem, modem.receivedPayload().size() != payload);
}

// SIGUSR1: the modem's power switch, off and on.
void servePowerSwitch(SimModem& modem) {
    if (powerCycleRequested) {
        powerCycleRequested = 0;
        modem.powerCycle();
    }
}

// A unix socket's far end is an emulated UART (QEMU's 16550), whose
// transmitter sends as fast as the program writes and is held up when the
// socket is full, for longer than the program's bounded wait for THRE,
// after which a byte is lost inside the emulator. So from a socket
// everything is read at once into a queue and handed to the modem as it
// comes, as if the line ran as fast as the emulated UART. What such a UART
// sends after the modem's XOFF, a real one would not have taken from the
// program yet (it waits for THRE and sees the XOFF first): it waits in the
// queue but for a transmit FIFO's worth, as at a far port that obeys the
// XOFF itself. That UART shows its transmitter empty at once, so the
// program's pause after a load starts when the load's end is read here,
// not when the queue has let it through: the modem is told how long each
// byte waited. A dropped CTS, which a socket cannot report, holds nothing:
// what comes once the buffer is full is lost. Ends when the far side closes.
void serveSocket(SimModem& modem, FdEnd& end, EventLog& events) {
    uint64_t start = monotonicNanos() / 1000;
    std::deque<uint8_t> queued;
    // When each read's bytes came: (bytes read in all once it was taken, time).
    std::deque<std::pair<uint64_t, uint64_t>> reads;
    uint64_t bytesRead = 0, bytesDelivered = 0;
    while (!stopRequested) {
        servePowerSwitch(modem);
        uint64_t now = monotonicNanos() / 1000 - start;
        uint64_t next = modem.runUntil(now);
        uint8_t chunk[4096];
        ssize_t n = ::read(end.fd, chunk, sizeof chunk);
        if (n > 0) {
            queued.insert(queued.end(), chunk, chunk + n);
            bytesRead += uint64_t(n);
            reads.emplace_back(bytesRead, now);
        } else if (n == 0) {
            return;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return;
        }
        bool fed = false;
        while (!queued.empty() && end.mayPass()) {
            while (reads.front().first <= bytesDelivered)
                reads.pop_front();
            modem.lineLag(now - reads.front().second);
            deliver(modem, end, events, queued.front());
            queued.pop_front();
            ++bytesDelivered;
            fed = true;
        }
        if (fed || n > 0)
            continue;
        uint64_t waitMicros = next > now ? next - now : 0;
        if (waitMicros > 100000)
            waitMicros = 100000;
        timespec ts{time_t(waitMicros / 1000000), long(waitMicros % 1000000) * 1000};
        pollfd p{end.fd, POLLIN, 0};
        ppoll(&p, 1, &ts, nullptr);
        if ((p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLIN))
            return;
    }
}

// From a pty, input is taken no faster than the line's speed, on an
// absolute schedule: everything waiting is read at each wake-up and handed
// to the modem one character time apart, so a late wake-up delays a byte
// but not the ones after it. The schedule starts afresh when the line has
// been idle. A pty has no transmitter for the program to wait for, so what
// it writes ahead of the line waits here and in the kernel; that is the
// sender's lead, and it keeps coming after an XOFF as bytes on a line do:
// what the boot loader's buffer cannot take then is lost.
void servePty(SimModem& modem, FdEnd& end, EventLog& events) {
    constexpr size_t queueLimit = 4096;
    const uint64_t start = monotonicNanos();
    std::deque<uint8_t> queued;
    uint64_t due = 0;   // ns since start: when the next queued byte arrives
    while (!stopRequested) {
        servePowerSwitch(modem);
        uint64_t now = monotonicNanos() - start;
        if (queued.size() < queueLimit) {
            uint8_t chunk[queueLimit];
            ssize_t n = ::read(end.fd, chunk, queueLimit - queued.size());
            if (n > 0) {
                if (queued.empty() && due < now)
                    due = now;
                queued.insert(queued.end(), chunk, chunk + n);
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != EIO) {
                return;
            }
        }
        uint64_t characterNanos = 10'000'000'000ull / end.lineRate();
        // Each byte meets the modem at its own time, so that what the modem
        // sends in between (an XOFF) goes out in order however late we woke.
        // An XOFF that goes out late reaches the program late: the bytes the
        // line brought meanwhile, due by now, are in flight at the hold, not
        // the program's overshoot.
        while (!queued.empty() && due <= now && end.mayPass()) {
            unsigned xoffs = end.xoffsWritten;
            modem.runUntil(due / 1000);
            if (end.xoffsWritten != xoffs)
                modem.allowInFlight(unsigned(std::min<uint64_t>(queued.size(), (now - due) / characterNanos + 1)));
            deliver(modem, end, events, queued.front());
            queued.pop_front();
            due += characterNanos;
        }
        if (end.serverHeld && due < now)
            due = now;   // the far port's line stands still meanwhile
        // What the bytes set going (an echo, an XOFF).
        uint64_t next = modem.runUntil(now / 1000);

        uint64_t wake = next == UINT64_MAX ? UINT64_MAX : next * 1000;
        if (!queued.empty() && (!end.serverHeld || end.serverFifoLeft > 0) && due < wake)
            wake = due;
        uint64_t waitNanos = wake > now ? wake - now : 0;
        if (waitNanos > 100'000'000)
            waitNanos = 100'000'000;
        timespec ts{time_t(waitNanos / 1000000000), long(waitNanos % 1000000000)};
        // With no program on a pty's slave, the master reports POLLHUP at
        // once; we hold the slave ourselves, so that does not happen.
        pollfd p{end.fd, short(queued.size() < queueLimit ? POLLIN : 0), 0};
        ppoll(&p, 1, &ts, nullptr);
    }
}

int openPty(std::string& slavePath, int& slaveFd) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("torvane-modem: pseudo-terminal");
        return -1;
    }
    const char* name = ptsname(master);
    if (!name) {
        std::perror("torvane-modem: ptsname");
        return -1;
    }
    slavePath = name;
    // Held open by us too, so that the program may close and reopen it.
    slaveFd = ::open(name, O_RDWR | O_NOCTTY);
    if (slaveFd < 0) {
        std::perror("torvane-modem: slave");
        return -1;
    }
    termios t;
    if (tcgetattr(slaveFd, &t) == 0) {
        cfmakeraw(&t);
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        t.c_cflag |= CLOCAL | CREAD;
        tcsetattr(slaveFd, TCSANOW, &t);
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    return master;
}

int openSocket(const std::string& path) {
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (listener < 0 || path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "torvane-modem: bad socket path %s\n", path.c_str());
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0) {
        std::fprintf(stderr, "torvane-modem: %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    return listener;
}

int acceptOne(int listener) {
    while (!stopRequested) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0)
                return fd;
        }
    }
    return -1;
}

// What the command line asks for.
struct ModemOptions {
    std::string model = "HalvoFax T28", socketPath, receivedPath, eventsPath, version;
    bool flashMode = false, haveCountry = false, instantFlash = false, strict = false;
    long country = 0;
    unsigned long rxBuffer = lineRxBuffer;
    std::vector<std::string> faults;
};

// Returns -1 to go on, else the exit code (0 after the help text, 2 for a
// bad command line).
int parseOptions(int argc, char** argv, ModemOptions& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* what) -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "torvane-modem: %s needs %s\n", a.c_str(), what);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            printHelp();
            return 0;
        } else if (a == "--model") {
            o.model = value("a name or code");
        } else if (a == "--flash-mode") {
            o.flashMode = true;
        } else if (a == "--strict") {
            o.strict = true;
        } else if (a == "--instant-flash") {
            o.instantFlash = true;
        } else if (a == "--version") {
            std::printf("torvane-modem %s\n", programVersion);
            return 0;
        } else if (a == "--firmware-version") {
            o.version = value("a version text");
        } else if (a == "--country") {
            std::string v = value("a number");
            char* endp = nullptr;
            o.country = std::strtol(v.c_str(), &endp, 10);
            if (v.empty() || *endp || o.country < -32768 || o.country > 32767) {
                std::fprintf(stderr, "torvane-modem: bad country code %s\n", v.c_str());
                return 2;
            }
            o.haveCountry = true;
        } else if (a == "--rx-buffer") {
            std::string v = value("a number of bytes");
            char* endp = nullptr;
            o.rxBuffer = std::strtoul(v.c_str(), &endp, 10);
            if (v.empty() || *endp || o.rxBuffer <= ModemProfile{}.xoffAt || o.rxBuffer > 1048576) {
                std::fprintf(stderr, "torvane-modem: bad receive buffer %s (more than %u bytes, at most 1 MiB)\n",
                             v.c_str(), ModemProfile{}.xoffAt);
                return 2;
            }
        } else if (a == "--fault") {
            o.faults.push_back(value("a fault name"));
        } else if (a == "--socket") {
            o.socketPath = value("a path");
        } else if (a == "--received") {
            o.receivedPath = value("a file");
        } else if (a == "--events") {
            o.eventsPath = value("a file");
        } else {
            std::fprintf(stderr, "torvane-modem: unknown option %s (see --help)\n", a.c_str());
            return 2;
        }
    }
    return -1;
}

// The modem the options describe; false (and why, on stderr) when none.
bool makeProfile(const ModemOptions& o, ModemProfile& profile) {
    const SimModel* row = findSimModel(o.model);
    if (!row) {
        std::fprintf(stderr, "torvane-modem: no catalogue model %s\n", o.model.c_str());
        return false;
    }
    profile = modemProfileFor(row->code);
    profile.startInFlashMode = o.flashMode;
    if (!o.version.empty())
        profile.version = o.version;
    if (o.haveCountry)
        profile.countryCode = int16_t(o.country);
    if (o.instantFlash)
        profile.eraseMicros = profile.recordMicros = 0;
    profile.rxBufferSize = unsigned(o.rxBuffer);
    for (const std::string& f : o.faults) {
        std::string error;
        if (!applyModemFault(profile, f, error)) {
            std::fprintf(stderr, "torvane-modem: %s\n", error.c_str());
            return false;
        }
    }
    return true;
}

void installSignals() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    sa.sa_handler = onPowerSwitch;
    sigaction(SIGUSR1, &sa, nullptr);
}

// The modem's end of the line: a pty (its slave held open too) or a
// listening socket; the path goes to standard output. False when it cannot
// be opened.
struct Line {
    FdEnd end;
    int slaveFd = -1, listener = -1;
    std::string socketPath;
};

bool openLine(const ModemOptions& o, Line& line) {
    if (o.socketPath.empty()) {
        std::string slave;
        line.end.fd = openPty(slave, line.slaveFd);
        if (line.end.fd < 0)
            return false;
        line.end.pty = true;
        std::printf("%s\n", slave.c_str());
    } else {
        line.listener = openSocket(o.socketPath);
        if (line.listener < 0)
            return false;
        line.socketPath = o.socketPath;
        std::printf("%s\n", o.socketPath.c_str());
    }
    std::fflush(stdout);
    return true;
}

// Serves the line until a signal ends it (or the socket's far side closes).
void serveLine(SimModem& modem, Line& line, EventLog& events) {
    if (!line.end.pty && (line.end.fd = acceptOne(line.listener)) < 0)
        return;
    modem.attach(&line.end);
    line.end.noteLine();
    if (line.end.pty)
        servePty(modem, line.end, events);
    else
        serveSocket(modem, line.end, events);
}

void closeLine(Line& line) {
    if (line.end.fd >= 0)
        ::close(line.end.fd);
    if (line.slaveFd >= 0)
        ::close(line.slaveFd);
    if (line.listener >= 0) {
        ::close(line.listener);
        ::unlink(line.socketPath.c_str());
    }
}

}   // namespace

int main(int argc, char** argv) {
    ModemOptions options;
    if (int rc = parseOptions(argc, argv, options); rc >= 0)
        return rc;
    ModemProfile profile;
    if (!makeProfile(options, profile))
        return 2;
    installSignals();
    // The line's schedule runs to the microsecond; the default slack of
    // 50 us per sleep would cost a fast line half its rate.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    EventLog events;
    if (!options.eventsPath.empty() && !(events.file = std::fopen(options.eventsPath.c_str(), "a"))) {
        std::fprintf(stderr, "torvane-modem: cannot write %s: %s\n", options.eventsPath.c_str(), std::strerror(errno));
        return 1;
    }
    SimModem modem(profile);
    modem.setStrict(options.strict);
    modem.onLoadEnd = [&](const SimModem& m) {
        saveReceived(options.receivedPath, m);
        events.loadEnded(m);
    };
    Line line;
    line.end.modem = &modem;
    if (!openLine(options, line))
        return 1;
    serveLine(modem, line, events);

    if (!modem.receivedPayload().empty())
        saveReceived(options.receivedPath, modem);
    closeLine(line);
    // A strict session with a stray byte failed, whatever else went well.
    bool failed = !modem.strayBytes().empty();
    if (failed)
        std::fprintf(stderr, "torvane-modem: session failed: %zu stray bytes\n", modem.strayBytes().size());
    if (events.file) {
        if (failed)
            std::fprintf(events.file, "%llu failed %zu stray bytes\n", (unsigned long long)EventLog::micros(),
                         modem.strayBytes().size());
        std::fclose(events.file);
    }
    return failed ? 3 : 0;
}

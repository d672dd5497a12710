// torvane-modem: one simulated HalvoFax modem on a pseudo-terminal (or a
// unix stream socket), in real time, for trying the program against it:
//
//   torvane-modem --model "HalvoFax T28c International"   -> prints /dev/pts/N
//   torvane com1=/dev/pts/N debug
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "control/startup.h"
#include "platform/clock.h"
#include "sim/simmodem.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
volatile sig_atomic_t powerCycleRequested = 0;

void onSignal(int) { stopRequested = 1; }
void onPowerSwitch(int) { powerCycleRequested = 1; }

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
        "  --received FILE     write the payload bytes of each load to FILE when it ends\n"
        "  --events FILE       append a line to FILE for each command heard and each load\n"
        "                      (monotonic microseconds, for benchmarks)\n"
        "  --help              this text\n"
        "  --version           the name and version of this program\n"
        "It ends on SIGTERM, SIGHUP or SIGINT, and in socket mode when the far side closes.\n"
        "SIGUSR1 switches the modem off and on (a broken load: its boot loader at 9600).\n");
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
struct FdEnd : LineEnd {
    int fd = -1;
    bool pty = false;
    SimModem* modem = nullptr;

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
    void lineByte(uint8_t value, uint32_t baud) override {
        uint8_t b = lineSample(value, baud, line8N1, lineRate(), lineFrame()).value;
        // A full pty or socket buffer loses the byte, as a line would.
        ssize_t n = ::write(fd, &b, 1);
        (void)n;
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
struct EventLog {
    FILE* file = nullptr;
    size_t commandsSeen = 0;
    uint32_t lastRate = 0;
    uint64_t loadBytes = 0, loadFirst = 0, loadLast = 0;

    static uint64_t micros() { return monotonicNanos() / 1000; }
    void delivered(const SimModem& modem, bool payload) {
        if (!file)
            return;
        if (payload) {
            uint64_t t = micros();
            if (loadBytes++ == 0) {
                loadFirst = t;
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
    void loadEnded() {
        if (!file)
            return;
        std::fprintf(file, "%llu load %llu %llu %llu\n", (unsigned long long)micros(), (unsigned long long)loadBytes,
                     (unsigned long long)loadFirst, (unsigned long long)loadLast);
        std::fflush(file);
        loadBytes = 0;
    }
};

void deliver(SimModem& modem, FdEnd& end, EventLog& events, uint8_t value) {
    size_t payload = modem.receivedPayload().size();
    end.noteLine();
    events.rate(end.lineRate());
    modem.lineByte(value, end.lineRate());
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
// everything is read at once into a queue that never loses a byte and
// feeds the modem as it has room: the boot loader's buffer fills and its
// XOFF goes out at once. Ends when the far side closes.
void serveSocket(SimModem& modem, FdEnd& end, EventLog& events) {
    uint64_t start = monotonicNanos() / 1000;
    std::deque<uint8_t> queued;
    while (!stopRequested) {
        servePowerSwitch(modem);
        uint64_t now = monotonicNanos() / 1000 - start;
        uint64_t next = modem.runUntil(now);
        uint8_t chunk[4096];
        ssize_t n = ::read(end.fd, chunk, sizeof chunk);
        if (n > 0)
            queued.insert(queued.end(), chunk, chunk + n);
        else if (n == 0)
            return;
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return;
        bool fed = false;
        while (!queued.empty() && modem.receiveRoom()) {
            deliver(modem, end, events, queued.front());
            queued.pop_front();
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
// been idle or the modem had no room. A pty has no transmitter for the
// program to wait for, so what it writes piles up here and in the kernel:
// during a load those bytes count towards the boot loader's XOFF, which
// holds the program near the line's pace, and while the loader's buffer is
// full they wait rather than being lost.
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
        // The loader judges XON and XOFF by the backlog as it is now.
        auto noteBacklog = [&] {
            int pending = 0;
            if (::ioctl(end.fd, FIONREAD, &pending) != 0 || pending < 0)
                pending = 0;
            modem.setLineBacklog(queued.size() + size_t(pending));
        };
        noteBacklog();
        modem.runUntil(now / 1000);
        uint64_t characterNanos = 10'000'000'000ull / end.lineRate();
        while (!queued.empty() && due <= now && modem.receiveRoom()) {
            deliver(modem, end, events, queued.front());
            queued.pop_front();
            due += characterNanos;
        }
        if (!modem.receiveRoom() && due < now)
            due = now;
        noteBacklog();
        // What the bytes and the backlog set going (an echo, an XOFF).
        uint64_t next = modem.runUntil(now / 1000);

        uint64_t wake = next == UINT64_MAX ? UINT64_MAX : next * 1000;
        if (!queued.empty() && modem.receiveRoom() && due < wake)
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

}   // namespace

int main(int argc, char** argv) {
    std::string model = "HalvoFax T28", socketPath, receivedPath, eventsPath, version;
    bool flashMode = false, haveCountry = false, instantFlash = false;
    long country = 0;
    std::vector<std::string> faults;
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
            model = value("a name or code");
        } else if (a == "--flash-mode") {
            flashMode = true;
        } else if (a == "--instant-flash") {
            instantFlash = true;
        } else if (a == "--version") {
            std::printf("torvane-modem %s\n", programVersion);
            return 0;
        } else if (a == "--firmware-version") {
            version = value("a version text");
        } else if (a == "--country") {
            std::string v = value("a number");
            char* endp = nullptr;
            country = std::strtol(v.c_str(), &endp, 10);
            if (v.empty() || *endp || country < -32768 || country > 32767) {
                std::fprintf(stderr, "torvane-modem: bad country code %s\n", v.c_str());
                return 2;
            }
            haveCountry = true;
        } else if (a == "--fault") {
            faults.push_back(value("a fault name"));
        } else if (a == "--socket") {
            socketPath = value("a path");
        } else if (a == "--received") {
            receivedPath = value("a file");
        } else if (a == "--events") {
            eventsPath = value("a file");
        } else {
            std::fprintf(stderr, "torvane-modem: unknown option %s (see --help)\n", a.c_str());
            return 2;
        }
    }

    const SimModel* row = findSimModel(model);
    if (!row) {
        std::fprintf(stderr, "torvane-modem: no catalogue model %s\n", model.c_str());
        return 2;
    }
    ModemProfile profile = modemProfileFor(row->code);
    profile.startInFlashMode = flashMode;
    if (!version.empty())
        profile.version = version;
    if (haveCountry)
        profile.countryCode = int16_t(country);
    if (instantFlash)
        profile.eraseMicros = profile.recordMicros = 0;
    for (const std::string& f : faults) {
        std::string error;
        if (!applyModemFault(profile, f, error)) {
            std::fprintf(stderr, "torvane-modem: %s\n", error.c_str());
            return 2;
        }
    }

    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    sa.sa_handler = onPowerSwitch;
    sigaction(SIGUSR1, &sa, nullptr);

    // The line's schedule runs to the microsecond; the default slack of
    // 50 us per sleep would cost a fast line half its rate.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    EventLog events;
    if (!eventsPath.empty() && !(events.file = std::fopen(eventsPath.c_str(), "a"))) {
        std::fprintf(stderr, "torvane-modem: cannot write %s: %s\n", eventsPath.c_str(), std::strerror(errno));
        return 1;
    }
    SimModem modem(profile);
    modem.onLoadEnd = [&](const SimModem& m) {
        saveReceived(receivedPath, m);
        events.loadEnded();
    };
    FdEnd end;
    end.modem = &modem;

    int slaveFd = -1, listener = -1;
    if (socketPath.empty()) {
        std::string slave;
        end.fd = openPty(slave, slaveFd);
        if (end.fd < 0)
            return 1;
        end.pty = true;
        std::printf("%s\n", slave.c_str());
    } else {
        listener = openSocket(socketPath);
        if (listener < 0)
            return 1;
        std::printf("%s\n", socketPath.c_str());
    }
    std::fflush(stdout);

    if (!end.pty) {
        end.fd = acceptOne(listener);
        if (end.fd < 0) {
            ::unlink(socketPath.c_str());
            return 0;
        }
    }
    modem.attach(&end);
    end.noteLine();
    if (end.pty)
        servePty(modem, end, events);
    else
        serveSocket(modem, end, events);

    if (!modem.receivedPayload().empty())
        saveReceived(receivedPath, modem);
    ::close(end.fd);
    if (slaveFd >= 0)
        ::close(slaveFd);
    if (listener >= 0) {
        ::close(listener);
        ::unlink(socketPath.c_str());
    }
    if (events.file)
        std::fclose(events.file);
    return 0;
}

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// The real path: the built torvane, in a pseudo-terminal of its own at
// 80x25, upgrades torvane-modem over a pty, in real time. For each payload
// size and download speed it prints, per phase (identification, handshake,
// stream, after the stream), the wall time, the program's CPU time and
// their ratio; the stream's efficiency from the first payload byte to the
// last against N x 10 / baud, as torvane-modem received it; the same
// stream from a minimal poll() sender through the same modem, as the
// reference; and the program's peak memory (VmHWM of its own process).
// Every figure is the median of --rounds runs, the goals judged on them.
//
//   pty_upgrade [--sizes 8000,32000,100000] [--rates 9600,57600,115200]
//               [--instant-flash] [--rounds 3]
//
// --instant-flash runs the modem's boot loader without erase and
// programming time, so that only the line and the programs are measured.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "download/handshake.h"
#include "platform/clock.h"
#include "serial/serial.h"
#include "bench/rounds.h"
#include "sim/firmware.h"

namespace {

namespace fs = std::filesystem;

constexpr double cpuGoalWhole = 0.5;      // s, a whole 100 kB upgrade at 57600
constexpr double waitingCpuGoal = 0.01;   // of a core, in every phase
constexpr double referenceGoal = 1.01;    // stream time / the reference's
constexpr double efficiencyGoal = 0.98;   // at 115200

std::string buildDir;
bool instantFlash = false;

double seconds(uint64_t nanos) { return double(nanos) / 1e9; }

// CPU time of a process so far, in ns (the scheduler's own count).
uint64_t cpuNanos(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
    uint64_t ns = 0;
    f >> ns;
    return ns;
}

double peakMiB(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0;
}

int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// torvane-modem with its events on a FIFO that we read as they come.
struct Modem {
    pid_t pid = -1;
    std::string pty;
    int events = -1;
    std::string pending;

    bool start(const std::string& dir) {
        std::string fifo = dir + "/events";
        unlink(fifo.c_str());
        mkfifo(fifo.c_str(), 0600);
        events = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        int out[2];
        if (events < 0 || pipe(out) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            std::string tool = buildDir + "/tools/torvane-modem";
            std::vector<const char*> argv{tool.c_str(), "--model", "0x1301",   "--firmware-version", "V3.10",
                                          "--country",  "49",      "--events", fifo.c_str()};
            if (instantFlash)
                argv.push_back("--instant-flash");
            argv.push_back(nullptr);
            execv(tool.c_str(), const_cast<char**>(argv.data()));
            _exit(127);
        }
        close(out[1]);
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n')
            pty += c;
        close(out[0]);
        return !pty.empty();
    }
    // The next whole event line, or "" when none has come yet.
    std::string event() {
        char buf[4096];
        ssize_t n;
        while ((n = read(events, buf, sizeof buf)) > 0)
            pending.append(buf, size_t(n));
        size_t nl = pending.find('\n');
        if (nl == std::string::npos)
            return "";
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return line;
    }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (events >= 0)
            close(events);
        pid = -1;
        events = -1;
    }
};

struct Load {
    uint64_t bytes = 0, first = 0, last = 0;
    bool seen = false;
};

bool parseLoad(const std::string& line, Load& load) {
    unsigned long long at, bytes, first, last;
    if (std::sscanf(line.c_str(), "%llu load %llu %llu %llu", &at, &bytes, &first, &last) != 4)
        return false;
    load = {bytes, first * 1000, last * 1000, true};
    return true;
}

double streamSeconds(const Load& l, uint32_t rate) { return seconds(l.last - l.first) + 10.0 / rate; }
double efficiency(const Load& l, uint32_t rate) { return double(l.bytes) * 10.0 / rate / streamSeconds(l, rate); }

enum Phase { identification, handshake, stream, afterStream, phaseCount };
const char* const phaseNames[phaseCount] = {"identification", "handshake", "stream", "after the stream"};

struct Result {
    bool upgraded = false;
    double wall[phaseCount] = {}, cpu[phaseCount] = {};
    double wholeCpu = 0, peak = 0;
    Load load;
};

// The program in a pty of its own; its screen output is read and searched
// as plain text (what it draws of a notice arrives in one run).
Result upgradeWithTorvane(const std::string& dir, const std::string& program, uint32_t rate) {
    Result r;
    Modem modem;
    if (!modem.start(dir))
        return r;
    std::string speed = rate == 9600 ? "slow" : rate == 115200 ? "fast" : "";
    winsize ws{25, 80, 0, 0};
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        setenv("TERM", "xterm", 1);
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        std::string com = "com1=" + modem.pty;
        if (speed.empty())
            execl(program.c_str(), program.c_str(), com.c_str(), (char*)nullptr);
        else
            execl(program.c_str(), program.c_str(), com.c_str(), speed.c_str(), (char*)nullptr);
        _exit(127);
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    std::string screen;
    auto type = [&](const char* keys) { (void)!write(master, keys, strlen(keys)); };
    auto shows = [&](const char* text) { return screen.find(text) != std::string::npos; };

    // When each phase began, by the wall clock. The stream runs from the
    // first payload byte to the last, as the modem timed them; the
    // program's CPU time is sampled all along and read off at those times.
    uint64_t wallAt[phaseCount + 1] = {};
    std::vector<std::pair<uint64_t, uint64_t>> cpuSamples;   // (wall, CPU) ns
    auto cpuAt = [&](uint64_t wall) {
        uint64_t cpu = 0;
        for (const auto& [t, c] : cpuSamples)
            if (t <= wall)
                cpu = c;
        return cpu;
    };
    int phase = -1;
    auto enter = [&](int p, uint64_t at) {
        wallAt[p] = at;
        phase = p;
    };
    bool menuUp = false, done = false;
    uint64_t deadline = monotonicNanos() + 600'000'000'000ull;
    while (!done && monotonicNanos() < deadline) {
        pollfd p[2] = {{master, POLLIN, 0}, {modem.events, POLLIN, 0}};
        poll(p, 2, 10);
        uint64_t now = monotonicNanos();
        cpuSamples.push_back({now, cpuNanos(pid)});
        char buf[8192];
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0)
            screen.append(buf, size_t(n));
        else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            break;
        for (std::string e; !(e = modem.event()).empty();) {
            unsigned long long at = 0;
            if (phase == handshake && std::sscanf(e.c_str(), "%llu payload", &at) == 1 &&
                e.find(" payload") != std::string::npos)
                enter(stream, at * 1000);
            else if (phase == stream && parseLoad(e, r.load))
                enter(afterStream, r.load.last);
        }
        if (!menuUp && shows("COM1 - io addr")) {
            menuUp = true;
            screen.clear();
            enter(identification, now);
            type("1\r");
        } else if (phase == identification && shows("Upgrade version:")) {
            enter(handshake, now);
            screen.clear();
            type("u\r");
        } else if (phase == afterStream && (shows("upgraded successfully") || shows("failed to upgrade"))) {
            enter(phaseCount, now);
            r.upgraded = shows("upgraded successfully");
            r.peak = peakMiB(pid);
            r.wholeCpu = seconds(cpuSamples.back().second - cpuAt(wallAt[identification]));
            done = true;
        }
    }
    for (int i = 0; done && i < phaseCount; ++i) {
        r.wall[i] = seconds(wallAt[i + 1] - wallAt[i]);
        r.cpu[i] = seconds(cpuAt(wallAt[i + 1]) - cpuAt(wallAt[i]));
    }
    if (!done)
        r.upgraded = false;
    // Out: the notice, then Quit.
    type("\r");
    usleep(200000);
    type("q\r");
    for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) {
        char buf[4096];
        while (read(master, buf, sizeof buf) > 0) {
        }
        usleep(50000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(master);
    modem.stop();
    return r;
}

// Reads from fd until `text` came or a second of silence.
bool await(int fd, const std::string& text, std::string& got) {
    got.clear();
    pollfd p{fd, POLLIN, 0};
    while (got.find(text) == std::string::npos && poll(&p, 1, 1000) > 0) {
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        got.append(buf, size_t(n));
    }
    return got.find(text) != std::string::npos;
}

void setSpeed(int fd, speed_t s) {
    termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&t, s);
    cfsetospeed(&t, s);
    tcsetattr(fd, TCSANOW, &t);
}

// The reference: the flash command by a plain dialogue, then the payload in
// pieces of 40 bytes by a poll() loop that obeys XON and XOFF and, as a UART
// would, runs no more than a quarter piece ahead of the line (the modem's
// buffer loses what comes once it is full).
struct Reference {
    Load load;
    double cpu = 0;
};

Reference upgradeWithReference(const std::string& dir, const std::string& payload, uint32_t rate) {
    Reference ref;
    Modem modem;
    if (!modem.start(dir))
        return ref;
    int fd = open(modem.pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    setSpeed(fd, B9600);
    std::string got;
    auto command = [&](const std::string& c) {
        std::string line = c + "\r\n";
        (void)!write(fd, line.data(), line.size());
        return await(fd, "OK\r\n", got);
    };
    auto challenge = [&]() -> uint16_t {
        if (!command("ATI98"))
            return 0;
        size_t at = got.find("\r\n", got.find("ATI98") + 5);
        return parseChallenge(got.c_str() + (at == std::string::npos ? 0 : at + 2));
    };
    // The modem takes the flash command only for the challenge of a seed
    // set since its firmware started, as the program sets it.
    command("AT_D5A3C");
    uint16_t c = challenge();
    char flash[32];
    formatFlashCommand(c, flash, sizeof flash);
    setSpeed(fd, rate == 9600 ? B9600 : rate == 57600 ? B57600 : B115200);
    (void)!write(fd, flash, strlen(flash));
    await(fd, "OK\r\n", got);

    uint64_t cpu0 = cpuNanos(getpid());
    size_t sent = 0;
    bool held = false;
    const uint64_t characterNanos = 10'000'000'000ull / rate, leadNanos = 10 * characterNanos;
    uint64_t lineFreeAt = 0;
    uint64_t deadline = monotonicNanos() + 30'000'000'000ull + uint64_t(20e9 * double(payload.size()) / rate);
    while (!ref.load.seen && monotonicNanos() < deadline) {
        uint64_t now = monotonicNanos();
        bool ahead = lineFreeAt > now + leadNanos;
        uint64_t wait = ahead ? lineFreeAt - leadNanos - now : 1'000'000'000ull;
        timespec ts{time_t(wait / 1'000'000'000), long(wait % 1'000'000'000)};
        pollfd p[2] = {{fd, short(POLLIN | (held || ahead || sent == payload.size() ? 0 : POLLOUT)), 0},
                       {modem.events, POLLIN, 0}};
        ppoll(p, 2, &ts, nullptr);
        uint8_t in[256];
        ssize_t n;
        while ((n = read(fd, in, sizeof in)) > 0)
            for (ssize_t i = 0; i < n; ++i)
                held = in[i] == xoffByte ? true : in[i] == xonByte ? false : held;
        now = monotonicNanos();
        if (!held && sent < payload.size() && lineFreeAt <= now + leadNanos) {
            size_t piece = payload.size() - sent < 40 ? payload.size() - sent : 40;
            ssize_t w = write(fd, payload.data() + sent, piece);
            if (w > 0) {
                sent += size_t(w);
                lineFreeAt = (lineFreeAt > now ? lineFreeAt : now) + uint64_t(w) * characterNanos;
            }
        }
        for (std::string e; !(e = modem.event()).empty();)
            parseLoad(e, ref.load);
    }
    ref.cpu = seconds(cpuNanos(getpid()) - cpu0);
    close(fd);
    modem.stop();
    return ref;
}

std::vector<unsigned long> parseList(const char* text) {
    std::vector<unsigned long> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        out.push_back(std::strtoul(item.c_str(), nullptr, 10));
    return out;
}

}   // namespace

int main(int argc, char** argv) {
    std::vector<unsigned long> sizes{8000, 32000, 100000}, rates{9600, 57600, 115200};
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--sizes" && i + 1 < argc)
            sizes = parseList(argv[++i]);
        else if (a == "--rates" && i + 1 < argc)
            rates = parseList(argv[++i]);
        else if (a == "--instant-flash")
            instantFlash = true;
        else if (a == "--rounds" && i + 1 < argc && std::atoi(argv[i + 1]) > 0)
            rounds = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr,
                         "usage: pty_upgrade [--sizes N,..] [--rates BAUD,..] [--instant-flash] [--rounds N]\n");
            return 2;
        }
    }
    buildDir = fs::canonical("/proc/self/exe").parent_path().parent_path().string();
    char name[] = "/tmp/torvane-pty-bench-XXXXXX";
    if (!mkdtemp(name)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = name;
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("torvane upgrading torvane-modem over a pty (%s loader), real time; CPU is the program's own.\n",
                instantFlash ? "instant" : "erasing, XOFF-holding");
    std::printf(
        "goals: whole 100 kB upgrade at 57600 <= %.1f s CPU; <= %.0f%% of a core in every phase;\n"
        "       stream time <= %.2f x the reference's; stream efficiency >= %.2f at 115200\n",
        cpuGoalWhole, waitingCpuGoal * 100, referenceGoal, efficiencyGoal);
    bool ok = true;
    for (unsigned long size : sizes) {
        std::string payload = payloadOfLength("V3.20", size, 0x1301);
        std::ofstream(dir + "/payload.hex", std::ios::binary) << payload;
        std::string program = dir + "/torvane";
        if (run({buildDir + "/tools/torvane-pack", "--image", buildDir + "/torvane", "--out", program, "--block",
                 "0x1301", "V3.20", dir + "/payload.hex"}) != 0) {
            std::fprintf(stderr, "torvane-pack failed\n");
            return 1;
        }
        for (unsigned long rate : rates) {
            // The figures swing from run to run: each is the median of
            // `rounds` runs, ours and the reference's taken in turn.
            std::vector<double> wall[phaseCount], cpu[phaseCount], share[phaseCount];
            std::vector<double> whole, peak, ours, theirs, ratio, eff, refEff, refCpu;
            bool upgraded = true, refWhole = true;
            unsigned long long bytes = 0, refBytes = 0;
            for (int round = 0; round < rounds; ++round) {
                Result r = upgradeWithTorvane(dir, program, uint32_t(rate));
                Reference ref = upgradeWithReference(dir, payload, uint32_t(rate));
                upgraded = upgraded && r.upgraded && r.load.bytes == payload.size();
                bytes = r.load.bytes;
                refBytes = ref.load.bytes;
                refWhole = refWhole && refBytes == payload.size();
                for (int p = 0; p < phaseCount; ++p) {
                    wall[p].push_back(r.wall[p]);
                    cpu[p].push_back(r.cpu[p]);
                    share[p].push_back(r.wall[p] > 0 ? r.cpu[p] / r.wall[p] : 0);
                }
                whole.push_back(r.wholeCpu);
                peak.push_back(r.peak);
                ours.push_back(streamSeconds(r.load, uint32_t(rate)));
                theirs.push_back(streamSeconds(ref.load, uint32_t(rate)));
                ratio.push_back(ours.back() / theirs.back());
                eff.push_back(efficiency(r.load, uint32_t(rate)));
                refEff.push_back(efficiency(ref.load, uint32_t(rate)));
                refCpu.push_back(ref.cpu);
            }
            std::printf("\n%zu bytes at %lu: %s, peak memory %.1f MiB (VmHWM); medians of %d runs\n", payload.size(),
                        rate, upgraded ? "upgraded" : "UPGRADE FAILED", median(peak), rounds);
            std::printf("  %-18s %9s %9s %9s\n", "phase", "wall s", "CPU s", "CPU/wall");
            for (int p = 0; p < phaseCount; ++p) {
                double m = median(share[p]);
                std::printf("  %-18s %9.3f %9.4f %8.3f%%%s\n", phaseNames[p], median(wall[p]), median(cpu[p]), m * 100,
                            m <= waitingCpuGoal ? "" : "  over the goal");
            }
            bool wholeGoal = size == 100000 && rate == 57600;
            std::printf("  whole upgrade CPU %.3f s%s\n", median(whole),
                        wholeGoal ? (median(whole) <= cpuGoalWhole ? "  (goal met)" : "  (goal MISSED)") : "");
            // Where the loader holds the stream the reference cannot reach
            // the goal either: then the reference's efficiency, within the
            // reference goal, is what the program must reach.
            double goal = refWhole ? std::min(efficiencyGoal, median(refEff) / referenceGoal) : efficiencyGoal;
            std::printf("  stream: %llu bytes in %.3f s, efficiency %.4f", bytes, median(ours), median(eff));
            if (rate == 115200)
                std::printf(" (goal >= %.4f %s)", goal, median(eff) >= goal ? "met" : "MISSED");
            if (!refWhole) {
                std::printf("\n  reference: FAILED, %llu of %zu bytes reached the modem (last run); not judged\n",
                            refBytes, payload.size());
            } else {
                std::printf("\n  reference: %llu bytes in %.3f s, efficiency %.4f, its CPU %.4f s; ratio %.4f%s\n",
                            refBytes, median(theirs), median(refEff), median(refCpu), median(ratio),
                            median(ratio) <= referenceGoal ? "  (goal met)" : "  (goal MISSED)");
                std::printf("  ratio per run: %s\n", spread(ratio, 4).c_str());
            }
            ok = ok && upgraded && refWhole;
        }
    }
    fs::remove_all(dir);
    return ok ? 0 : 1;
}

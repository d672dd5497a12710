// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// What the look for other holders of a line costs as the machine grows:
//
// - the CPU of one port check over a torvane-modem pty (identified, the
//   upgrade declined; screen headless, in process) as a share of its wall
//   time, on the machine as it is and with 1,000 more processes that each
//   hold a few files;
// - torvane-batch --dry-run on 256 and 1,024 pty modems against one port
//   alone, the modems on cores of their own (the upper half of this
//   process's CPUs; the batch and its ports on the lower half).
//
// Every figure is the median of repeated rounds, printed with its goal.
//
//   port_check_cpu [--rounds N] [--batch-rounds N]   (5 and 3 by default)

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "control/mainscreen.h"
#include "platform/options.h"
#include "control/portcheck.h"
#include "control/startup.h"
#include "modem/modem.h"
#include "platform/clock.h"
#include "console/console.h"
#include "port/portio.h"
#include "port/portmap.h"
#include "port/sysnodes.h"
#include "screen/window.h"
#include "bench/child.h"
#include "bench/headless.h"
#include "bench/rounds.h"
#include "sim/firmware.h"
#include "store/blocks.h"

namespace {

constexpr double cpuGoal = 0.005, cpuGoalCrowded = 0.006, wallGoal256 = 1.1;
constexpr int crowd = 1000;

std::string buildDir;
cpu_set_t modemCpus, batchCpus;


double cpuNow() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

int processCount() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc"))
        n += std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0])) != 0;
    return n;
}

struct Modems {
    std::vector<pid_t> pids;
    std::vector<std::string> ptys;
    ~Modems() {
        for (pid_t pid : pids)
            kill(pid, SIGTERM);
        for (pid_t pid : pids)
            waitpid(pid, nullptr, 0);
    }
};

// `count` torvane-modems, on the modems' cores.
void startModems(Modems& modems, int count) {
    for (int i = 0; i < count; ++i) {
        int out[2];
        if (pipe(out) != 0)
            return;
        pid_t pid = fork();
        if (pid == 0) {
            sched_setaffinity(0, sizeof modemCpus, &modemCpus);
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            std::string program = buildDir + "/tools/torvane-modem";
            execl(program.c_str(), program.c_str(), "--model", "0x1301", "--firmware-version", "V3.10", "--country",
                  "49", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string pty;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n')
            pty += c;
        close(out[0]);
        modems.pids.push_back(pid);
        modems.ptys.push_back(pty);
    }
}

// Processes that hold a few files each (/dev/null, a pipe, a file), as the
// daemons and shells of a busy machine do; ended with the object.
struct Crowd {
    std::vector<pid_t> pids;
    explicit Crowd(int count, const std::string& file) {
        for (int i = 0; i < count; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                for (int fd = 3; fd < 64; ++fd)
                    close(fd);
                int p[2];
                if (pipe(p) != 0 || open("/dev/null", O_RDONLY) < 0 || open(file.c_str(), O_RDONLY) < 0)
                    _exit(1);
                pause();
                _exit(0);
            }
            if (pid > 0)
                pids.push_back(pid);
        }
    }
    ~Crowd() {
        for (pid_t pid : pids)
            kill(pid, SIGKILL);
        for (pid_t pid : pids)
            waitpid(pid, nullptr, 0);
    }
};

// The interactive program's port check, the upgrade declined with Esc.
// `scan` false: the look for the line's holders is handed an empty answer,
// which shows what the rest of the check costs.
Measure portCheckRound(const std::string& program, bool scan = true) {
    Modems modem;
    startModems(modem, 1);
    setUpHeadlessCheck(program, modem.ptys[0], "\x1b");
    buildInventory(options.programPath);
    std::memset(&modemInfo, 0, sizeof modemInfo);
    if (!scan)
        portHoldersSeen({modem.ptys[0]}, {{}});
    uint64_t start = monotonicNanos();
    double cpu = cpuNow();
    portCheck();
    Measure m;
    m.cpu = cpuNow() - cpu;
    m.wall = double(monotonicNanos() - start) / 1e9;
    m.ok = std::strcmp(modemInfo.currentVersion, "V3.10") == 0 && consoleKeyUnderruns() == 0;
    return m;
}

// torvane-batch --dry-run over the ports, on the batch's cores.
Measure batchRound(const std::string& program, const std::vector<std::string>& ptys) {
    std::vector<std::string> words = {buildDir + "/torvane-batch", "--dry-run", "--firmware", program};
    words.insert(words.end(), ptys.begin(), ptys.end());
    return runMeasured(words, true, &batchCpus);
}

// Splits this process's CPUs: the upper half for the modems, the rest for
// the batch.
void splitCpus() {
    cpu_set_t all;
    CPU_ZERO(&modemCpus);
    CPU_ZERO(&batchCpus);
    sched_getaffinity(0, sizeof all, &all);
    int count = CPU_COUNT(&all), seen = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            if (seen++ < (count + 1) / 2 || count == 1)
                CPU_SET(cpu, &batchCpus);
            if (seen > (count + 1) / 2 || count == 1)
                CPU_SET(cpu, &modemCpus);
        }
}

const char* verdict(bool ok, bool met) { return !ok ? "  FAILED" : met ? "  met" : "  NOT MET"; }

}   // namespace

int main(int argc, char** argv) {
    int rounds = 5, batchRounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0 && std::atoi(argv[i + 1]) > 0)
            rounds = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--batch-rounds") == 0 && std::atoi(argv[i + 1]) >= 0)
            batchRounds = std::atoi(argv[i + 1]);
        else
            argc = 0;
    }
    if (argc % 2 != 1) {
        std::fprintf(stderr, "usage: port_check_cpu [--rounds N] [--batch-rounds N]\n");
        return 2;
    }
    buildDir = std::filesystem::absolute(argv[0]).parent_path().parent_path().string();
    // A pipe per port in the batch, and a pty master per modem here.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    splitCpus();
    char name[] = "/tmp/torvane-port-check-cpu-XXXXXX";
    if (!mkdtemp(name)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = name;
    const std::string program = dir + "/torvane";
    {
        std::ifstream image(buildDir + "/torvane", std::ios::binary);
        std::ofstream out(program, std::ios::binary);
        const std::string payload = payloadOfLength("V3.20", 4096, 0x1301);
        out << image.rdbuf() << encodeBlock(0x1301, "V3.20", payload);
    }
    std::printf("load average %s at the start; %d processes; CPUs %d for the batch, %d for the modems\n",
                loadAverage().c_str(), processCount(), CPU_COUNT(&batchCpus), CPU_COUNT(&modemCpus));

    bool ok = true;
    {
        std::vector<double> share;
        for (int r = 0; r < rounds; ++r) {
            Measure m = portCheckRound(program, false);
            share.push_back(m.cpu / m.wall);
        }
        std::printf("port check without its look for holders: CPU %.4f of a core (the rest of the check)\n",
                    median(share));
    }
    for (int crowded = 0; crowded < 2; ++crowded) {
        std::vector<double> share, walls, cpus;
        bool roundsOk = true;
        int processes = 0;
        {
            Crowd others(crowded ? crowd : 0, program);
            processes = processCount();
            for (int r = 0; r < rounds; ++r) {
                Measure m = portCheckRound(program);
                share.push_back(m.cpu / m.wall);
                walls.push_back(m.wall);
                cpus.push_back(m.cpu);
                roundsOk = roundsOk && m.ok;
            }
        }
        double goal = crowded ? cpuGoalCrowded : cpuGoal;
        std::printf("port check, %s (%d processes): CPU %.4f of a core, goal <= %.3f%s\n",
                    crowded ? "1,000 more processes" : "the machine as it is", processes, median(share), goal,
                    verdict(roundsOk, median(share) <= goal));
        std::printf("    per round: %s\n", spread(share, 4).c_str());
        std::printf("    wall %.3f s, CPU %.4f s\n", median(walls), median(cpus));
        ok = ok && roundsOk;
    }

    if (batchRounds > 0) {
        constexpr int counts[] = {1, 256, 1024};
        std::vector<double> wall[3], cpu[3];
        bool batchOk[3] = {true, true, true};
        for (int i = 0; i < 3; ++i) {
            Modems modems;
            startModems(modems, counts[i]);
            bool started = int(modems.ptys.size()) == counts[i];
            for (int r = 0; r < batchRounds && started; ++r) {
                Measure m = batchRound(program, modems.ptys);
                wall[i].push_back(m.wall);
                cpu[i].push_back(m.cpu / counts[i]);
                batchOk[i] = batchOk[i] && m.ok;
            }
            batchOk[i] = batchOk[i] && started;
        }
        const double one = median(wall[0]);
        std::printf("\ntorvane-batch --dry-run, medians of %d rounds\n%6s  %8s  %9s  %-14s  %s\n", batchRounds, "ports",
                    "wall s", "wall/one", "goal", "CPU/port s");
        for (int i = 0; i < 3; ++i) {
            double ratio = median(wall[i]) / one;
            char goal[32] = "-";
            if (counts[i] == 256)
                std::snprintf(goal, sizeof goal, "<= %.1f%s", wallGoal256, verdict(batchOk[i], ratio <= wallGoal256));
            else if (!batchOk[i])
                std::snprintf(goal, sizeof goal, "FAILED");
            std::printf("%6d  %8.2f  %9.3f  %-14s  %.4f\n", counts[i], median(wall[i]), ratio, goal, median(cpu[i]));
            std::printf("%6s  wall per round: %s\n", "", spread(wall[i], 2).c_str());
            ok = ok && batchOk[i];
        }
    }
    std::printf("load average %s at the end\n", loadAverage().c_str());
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}

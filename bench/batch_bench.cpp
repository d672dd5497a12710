// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// What torvane-batch costs on a bank of modems: 1, 4 and 16 torvane-modem
// pseudo-terminals upgraded in parallel at 57600 with a 32 kB payload.
//
// Prints, for each bank, the batch's wall time over the wall time of one
// port alone, and the batch's CPU time (its own and its port processes')
// per port, each the median of repeated rounds; beside them the CPU time
// of one torvane upgrade of the same modem with the same payload, measured
// in the same rounds, which is the goal for the CPU per port: its port
// check run in process (screen headless, keys queued) plus what a torvane
// process costs to start and end.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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
#include "screen/window.h"
#include "bench/child.h"
#include "bench/headless.h"
#include "bench/rounds.h"
#include "sim/firmware.h"
#include "store/blocks.h"

namespace {

constexpr size_t payloadSize = 32768;
constexpr double wallGoal16 = 1.2;

std::string buildDir;

struct Modem {
    pid_t pid = -1;
    std::string pty;
    std::string received;
};

Modem startModem(const std::string& received) {
    int out[2];
    if (pipe(out) != 0)
        return {};
    Modem m;
    m.received = received;
    m.pid = fork();
    if (m.pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        std::string program = buildDir + "/tools/torvane-modem";
        execl(program.c_str(), program.c_str(), "--model", "0x1301", "--firmware-version", "V3.10", "--country", "49",
              "--received", received.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        m.pty += c;
    close(out[0]);
    return m;
}

void stopModem(const Modem& m) {
    kill(m.pid, SIGTERM);
    waitpid(m.pid, nullptr, 0);
}

// One torvane-batch run over `count` fresh modems.
Measure runBatch(const std::string& dir, const std::string& program, int count, const std::string& payload) {
    std::vector<Modem> modems;
    for (int i = 0; i < count; ++i)
        modems.push_back(startModem(dir + "/received" + std::to_string(i)));
    std::vector<std::string> words = {buildDir + "/torvane-batch", "--firmware", program};
    for (const Modem& m : modems)
        words.push_back(m.pty);
    Measure m = runMeasured(words);
    for (const Modem& modem : modems) {
        std::ifstream in(modem.received, std::ios::binary);
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        m.ok = m.ok && got == payload;
        stopModem(modem);
    }
    return m;
}

// The CPU a torvane process spends on starting and ending alone (the
// loader, the libraries, its start-up): part of what one upgrade costs.
double torvaneStartCpu(const std::string& program) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execl(program.c_str(), program.c_str(), "--version", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double cpuNow() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The interactive program's port check over the same kind of pty, keys
// answered from the queue, the screen headless.
Measure runTorvane(const std::string& dir, const std::string& program, const std::string& payload) {
    Modem modem = startModem(dir + "/received-torvane");
    setUpHeadlessCheck(program, modem.pty, "u\r\r");

    // From the inventory on: torvane reads its blocks before the first check.
    uint64_t start = monotonicNanos();
    double cpu = cpuNow();
    buildInventory(options.programPath);
    portCheck();
    Measure m;
    m.cpu = cpuNow() - cpu;
    m.wall = double(monotonicNanos() - start) / 1e9;
    stopModem(modem);
    std::ifstream in(modem.received, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    m.ok = got == payload && consoleKeyUnderruns() == 0;
    return m;
}

}   // namespace

//   batch_bench [--rounds N]   (5 by default)
int main(int argc, char** argv) {
    int rounds = 5;
    if (argc == 3 && std::strcmp(argv[1], "--rounds") == 0 && std::atoi(argv[2]) > 0) {
        rounds = std::atoi(argv[2]);
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: batch_bench [--rounds N]\n");
        return 2;
    }
    std::string self = argc > 0 ? argv[0] : "";
    buildDir = std::filesystem::absolute(self).parent_path().parent_path().string();
    char name[] = "/tmp/torvane-batch-bench-XXXXXX";
    if (!mkdtemp(name)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = name;
    const std::string payload = payloadOfLength("V3.20", payloadSize, 0x1301);
    const std::string program = dir + "/torvane";
    {
        std::ifstream image(buildDir + "/torvane", std::ios::binary);
        std::ofstream out(program, std::ios::binary);
        out << image.rdbuf() << encodeBlock(0x1301, "V3.20", payload);
    }

    // Single CPU samples spread by a fifth from run to run: every figure is
    // the median of `rounds` runs, the batch's and its reference (one
    // torvane) taken in the same rounds.
    constexpr int counts[] = {1, 4, 16};
    std::vector<double> aloneWall, aloneCpu, aloneInProcess, startCpu;
    std::vector<double> wall[3], cpuPerPort[3];
    bool ok = true, batchOk[3] = {true, true, true};
    for (int round = 0; round < rounds; ++round) {
        Measure alone = runTorvane(dir, program, payload);
        double start = torvaneStartCpu(program);
        ok = ok && alone.ok;
        aloneWall.push_back(alone.wall);
        aloneInProcess.push_back(alone.cpu);
        startCpu.push_back(start);
        aloneCpu.push_back(alone.cpu + start);
        for (int i = 0; i < 3; ++i) {
            Measure m = runBatch(dir, program, counts[i], payload);
            wall[i].push_back(m.wall);
            cpuPerPort[i].push_back(m.cpu / counts[i]);
            batchOk[i] = batchOk[i] && m.ok;
        }
    }
    const double aloneMedian = median(aloneCpu);
    std::printf(
        "one torvane upgrade, %zu bytes at 57600 over a pty: wall %.2f s, CPU %.3f s "
        "(inventory and port check %.3f s in process, program start and end %.3f s)%s\n",
        payloadSize, median(aloneWall), aloneMedian, median(aloneInProcess), median(startCpu),
        ok ? "" : "  UPGRADE FAILED");
    std::printf("medians of %d rounds; CPU of one torvane per round: %s\n", rounds, spread(aloneCpu, 3).c_str());

    std::printf("\n%6s  %8s  %10s  %12s  %-18s  %10s  %s\n", "ports", "wall s", "wall/one", "goal", "", "CPU/port s",
                "goal (one torvane)");
    const double one = median(wall[0]);
    for (int i = 0; i < 3; ++i) {
        const int count = counts[i];
        double ratio = median(wall[i]) / one;
        double perPort = median(cpuPerPort[i]);
        char goal[32] = "-";
        if (count == 16)
            std::snprintf(goal, sizeof goal, "<= %.1f", wallGoal16);
        std::printf("%6d  %8.2f  %10.3f  %12s  %-18s  %10.3f  <= %.3f%s\n", count, median(wall[i]), ratio, goal,
                    count == 16 ? (ratio <= wallGoal16 ? "met" : "NOT MET") : "", perPort, aloneMedian,
                    batchOk[i] ? (perPort <= aloneMedian ? "  met" : "  NOT MET") : "  UPGRADE FAILED");
        std::printf("%6s  CPU/port per round: %s\n", "", spread(cpuPerPort[i], 3).c_str());
        ok = ok && batchOk[i];
    }
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}

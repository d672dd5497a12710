// What torvane-batch costs on a bank of modems: 1, 4 and 16 torvane-modem
// pseudo-terminals upgraded in parallel at 57600 with a 32 kB payload.
//
// Prints, for each bank, the batch's wall time over the wall time of one
// port alone, and the batch's CPU time (its own and its port processes')
// per port; beside them the CPU time of one torvane upgrade of the same
// modem with the same payload, which is the goal for the CPU per port: its
// port check run in process (screen headless, keys queued) plus what a
// torvane process costs to start and end.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "control/mainscreen.h"
#include "control/options.h"
#include "control/portcheck.h"
#include "control/startup.h"
#include "modem/modem.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/portio.h"
#include "platform/portmap.h"
#include "screen/window.h"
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

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

struct Measure {
    double wall = 0, cpu = 0;
    bool ok = false;
};

// One torvane-batch run over `count` fresh modems.
Measure runBatch(const std::string& dir, const std::string& program, int count, const std::string& payload) {
    std::vector<Modem> modems;
    for (int i = 0; i < count; ++i)
        modems.push_back(startModem(dir + "/received" + std::to_string(i)));
    std::vector<std::string> words = {buildDir + "/torvane-batch", "--firmware", program};
    for (const Modem& m : modems)
        words.push_back(m.pty);
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    uint64_t start = monotonicNanos();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Measure m;
    m.wall = double(monotonicNanos() - start) / 1e9;
    m.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
    std::string comWord = "com1=" + modem.pty;
    const char* words[] = {program.c_str(), comWord.c_str()};
    parseCommandLine(2, words);
    portmapSetLines(lineOptions);
    consoleUseHeadless();
    consoleSetMode(modeColour);
    clearWindows();
    consolePushKeys("u\r\r");
    portChoice = 1;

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

int main(int argc, char** argv) {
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

    Measure alone = runTorvane(dir, program, payload);
    double start = torvaneStartCpu(program);
    std::printf(
        "one torvane upgrade, %zu bytes at 57600 over a pty: wall %.2f s, CPU %.3f s "
        "(inventory and port check %.3f s in process, program start and end %.3f s)%s\n",
        payloadSize, alone.wall, alone.cpu + start, alone.cpu, start, alone.ok ? "" : "  UPGRADE FAILED");
    alone.cpu += start;
    bool ok = alone.ok;

    std::printf("\n%6s  %8s  %10s  %12s  %-18s  %10s  %s\n", "ports", "wall s", "wall/one", "goal", "", "CPU/port s",
                "goal (one torvane)");
    double one = 0;
    for (int count : {1, 4, 16}) {
        Measure m = runBatch(dir, program, count, payload);
        if (count == 1)
            one = m.wall;
        double ratio = m.wall / one;
        double perPort = m.cpu / count;
        char goal[32] = "-";
        if (count == 16)
            std::snprintf(goal, sizeof goal, "<= %.1f", wallGoal16);
        std::printf("%6d  %8.2f  %10.3f  %12s  %-18s  %10.3f  <= %.3f%s\n", count, m.wall, ratio, goal,
                    count == 16 ? (ratio <= wallGoal16 ? "met" : "NOT MET") : "", perPort, alone.cpu,
                    m.ok ? (perPort <= alone.cpu ? "  met" : "  NOT MET") : "  UPGRADE FAILED");
        ok = ok && m.ok;
    }
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}

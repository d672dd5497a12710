// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// How well the download uses the line, and what one whole upgrade costs, in
// process on the simulated line and so in virtual time: the line is not
// paced by the wall clock here (pty_upgrade measures the real path).
//
// For a 100000-byte payload it prints, at 9600, 57600 and 115200 baud, the
// stream's efficiency: payload bytes / (stream time in virtual seconds x
// rate / 10), the stream time running from the first
// payload byte written to the UART until the last has left it. It does so
// with the simulated modem as it is (its loader erases and programs, and
// holds the stream with XOFF meanwhile) and with a loader that never holds
// the stream, which leaves only what the program itself costs.
//
// Then the CPU time and the peak memory (VmHWM of this process) of one
// whole in-process upgrade (identification, handshake, stream,
// re-identification, restore) at 57600, with the line unpaced.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/debuglog.h"
#include "control/mainscreen.h"
#include "platform/options.h"
#include "control/startup.h"
#include "control/portcheck.h"
#include "modem/modem.h"
#include "console/console.h"
#include "port/portio.h"
#include "port/portmap.h"
#include "screen/window.h"
#include "sim/firmware.h"
#include "sim/simmodem.h"
#include "sim/simline.h"
#include "sim/uart16550.h"
#include "sim/vclock.h"
#include "store/blocks.h"

namespace {

constexpr size_t payloadSize = 100000;

// Notes when payload bytes go into the UART: those written while the
// progress window is open.
struct StreamWatch : UartDevice {
    SimUart& uart;
    uint64_t first = 0, last = 0;
    uint32_t bytes = 0;
    explicit StreamWatch(SimUart& u) : uart(u) {}
    uint8_t readRegister(unsigned offset) override { return uart.readRegister(offset); }
    void writeRegister(unsigned offset, uint8_t value) override {
        if (offset == 0 && !(uart.lcr() & 0x80) && consoleCharAt(6, 14) == 0xDA) {
            if (bytes++ == 0)
                first = vclockNow();
            last = vclockNow();
        }
        uart.writeRegister(offset, value);
    }
};

void writeProgram(const std::string& path, const std::string& payload) {
    std::string file(1024, '\x90');
    file[0] = 'M';
    file[1] = 'Z';
    file[2] = file[3] = 0;
    file[4] = 2;
    file[5] = 0;
    file += encodeBlock(0x1301, "V3.20", payload);
    std::ofstream(path, std::ios::binary) << file;
}

struct Run {
    bool upgraded = false;
    bool intact = false;
    double efficiency = 0;
    double lineUse = 0;   // of the simulated line's own character time
    double streamSeconds = 0;
    double cpuSeconds = 0;
};

// Peak resident memory of this process itself (ru_maxrss would also count
// what the process that exec'd us had used).
double peakMiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0;
}

double cpuNow() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

Run upgrade(uint32_t rate, bool holdingLoader, const std::string& payload) {
    options.downloadSpeed = rate;
    ModemProfile modem = modemProfileFor(0x1301);
    modem.countryCode = 49;
    if (!holdingLoader) {
        modem.eraseMicros = 0;
        modem.recordMicros = 0;
    }
    SimLineLayout layout;
    layout.com[0].uart = true;
    layout.com[0].modem = modem;
    simLineStart(layout, false);
    StreamWatch watch(*simLineUart(1));
    portAttach(0x3F8, &watch);
    consoleUseHeadless();
    consoleSetMode(modeColour);
    clearWindows();
    consolePushKeys("u\r\r");
    std::memset(&modemInfo, 0, sizeof modemInfo);
    portChoice = 1;

    double cpu = cpuNow();
    portCheck();
    Run run;
    run.cpuSeconds = cpuNow() - cpu;

    const SimModem& m = *simLineModem(1);
    run.upgraded = m.firmwareVersion() == "V3.20";
    run.intact = std::string(m.receivedPayload().begin(), m.receivedPayload().end()) == payload &&
                 watch.bytes == payload.size();
    run.streamSeconds = double(watch.last - watch.first + characterMicros(rate)) / 1e6;
    run.efficiency = double(watch.bytes) / (run.streamSeconds * rate / 10.0);
    run.lineUse = double(watch.bytes) * double(characterMicros(rate)) / (run.streamSeconds * 1e6);
    portDetachAll();
    simLineStop();
    return run;
}

}   // namespace

int main() {
    char name[] = "/tmp/torvane-bench-XXXXXX";
    if (!mkdtemp(name)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = name;
    const std::string payload = payloadOfLength("V3.20", payloadSize, 0x1301);
    options = ProgramOptions{};
    options.programPath = dir + "/torvane";
    lineOptions.sim = true;
    portmapSetLines(lineOptions);
    writeProgram(options.programPath, payload);

    bool ok = true;
    // First, alone in a fresh process: the cost of one whole upgrade.
    Run whole = upgrade(57600, true, payload);
    std::printf("in process, simulated line, virtual time (not paced by the wall clock)\n");
    std::printf(
        "whole upgrade of %zu bytes at 57600: CPU %.3f s (target < 1), peak memory %.1f MiB VmHWM (target < 16)%s\n",
        payloadSize, whole.cpuSeconds, peakMiB(), whole.upgraded && whole.intact ? "" : "  UPGRADE FAILED");
    ok = ok && whole.upgraded && whole.intact;

    std::printf("\nstream efficiency in virtual time, %zu-byte payload (target >= 0.99):\n", payloadSize);
    // The simulated UART sends a character in whole microseconds (174 at
    // 57600 where 173.6 would be exact), so the line itself reaches 0.9978
    // of rate / 10 at 57600 and 115200; "line use" is measured against it.
    std::printf("%8s  %-22s  %10s  %10s  %8s\n", "baud", "loader", "virtual s", "efficiency", "line use");
    for (uint32_t rate : {9600u, 57600u, 115200u}) {
        for (bool holding : {true, false}) {
            Run run = upgrade(rate, holding, payload);
            std::printf("%8u  %-22s  %10.3f  %10.4f  %8.4f%s\n", rate, holding ? "erases, holds (XOFF)" : "never holds",
                        run.streamSeconds, run.efficiency, run.lineUse,
                        run.upgraded && run.intact ? "" : "  UPGRADE FAILED");
            ok = ok && run.upgraded && run.intact;
        }
    }
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// How long the quiet wait lasts on the tty backend over a silent
// pseudo-terminal, and how much processor time it takes meanwhile: its
// 131073 polls should last about 0.13 s and sleep, not spin.
//
// usage: quiet_wait [ROUNDS] [DEVICE]
// DEVICE is a serial device to wait on instead of a fresh pseudo-terminal,
// or "direct" for the UART at 0x3F8 through its I/O ports (as root, x86).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "port/directuart.h"
#include "port/portio.h"
#include "port/ttyuart.h"
#include "serial/serial.h"

namespace {

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}   // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 5;
    std::string device = argc > 2 ? argv[2] : "";
    bool busy = device == "direct";   // direct I/O polls without rest, by design
    std::string reason;
    TtyUart tty;
    DirectUart direct;
    int master = -1;
    if (busy) {
        if (!direct.open(comAddressTable[1], reason)) {
            fprintf(stderr, "%s\n", reason.c_str());
            return 1;
        }
        portAttach(comAddressTable[1], &direct);
    } else {
        if (device.empty()) {
            master = posix_openpt(O_RDWR | O_NOCTTY);
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
                perror("posix_openpt");
                return 1;
            }
            device = ptsname(master);
        }
        if (!tty.open(device, reason)) {
            fprintf(stderr, "%s\n", reason.c_str());
            return 1;
        }
        portAttach(comAddressTable[1], &tty);
    }
    printf("quiet wait on %s\n", master >= 0 ? "a pseudo-terminal" : busy ? "0x3F8 by direct I/O" : device.c_str());
    openPort(1);
    setBaudRate(9600);

    std::printf("goals: about 0.131 s each (131073 polls of 1 us; 0.09 to 0.2 s on any device), %s\n",
                busy ? "CPU all of the wait (busy polling)" : "CPU at most 1% of the wait");
    double worstWall = 0, sumWall = 0, sumCpu = 0;
    for (int i = 0; i < rounds; ++i) {
        uint64_t accesses = portAccessCount();
        uint64_t t0 = monotonicNanos();
        double c0 = cpuSeconds();
        waitQuiet();
        double wall = double(monotonicNanos() - t0) / 1e9;
        double cpu = cpuSeconds() - c0;
        printf("waitQuiet %d: %.3f s wall, %.4f s CPU (%.2f%%), %llu register reads\n", i + 1, wall, cpu,
               100.0 * cpu / wall, (unsigned long long)(portAccessCount() - accesses));
        sumWall += wall;
        sumCpu += cpu;
        if (wall > worstWall)
            worstWall = wall;
    }
    printf("mean %.3f s wall, worst %.3f s, CPU %.2f%% of wall (goal %s)\n", sumWall / rounds, worstWall,
           100.0 * sumCpu / sumWall, busy ? "100%" : "<= 1%");
    closePort();
    portDetachAll();
    tty.close();
    direct.close();
    if (master >= 0)
        close(master);
    return 0;
}

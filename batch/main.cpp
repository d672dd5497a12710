// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// torvane-batch: upgrades a bank of modems at once, without a screen.
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch/batch.h"
#include "control/startup.h"
#include "port/sysnodes.h"

namespace {

void printUsage(FILE* out) {
    fputs(
        "Usage: torvane-batch [--firmware FILE] [--jobs N] [--force] [--dry-run] [--log-dir DIR]\n"
        "                     [--json FILE|-] [--getty-wait SECONDS] [slow|fast|overwrite|r34|vfc ...]\n"
        "                     PORT...\n"
        "       torvane-batch --list\n"
        "       torvane-batch --help | --version\n"
        "PORT is a serial device path, rfc2217://HOST:PORT[?nocts] (a terminal server),\n"
        "sim:1 to sim:3, or direct:ADDRESS (hex, as root).\n"
        "FILE is a Torvane program file with firmware blocks (default: the torvane\n"
        "beside this program). See torvane-batch(1).\n",
        out);
}

// The torvane in the folder this program runs from.
std::string besideUs() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "torvane";
    std::string path(self, size_t(n));
    return path.substr(0, path.rfind('/') + 1) + "torvane";
}

// A closed standard stream would lend its number to the first pipe, and
// the batch's output would then go into a port's reports.
void guardStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        if (fd == STDOUT_FILENO)
            standardOutputClosed = true;
        int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

}   // namespace

int main(int argc, char** argv) {
    guardStandardStreams();
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            printUsage(stdout);
            return 0;
        } else if (strcmp(argv[i], "--version") == 0) {
            printf("torvane-batch %s\n", programVersion);
            return 0;
        }
    BatchArgs args;
    std::string error;
    if (!parseBatchArgs(argc, argv, besideUs(), args, error)) {
        fprintf(stderr, "torvane-batch: %s\n", error.c_str());
        printUsage(stderr);
        return 2;
    }
    for (const BatchPort& port : args.ports)
        // Our own terminal would get "AT&F" typed at the user.
        if (portBackendOf(port.kind).deviceFile && portIsOwnTerminal(port.path)) {
            fprintf(stderr, "torvane-batch: %s is this program's own terminal, not a modem's serial device\n",
                    port.word.c_str());
            return 2;
        }
    if (args.list) {
        fputs(formatDeviceList(listSerialDevices()).c_str(), stdout);
        return 0;
    }
    if (access(args.firmware.c_str(), R_OK) != 0) {
        fprintf(stderr, "torvane-batch: cannot read the firmware file %s: %s\n", args.firmware.c_str(),
                strerror(errno));
        return 2;
    }
    // Checked before any port is touched: a report that cannot be written
    // is found out now, not after the downloads.
    if (std::string problem = jsonTargetProblem(args.jsonPath, args.firmware);
        !args.jsonPath.empty() && !problem.empty()) {
        fprintf(stderr, "torvane-batch: --json: %s\n", problem.c_str());
        return 2;
    }
    if (!args.logDir.empty()) {
        if (std::string clash = logNameClash(args.ports); !clash.empty()) {
            fprintf(stderr, "torvane-batch: --log-dir: %s\n", clash.c_str());
            return 2;
        }
        struct stat st;
        if (mkdir(args.logDir.c_str(), 0755) != 0 && (stat(args.logDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
            fprintf(stderr, "torvane-batch: cannot use %s for the logs: %s\n", args.logDir.c_str(), strerror(errno));
            return 2;
        }
    }
    return runBatch(args);
}

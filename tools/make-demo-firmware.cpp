// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// Writes demo firmware for the modems of the simulated line: one payload
// file per model, in the boot loader's format, each a version newer than
// what the simulated modem runs. Prints the packer's block arguments.
//
//   make-demo-firmware [--image-size BYTES] [--unmarked] OUTDIR
//
// Each payload begins with the demo mark, by which Torvane sends it to the
// built-in simulated line only. --unmarked leaves the mark out, for a rig
// whose real port leads to a simulated modem (a pty, an emulated UART).
//
// prints, one line per file:
//   --block 0x1301 V3.20 OUTDIR/demo-1301.hex

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "control/startup.h"
#include "sim/firmware.h"
#include "store/blocks.h"
#include "store/catalogue.h"

namespace {

struct DemoBlock {
    ModelCode code;
    const char* version;
};

// COM1's modem (in command mode) and COM2's (stuck in flash mode) run V3.10.
constexpr DemoBlock demoBlocks[] = {
    {0x1301, "V3.20"},
    {0x0301, "V3.20"},
};

constexpr size_t defaultImageSize = 8192;

const char usageText[] =
    "usage: make-demo-firmware [--image-size BYTES] [--unmarked] OUTDIR\n"
    "       make-demo-firmware --help | --version\n"
    "Writes demo firmware for the simulated modems into OUTDIR and prints the\n"
    "torvane-pack --block arguments for it, one line per file.\n"
    "  --image-size BYTES  the size of each firmware image (default 8192)\n"
    "  --unmarked          leave out the demo mark, for a simulated modem behind a\n"
    "                      real port (torvane-modem on a pty)\n";

int usage() {
    std::fputs(usageText, stderr);
    return 2;
}

}   // namespace

int main(int argc, char** argv) {
    size_t imageSize = defaultImageSize;
    bool marked = true;
    const char* outDir = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(usageText, stdout);
            return 0;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("make-demo-firmware %s\n", programVersion);
            return 0;
        } else if (std::strcmp(argv[i], "--image-size") == 0 && i + 1 < argc) {
            char* end = nullptr;
            unsigned long long n = std::strtoull(argv[++i], &end, 0);
            if (!end || *end || n < firmwareHeaderSize || n > firmwareFlashSize) {
                std::fprintf(stderr, "make-demo-firmware: image size must be %zu to %u bytes\n", firmwareHeaderSize,
                             unsigned(firmwareFlashSize));
                return 2;
            }
            imageSize = size_t(n);
        } else if (std::strcmp(argv[i], "--unmarked") == 0) {
            marked = false;
        } else if (!outDir && argv[i][0] != '-') {
            outDir = argv[i];
        } else {
            return usage();
        }
    }
    if (!outDir)
        return usage();
    if (mkdir(outDir, 0777) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "make-demo-firmware: %s: %s\n", outDir, std::strerror(errno));
        return 1;
    }
    for (const DemoBlock& block : demoBlocks) {
        char name[32];
        std::snprintf(name, sizeof name, "/demo-%04x.hex", unsigned(block.code));
        std::string path = std::string(outDir) + name;
        std::string payload = makeFirmwarePayload(block.version, imageSize, block.code);
        if (marked)
            payload.insert(0, demoFirmwareMark);
        FILE* out = std::fopen(path.c_str(), "wb");
        if (!out) {
            std::fprintf(stderr, "make-demo-firmware: %s: %s\n", path.c_str(), std::strerror(errno));
            return 1;
        }
        bool ok = std::fwrite(payload.data(), 1, payload.size(), out) == payload.size();
        ok = std::fclose(out) == 0 && ok;
        if (!ok) {
            std::fprintf(stderr, "make-demo-firmware: %s: write failed\n", path.c_str());
            return 1;
        }
        std::printf("--block 0x%04X %s %s\n", unsigned(block.code), block.version, path.c_str());
    }
    return 0;
}

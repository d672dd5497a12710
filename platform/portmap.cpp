#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <memory>

#include "platform/direct_uart.h"
#include "platform/portio.h"
#include "platform/signals.h"
#include "platform/tty_uart.h"
#include "platform/uart_registers.h"

namespace {

std::string sysfsRoot = "/sys";
std::string devRoot = "/dev";

constexpr uint16_t comBases[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};

PortLines lines;
std::unique_ptr<TtyUart> acquiredTty;
std::unique_ptr<DirectUart> acquiredDirect;
uint32_t acquiredBase = 0;
bool releaseHookAdded = false;

std::string hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%x", unsigned(value));
    return text;
}

// Gives the device back when a signal ends the run: lines down, lock and
// exclusive mode cleared.
void releaseOnExit() {
    if (acquiredTty)
        acquiredTty->writeRegister(regMcr, 0x00);
    if (acquiredDirect)
        acquiredDirect->writeRegister(regMcr, 0x00);
    portRelease();
}

}  // namespace

void portmapSetLines(const PortLines& l) { lines = l; }

void portmapSetSysfsRoot(const std::string& root) { sysfsRoot = root; }
void portmapSetDevRoot(const std::string& root) { devRoot = root; }

std::string serialDeviceForPort(uint32_t base) {
    std::string dir = sysfsRoot + "/class/tty";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return "";
    std::string found;
    // The lowest-numbered name wins if two claim the port (readdir order is
    // arbitrary).
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::ifstream file(dir + "/" + name + "/port");
        std::string text;
        if (!(file >> text))
            continue;
        unsigned long port = 0;
        if (sscanf(text.c_str(), "%lx", &port) != 1 || port != base)
            continue;
        if (found.empty() || name.size() < found.size() ||
            (name.size() == found.size() && name < found))
            found = name;
    }
    closedir(d);
    return found.empty() ? "" : devRoot + "/" + found;
}

int portAcquire(uint16_t base, std::string& reason) {
    portRelease();
    if (lines.sim)
        return 1;   // the simulated line attached its UARTs at start-up
    if (!releaseHookAdded) {
        releaseHookAdded = true;
        addExitHook(releaseOnExit);
    }
    if (lines.direct) {
        auto dev = std::make_unique<DirectUart>();
        if (!dev->open(base, reason))
            return 0;
        acquiredDirect = std::move(dev);
        acquiredBase = base;
        portAttach(base, acquiredDirect.get());
        return 1;
    }
    std::string path;
    for (int n = 0; n < 4; ++n)
        if (base == comBases[n] && !lines.comPath[n].empty())
            path = lines.comPath[n];
    if (path.empty())
        path = serialDeviceForPort(base);
    if (path.empty()) {
        reason = "no serial device at I/O port " + hex(base);
        return 0;
    }
    auto dev = std::make_unique<TtyUart>();
    if (!dev->open(path, reason))
        return 0;
    acquiredTty = std::move(dev);
    acquiredBase = base;
    portAttach(base, acquiredTty.get());
    return 1;
}

void portRelease() {
    if (acquiredTty || acquiredDirect)
        portAttach(acquiredBase, nullptr);
    acquiredTty.reset();
    acquiredDirect.reset();
}

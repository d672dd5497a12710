// Helpers shared by the serial tests, and stand-ins for the pieces of other
// subsystems that the port layer calls but the tests do not exercise.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "fixture.h"
#include "platform/console.h"
#include "platform/signals.h"

// Weak definitions give way to a strong one in the same program, so a test that links the real
// subsystem gets that one without a duplicate symbol error.
__attribute__((weak)) volatile sig_atomic_t pendingSignal = 0;
__attribute__((weak)) void exitOnSignal() { abort(); }
__attribute__((weak)) void addExitHook(void (*)()) {}
__attribute__((weak)) void consoleService() {}
__attribute__((weak)) uint16_t otherAddress = 0;

LogCapture::LogCapture() {
    // mkstemp() writes the final name over the X's, so this has to be a writable array and path_
    // is set only afterwards.
    char name[] = "/tmp/serial-log-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0)
        close(fd);
    path_ = name;
    debugLogOpen(path_.c_str());
    options.debug = true;
}

LogCapture::~LogCapture() {
    options.debug = false;
    debugLogClose();
    unlink(path_.c_str());
}

std::string LogCapture::text() {
    // Lines still held in the log's buffer would be missing from the file read below.
    debugLogFlush();
    std::ifstream file(path_, std::ios::binary);
    std::stringstream s;
    s << file.rdbuf();
    std::string out;
    // CRs are dropped so that expectations can be written with a bare "\n".
    for (char c : s.str())
        if (c != '\r')
            out += c;
    return out;
}

std::vector<PortAccess> accessesTo(const std::vector<PortAccess>& trace, uint32_t address,
                                   bool write) {
    std::vector<PortAccess> out;
    for (const PortAccess& a : trace)
        if (a.address == address && a.write == write)
            out.push_back(a);
    return out;
}

std::string bytesOf(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

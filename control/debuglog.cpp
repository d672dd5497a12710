#include "control/debuglog.h"

#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "platform/signals.h"

namespace {
int logFd = -1;

// A full disk or a yanked medium must not stop an upgrade that has begun,
// so a failed write is dropped rather than reported.
void writeAll(const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(logFd, data, length);
        if (n <= 0)
            return;
        data += n;
        length -= static_cast<size_t>(n);
    }
}
}  // namespace

int debugLogOpen(const char* path) {
    debugLogClose();
    // The program may run as root for port I/O: a link planted where the log
    // goes must not redirect the write to another file.
    logFd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Lines reach the file as they are written; a signal only has to close it.
    addExitHook(debugLogClose);
    return logFd >= 0 ? 1 : 0;
}

namespace {

void debugLogV(const char* format, va_list args) {
    if (logFd < 0)
        return;
    char small[512];
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (length < 0)
        return;
    std::string text;
    if (static_cast<size_t>(length) < sizeof small) {
        text.assign(small, static_cast<size_t>(length));
    } else {
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(length));
    }
    // A DOS text file: every LF reaches the file as CR LF.
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    writeAll(out.data(), out.size());
}

}  // namespace

void debugLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    debugLogV(format, args);
    va_end(args);
}

// Lines are written straight to the file, so there is nothing buffered.
void debugLogFlush() {}

void debugLogClose() {
    if (logFd >= 0)
        ::close(logFd);
    logFd = -1;
}

bool debugLogIsOpen() { return logFd >= 0; }

int debugLogFd() { return logFd; }

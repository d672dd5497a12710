// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "platform/debuglog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/signals.h"

namespace {
int logFd = -1;
std::string logPath;
int writeError = 0;
bool errorReported = false;

// A full disk or a yanked medium must not stop an upgrade that has begun,
// so a failed write is noted for the end of the run and the upgrade goes on.
void writeAll(const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(logFd, data, length);
        if (n <= 0) {
            if (writeError == 0)
                writeError = n < 0 ? errno : EIO;
            return;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
}

std::string openError;

// Why the file at the log path is not one to write over ("" when it is).
std::string refusal(const struct stat& st) {
    if (S_ISLNK(st.st_mode))
        return "a symbolic link, left untouched";
    if (!S_ISREG(st.st_mode))
        return "not a regular file, left untouched";
    // Emptying one name of a file with others would empty them all.
    if (st.st_nlink > 1)
        return "a file with " + std::to_string(st.st_nlink) + " hard links, left untouched";
    return "";
}

// The program may run as root for port I/O: nothing but a plain file of one
// name where the log goes is written, emptied or even opened (a FIFO would
// hang the open, a device node would take the log, a link would empty its
// target).
int openRegular(const char* path) {
    struct stat st;
    if (::lstat(path, &st) == 0 && !(openError = refusal(st)).empty())
        return -1;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) {
        openError = errno == ELOOP ? "a symbolic link, left untouched" : std::strerror(errno);
        return -1;
    }
    // Something may have been put there between the look and the open.
    openError = ::fstat(fd, &st) != 0 ? std::string(std::strerror(errno)) : refusal(st);
    if (openError.empty() && ::ftruncate(fd, 0) != 0)
        openError = std::strerror(errno);
    if (openError.empty())
        return fd;
    ::close(fd);
    return -1;
}
}   // namespace

int debugLogOpen(const char* path) {
    debugLogClose();
    openError.clear();
    logFd = openRegular(path);
    logPath = path;
    writeError = 0;
    errorReported = false;
    // Lines reach the file as they are written; a signal only has to close it.
    addExitHook(debugLogClose);
    static bool reportAtExit = false;
    if (!reportAtExit) {
        reportAtExit = true;
        std::atexit(debugLogReportError);
    }
    return logFd >= 0 ? 1 : 0;
}

std::string debugLogOpenError() { return logPath + ": " + openError; }

int debugLogWriteError() { return writeError; }

void debugLogReportError() {
    if (writeError == 0 || errorReported)
        return;
    errorReported = true;
    std::fprintf(stderr, "torvane: the debug log %s is incomplete: %s\n", logPath.c_str(), std::strerror(writeError));
}

std::string visibleText(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // C1 bytes too: 0x9B is the 8-bit CSI. Code page 437 letters from
        // 0xA0 on stay as they are.
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c >= 0x7F && c <= 0x9F)) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    return out;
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

}   // namespace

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

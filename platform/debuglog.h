// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <string>

// The debug log "torvane.log". Every write is a no-op unless it is open.
// Written as a DOS text file: each LF becomes CR LF. Flushed per write.
// Only a regular file (or none) at `path` is opened; a link, FIFO, device
// or directory there is refused and left untouched, and so is a file with
// more than one hard link.
int debugLogOpen(const char* path);   // 1 opened, 0 failed
// After a failed open: "PATH: why" (the system's reason, or what stands there).
std::string debugLogOpenError();
void debugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debugLogFlush();
void debugLogClose();
bool debugLogIsOpen();
// The descriptor of the open log (or -1), for flushing from a signal handler.
int debugLogFd();
// The errno of the first write that failed since the log was opened (0
// none), and the one line on stderr that says so; the program's exit
// reports it, once.
int debugLogWriteError();
void debugLogReportError();

// Text from the modem as the log shows it: control bytes other than TAB,
// LF and CR, DEL and the C1 bytes 0x80 to 0x9F become \xHH, so that showing
// the log cannot drive a terminal. Text without them comes back unchanged.
std::string visibleText(const char* text);

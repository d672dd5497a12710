#pragma once

// The debug log "torvane.log". Every write is a no-op unless it is open.
// Written as a DOS text file: each LF becomes CR LF. Flushed per write.
int debugLogOpen(const char* path);      // 1 opened, 0 failed
void debugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debugLogFlush();
void debugLogClose();
bool debugLogIsOpen();
// The descriptor of the open log (or -1), for flushing from a signal handler.
int debugLogFd();

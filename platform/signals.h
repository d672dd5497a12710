#pragma once
#include <csignal>

// SIGINT, SIGTERM, SIGHUP and SIGQUIT only set this flag; the key read and
// the serial poll loops see it and end the run through exitOnSignal().
extern volatile sig_atomic_t pendingSignal;

// Idempotent. Also catches the crash signals (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT): their handler runs the crash hooks and re-raises the
// signal with its default action.
void installSignalHandlers();
// Runs the exit hooks (newest first, each once), then ends with status
// 128 + signal.
[[noreturn]] void exitOnSignal();
// A hook that gives back what a subsystem holds (modem lines, terminal, log).
// Hooks run in normal context, not in the handler. Adding one twice keeps one.
void addExitHook(void (*hook)());
// A hook run inside the crash handler: it may only use async-signal-safe
// calls (write, tcsetattr, ioctl).
void addCrashHook(void (*hook)());

inline void checkPendingSignal() {
    if (pendingSignal)
        exitOnSignal();
}

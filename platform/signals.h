#pragma once
#include <csignal>

// SIGINT, SIGTERM, SIGHUP and SIGQUIT only set this flag; the key read and
// the serial poll loops see it and end the run through exitOnSignal().
extern volatile sig_atomic_t pendingSignal;

void installSignalHandlers();
// Runs the exit hooks (newest first), then ends with status 128 + signal.
[[noreturn]] void exitOnSignal();
// A hook that gives back what a subsystem holds (modem lines, terminal, log).
// Hooks run in normal context, not in the handler.
void addExitHook(void (*hook)());

inline void checkPendingSignal() {
    if (pendingSignal)
        exitOnSignal();
}

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <csignal>

// SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM
// and SIGPROF only set this flag; the key read and the serial poll loops
// see it and end the run through exitOnSignal(). SIGPIPE and SIGXFSZ are
// ignored: the write fails, and its caller handles that.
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

// While held (an upgrade in progress, whose interruption would leave the
// modem in its boot loader), a hang-up is noted and does not end the run:
// the upgrade finishes without a screen. Letting go then ends the run with
// 128 + SIGHUP.
void holdHangUp(bool on);
// The terminal went away without a SIGHUP (its reads give EOF or EIO):
// counts as a hang-up.
void noteHangUp();
// 1 once a hang-up came: there is no screen to draw on any more.
int hungUp();
// "SIGTERM" and the like for the signals handled here; "a signal" else.
const char* signalName(int sig);

inline void checkPendingSignal() {
    if (pendingSignal)
        exitOnSignal();
}

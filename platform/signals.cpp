// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "platform/signals.h"

#include <csignal>
#include <cstdlib>

volatile sig_atomic_t pendingSignal = 0;

namespace {

constexpr int maxHooks = 8;

using Hook = void (*)();

Hook exitHooks[maxHooks];
int exitHookCount = 0;

// Read from the crash handler: filled before the handlers are live, and the
// count is published after the slot.
Hook crashHooks[maxHooks];
volatile sig_atomic_t crashHookCount = 0;

bool installed = false;

volatile sig_atomic_t hangUpHeld = 0;
volatile sig_atomic_t hangUpSeen = 0;

struct NamedSignal {
    int sig;
    const char* name;
};

// End the run in order: terminal, modem lines and log given back.
constexpr NamedSignal endingSignals[] = {
    {SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},       {SIGQUIT, "SIGQUIT"}, {SIGUSR1, "SIGUSR1"},
    {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
};
constexpr NamedSignal crashSignals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"}, {SIGABRT, "SIGABRT"},
};
constexpr int ignoredSignals[] = {SIGPIPE, SIGXFSZ};

// Big enough for the hooks even when the crash is a stack overflow.
alignas(16) char alternateStack[64 * 1024];

void addHook(Hook* hooks, int& count, Hook hook) {
    for (int i = 0; i < count; i++)
        if (hooks[i] == hook)
            return;
    if (count < maxHooks)
        hooks[count++] = hook;
}

extern "C" void onTerminationSignal(int sig) {
    if (sig == SIGHUP) {
        hangUpSeen = 1;
        if (hangUpHeld)
            return;
    }
    pendingSignal = sig;
}

extern "C" void onCrashSignal(int sig) {
    for (int i = crashHookCount - 1; i >= 0; i--)
        crashHooks[i]();
    // SA_RESETHAND has put the default action back; SA_NODEFER lets it act now.
    raise(sig);
}

void catchSignal(int sig, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(sig, &action, nullptr);
}

}   // namespace

void installSignalHandlers() {
    if (installed)
        return;
    installed = true;

    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    sigaltstack(&stack, nullptr);

    // No SA_RESTART: a blocking read must come back so the flag is seen.
    for (const NamedSignal& s : endingSignals)
        catchSignal(s.sig, onTerminationSignal, 0);
    for (const NamedSignal& s : crashSignals)
        catchSignal(s.sig, onCrashSignal, SA_RESETHAND | SA_NODEFER | SA_ONSTACK);
    for (int sig : ignoredSignals)
        catchSignal(sig, SIG_IGN, 0);
}

void holdHangUp(bool on) {
    hangUpHeld = on;
    if (on)
        return;
    if (hangUpSeen && !pendingSignal)
        pendingSignal = SIGHUP;
    checkPendingSignal();
}

void noteHangUp() { onTerminationSignal(SIGHUP); }

int hungUp() { return hangUpSeen; }

const char* signalName(int sig) {
    for (const NamedSignal& s : endingSignals)
        if (s.sig == sig)
            return s.name;
    for (const NamedSignal& s : crashSignals)
        if (s.sig == sig)
            return s.name;
    return "a signal";
}

void addExitHook(void (*hook)()) { addHook(exitHooks, exitHookCount, hook); }

void addCrashHook(void (*hook)()) {
    int count = crashHookCount;
    addHook(crashHooks, count, hook);
    crashHookCount = count;
}

void exitOnSignal() {
    int sig = pendingSignal;
    // A hook that polls again must not start the exit a second time.
    while (exitHookCount > 0) {
        Hook hook = exitHooks[--exitHookCount];
        hook();
    }
    std::exit(128 + sig);
}

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// The test backend: no display, keys from a queue.
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "console/console.h"
#include "console/consolebackend.h"

namespace {

// A test that keeps reading after this many missing keys is stuck in a loop.
constexpr int underrunLimit = 100;
// Marks a queued key as typed ahead.
constexpr int typedAhead = 0x10000;

struct HeadlessBackend final : ConsoleBackend {
    std::deque<int> keys;
    int underruns = 0;
    int presents = 0;
    void (*onKeyRead)() = nullptr;

    bool open() override { return true; }
    void close() override {}
    void show(const ConsoleCells&, int, int, bool, bool) override { presents++; }

    int readKey() override {
        if (onKeyRead)
            onKeyRead();
        if (!keys.empty()) {
            int key = keys.front() & ~typedAhead;
            keys.pop_front();
            return key;
        }
        if (++underruns > underrunLimit) {
            std::fputs("headless console: out of keys, giving up\n", stderr);
            std::abort();
        }
        std::fputs("headless console: out of keys, giving Esc\n", stderr);
        return 27;
    }

    bool keyWaiting() override { return !keys.empty(); }
    void discardTypeAhead() override {
        while (!keys.empty() && (keys.front() & typedAhead))
            keys.pop_front();
    }
    void plainKeys(bool) override {}
};

HeadlessBackend headless;

}   // namespace

ConsoleBackend& headlessBackend() { return headless; }

void headlessReset() {
    headless.keys.clear();
    headless.underruns = 0;
    headless.presents = 0;
    headless.onKeyRead = nullptr;
}

void consolePushKeys(const std::string& keys) {
    for (char c : keys)
        headless.keys.push_back(uint8_t(c));
}

void consolePushTypeAhead(const std::string& keys) {
    for (char c : keys)
        headless.keys.push_back(uint8_t(c) | typedAhead);
}

void consolePushKey(int code) { headless.keys.push_back(code & 0xFF); }

bool consoleKeysLeft() { return !headless.keys.empty(); }

int consoleKeyUnderruns() { return headless.underruns; }

int consolePresentCount() { return headless.presents; }

void consoleOnKeyRead(void (*hook)()) { headless.onKeyRead = hook; }

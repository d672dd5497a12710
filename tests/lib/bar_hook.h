// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
// A front end between the download and the screen, to act on the file or the
// line at a chosen moment of the stream.
#include <functional>
#include <string>
#include <utility>

#include "frontend/frontend.h"

// Passes every event on to the screen, and runs `atColumn` once when the
// bar reaches its column.
struct BarHook : FrontEnd {
    FrontEnd* screen = frontEnd;
    int column;
    std::function<void()> atColumn;
    BarHook(int c, std::function<void()> f) : column(c), atColumn(std::move(f)) { frontEnd = this; }
    ~BarHook() override { frontEnd = screen; }
    void portFault(const std::string& r) override { screen->portFault(r); }
    void checkOpened() override { screen->checkOpened(); }
    void portNote(const std::string& n) override { screen->portNote(n); }
    void modemShown(const char* m, const char* v, int f) override { screen->modemShown(m, v, f); }
    void notFlashCapable() override { screen->notFlashCapable(); }
    int offerUpgrade(const char* v, int f) override { return screen->offerUpgrade(v, f); }
    void noFlashData() override { screen->noFlashData(); }
    void blocksDamaged(const std::string& w) override { screen->blocksDamaged(w); }
    void demoFirmware(const char* v) override { screen->demoFirmware(v); }
    void checkClosed() override { screen->checkClosed(); }
    void payloadUnreadable(const std::string& w) override { screen->payloadUnreadable(w); }
    void progressOpened() override { screen->progressOpened(); }
    void progressReached(int c, uint32_t sent, uint32_t total) override {
        screen->progressReached(c, sent, total);
        if (c == column && atColumn)
            std::exchange(atColumn, nullptr)();
    }
    void progressClosed(bool a) override { screen->progressClosed(a); }
    void flashCommandFailed() override { screen->flashCommandFailed(); }
    void modemRestarting() override { screen->modemRestarting(); }
    void upgradeJudged(bool u) override { screen->upgradeJudged(u); }
};

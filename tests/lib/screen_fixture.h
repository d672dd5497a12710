// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
// The headless console in a known state, with the screen recorded at every
// key read so that tests can look at windows that are closed again by the
// time the operation returns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/options.h"
#include "console/console.h"
#include "screen/window.h"

struct Shot {
    std::string text[screenRows + 1];   // [1..25], CP437 bytes
    std::string attributes[screenRows + 1];
    int column = 0, row = 0;
    bool cursorShown = false;

    uint8_t charAt(int x, int y) const { return uint8_t(text[y][x - 1]); }
    uint8_t attributeAt(int x, int y) const { return uint8_t(attributes[y][x - 1]); }
    // The cells from column x on, as many as the expected text has.
    std::string textAt(int x, int y, size_t length) const { return text[y].substr(x - 1, length); }
};

inline Shot takeShot() {
    Shot shot;
    for (int y = 1; y <= screenRows; y++) {
        shot.text[y] = consoleRowText(y);
        for (int x = 1; x <= screenColumns; x++)
            shot.attributes[y] += char(consoleAttributeAt(x, y));
    }
    shot.cursorShown = consoleCursor(shot.column, shot.row);
    return shot;
}

inline std::vector<Shot> shots;

inline void recordShot() { shots.push_back(takeShot()); }

// Key codes as consoleReadKey delivers them.
inline std::string extended(int scan) { return std::string(1, '\0') + char(scan); }
inline const std::string up = extended(72), down = extended(80), left = extended(75), right = extended(77);

class ScreenTest : public testing::Test {
protected:
    void SetUp() override {
        options = ProgramOptions{};
        consoleUseHeadless();
        consoleSetMode(modeColour);
        clearWindows();
        shots.clear();
        consoleOnKeyRead(recordShot);
    }
    void TearDown() override {
        EXPECT_EQ(consoleKeyUnderruns(), 0) << "the code read more keys than the test gave";
        EXPECT_FALSE(consoleKeysLeft()) << "the code read fewer keys than the test gave";
        clearWindows();
    }
    void useMono() {
        options.textMode = 7;
        consoleSetMode(modeMono);
    }
    static void keys(const std::string& codes) { consolePushKeys(codes); }
};

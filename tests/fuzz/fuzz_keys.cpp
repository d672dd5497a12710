// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// Arbitrary key codes into the menus, the input box and the help screen on
// the headless console, above the title window as the program shows it.
//
// Input: a selector byte, a parameter byte, then the key codes. Selector
// bits 0-2: 0 the main menu's step (menu, help, the address box), 1 the
// upgrade menu, 2 a notice, 3 the input box, 4 the help screen; bit 7:
// monochrome. The parameter is the input box's buffer size (2 to 40, so
// that the box stays on the screen). Esc is appended so every call ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/debuglog.h"
#include "control/mainscreen.h"
#include "platform/options.h"
#include "control/portcheck.h"
#include "frontend/screentexts.h"
#include "console/console.h"
#include "screen/menu.h"
#include "screen/window.h"
#include "serial/serial.h"

namespace {

int portChecks = 0;
void countPortCheck() { ++portChecks; }

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "check failed: %s\n", what);
        abort();
    }
}

struct Cells {
    uint8_t cells[screenColumns * screenRows * 2];
    bool operator==(const Cells& other) const { return std::memcmp(cells, other.cells, sizeof cells) == 0; }
};

Cells screenCells() {
    Cells c;
    consoleGetCells(1, 1, screenColumns, screenRows, c.cells);
    return c;
}

bool sameWindows(const TextWindow (&a)[windowSlots]) {
    for (int i = 0; i < windowSlots; ++i) {
        const TextWindow &x = a[i], &y = windowTable[i];
        if (x.width == 0) {
            if (y.width != 0 || y.savedCells != nullptr)
                return false;
            continue;
        }
        if (x.left != y.left || x.right != y.right || x.top != y.top || x.bottom != y.bottom || x.width != y.width ||
            x.height != y.height || x.savedCells != y.savedCells)
            return false;
    }
    return true;
}

bool isMenuResult(int result, const MenuItem* items) {
    if (result == -1)
        return true;
    for (; items->text; ++items)
        if (items->result == result)
            return true;
    return false;
}

void setUp(bool mono) {
    options = ProgramOptions{};
    options.textMode = mono ? 7 : 3;
    options.programPath = "/nonexistent/torvane";   // no blocks: an empty inventory
    options.debug = true;
    consoleUseHeadless();
    consoleSetMode(options.textMode);
    drawTitleWindow();
    if (!debugLogIsOpen())
        debugLogOpen("/dev/null");
    runPortCheck = countPortCheck;
    portChecks = 0;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const int selector = data[0] & 7;
    const bool mono = data[0] & 0x80;
    const int16_t boxSize = static_cast<int16_t>(2 + data[1] % 39);
    setUp(mono);
    for (size_t i = 2; i < size; ++i)
        consolePushKey(data[i]);
    // A trailing 0 takes the first Esc as its scan code; the address box
    // may follow the menu.
    for (int i = 0; i < 3; ++i)
        consolePushKey(keyEsc);

    const Cells before = screenCells();
    TextWindow windowsBefore[windowSlots];
    std::memcpy(windowsBefore, windowTable, sizeof windowsBefore);

    switch (selector) {
    case 0: {
        int result = mainMenuStep();
        check(result == -1 || result == 999 || (result >= 0 && result <= 4), "main menu result out of range");
        check(portChecks == (result >= 1 && result <= 4) + (result == 0 && otherAddress != 0),
              "port check run for the wrong choice");
        break;
    }
    case 1: check(isMenuResult(runMenu(-1, 16, upgradeMenu), upgradeMenu), "upgrade menu result out of range"); break;
    case 2: showNotice("Modem failed to upgrade"); break;
    case 3: {
        // Exactly the given size, so that a write past it meets ASan.
        std::vector<char> buffer(static_cast<size_t>(boxSize));
        int result = inputBox("Enter the IO address for the UART in hex", buffer.data(), boxSize);
        check(result == 1 || result == -1, "input box result out of range");
        check(buffer[static_cast<size_t>(boxSize) - 1] == '\0', "input box text not terminated");
        break;
    }
    default: showHelp(helpLines); break;
    }

    check(consoleKeyUnderruns() == 0, "the call read past the keys");
    check(sameWindows(windowsBefore), "window stack changed");
    check(screenCells() == before, "screen not restored");
    return 0;
}

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include <gmock/gmock.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/debuglog.h"
#include "control/startup.h"
#include "control/mainscreen.h"
#include "screen/menu.h"
#include "tests/lib/screen_fixture.h"
#include "serial/serial.h"
#include "store/blocks.h"
#include "store/catalogue.h"
#include "tests/lib/text_files.h"

namespace {

using ::testing::HasSubstr;

// The fake check copies the globals at the moment of the call, so tests can tell what the check
// was given even if they change later.
int checks = 0;
int16_t checkedChoice = 0;
uint16_t checkedAddress = 0;

void fakePortCheck() {
    checks++;
    checkedChoice = portChoice;
    checkedAddress = otherAddress;
}

// A program file of a bare 512-byte DOS image and one block of the first
// catalogue model whose version text holds a percent sign.
std::string writeProgramFile(const char* version) {
    // The process id keeps test processes that run at the same time from sharing a file.
    std::string path = testing::TempDir() + "torvane_screen_program_" + std::to_string(getpid());
    // In a DOS header, offset 4 holds the low byte of the page count, and zeros at offsets 2 and 3
    // mean a full last page. The image therefore ends at byte 512, where the block begins.
    std::string image(512, '\0');
    image[0] = 'M';
    image[1] = 'Z';
    image[4] = 1;   // one page, the last one full
    std::ofstream out(path, std::ios::binary);
    out << image << encodeBlock(modelCatalogue[0].code, version, "");
    return path;
}

// The centred start of a text on an 80-column window, as a screen column.
int centredColumn(size_t length) { return std::max(1, int(80 - length - 2) / 2) + 1; }

}   // namespace

class MainScreenTest : public ScreenTest {
protected:
    // The counters and the program's settings are globals that outlast a test, so they are set
    // anew here. The port check is replaced by the fake one, and -1 stands for no port chosen.
    void SetUp() override {
        ScreenTest::SetUp();
        checks = 0;
        checkedChoice = checkedAddress = 0;
        runPortCheck = fakePortCheck;
        portChoice = -1;
        options.programPath = "/nonexistent/torvane";
        logPath = testing::TempDir() + "torvane_screen_log_" + std::to_string(getpid());
        ASSERT_EQ(debugLogOpen(logPath.c_str()), 1);
    }
    void TearDown() override {
        // Tests that quit have already closed the log by this point, so this may be a second
        // close.
        debugLogClose();
        std::remove(logPath.c_str());
        ScreenTest::TearDown();
    }
    std::string log() { return readFileText(logPath); }
    std::string logPath;
};

// The version text holds percent signs, which would be altered if the line were used as a format
// string.
TEST_F(MainScreenTest, TitleWindowInColour) {
    std::string program = writeProgramFile("1.2 100%d%s");
    options.programPath = program;
    drawTitleWindow();
    // Removed before the checks, so that a failed assertion cannot leave the file behind.
    std::remove(program.c_str());
    EXPECT_EQ(titleWindow, 0);
    // The bytes are the double-line box characters of code page 437: two corners and 78 line
    // characters make 80 columns.
    EXPECT_EQ(consoleRowText(1), "\xC9" + std::string(78, '\xCD') + "\xBB");
    EXPECT_EQ(consoleRowText(6), "\xC8" + std::string(78, '\xCD') + "\xBC");
    EXPECT_EQ(consoleAttributeAt(1, 1), 0x31);
    const std::string banner = "Halvo FLASH Downloader v1.28";
    // The banner has 28 characters, so it starts at (80-28-2)/2+1 = column 26. The row text counts
    // from 0, hence the minus one.
    EXPECT_EQ(consoleRowText(2).substr(size_t(centredColumn(banner.size()) - 1), banner.size()), banner);
    EXPECT_EQ(consoleCharAt(26, 2), 'H');
    const std::string copyright = copyrightNotice;
    EXPECT_EQ(consoleRowText(3).substr(size_t(centredColumn(copyright.size()) - 1), copyright.size()), copyright);
    // Plain text: the percent signs of the version are shown as they are.
    ASSERT_THAT(versions, HasSubstr("100%d%s"));
    EXPECT_EQ(consoleRowText(5).substr(size_t(centredColumn(versions.size()) - 1), versions.size()), versions);
    EXPECT_EQ(consoleRowText(4).substr(size_t(centredColumn(coverageLine.size()) - 1), coverageLine.size()),
              coverageLine);
    EXPECT_EQ(consoleAttributeAt(26, 2), 0x31) << "blue text on cyan";
    EXPECT_EQ(consoleAttributeAt(2, 2), 0x37) << "inside cleared to cyan";
    // Drawing must put back the normal attribute and leave the row below the window alone.
    EXPECT_EQ(consoleGetAttribute(), 0x07);
    EXPECT_EQ(consoleAttributeAt(1, 7), 0x07);
}

TEST_F(MainScreenTest, TitleWindowInMonoSetsNoColour) {
    useMono();
    // An attribute other than the usual 0x07 shows that the frame and the inside use the current
    // one.
    consoleSetAttribute(0x0F);
    drawTitleWindow();
    for (int y = 1; y <= 6; y++)
        for (int x = 1; x <= 80; x++)
            ASSERT_EQ(consoleAttributeAt(x, y), 0x0F) << x << "," << y;
    EXPECT_EQ(consoleGetAttribute(), 0x0F);
}

// Leading blanks, a sign and a 0x prefix are accepted, and reading stops at the first character
// that is not a hex digit. Empty text, text without digits and 10000 all give 0, so a caller
// cannot tell them apart. The last case needs more than 32 bits, yet still yields its low 16.
TEST(ParseHexAddress, ReadsLikeHexadecimalNumberLow16Bits) {
    struct Case {
        const char* text;
        uint16_t address;
    };
    const Case cases[] = {
        {"2f8", 0x2F8},
        {"2F8", 0x2F8},
        {"0x2F8", 0x2F8},
        {"0X2f8", 0x2F8},
        {"  \t2f8", 0x2F8},
        {"+3e8", 0x3E8},
        {"2f8 zz", 0x2F8},
        {"2F8 ", 0x2F8},
        {"", 0},
        {"xyz", 0},
        {"10000", 0},
        {"-1", 0xFFFF},
        {"12345", 0x2345},
        {"0x", 0},
        {"-", 0},
        {"ffffffffffff3f8", 0xF3F8},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseHexAddress(c.text), c.address) << '"' << c.text << '"';
}

TEST_F(MainScreenTest, QuitAndEscEndTheRunAlike) {
    // Up from the first row wraps round to the last one, which quits.
    for (const std::string& k : {std::string("\x1b"), std::string("q\r"), up + "\r"}) {
        // Quitting closes the log, so it is opened again for each way out. Opening starts an empty
        // file, or the text of earlier passes would show up in the comparison.
        ASSERT_EQ(debugLogOpen(logPath.c_str()), 1);
        keys(k);
        EXPECT_EQ(mainMenuStep(), -1);
        EXPECT_EQ(portChoice, -1);
        EXPECT_EQ(checks, 0);
        EXPECT_FALSE(debugLogIsOpen());
        EXPECT_EQ(log(), "\r\n\r\n*** End of run ***\r\n");
    }
}

TEST_F(MainScreenTest, HotLetterHighlightsComPortEnterChecksIt) {
    keys("1\r");
    EXPECT_EQ(mainMenuStep(), 1);
    // A shot is taken for each key read, so the second one shows the menu after the hot letter and
    // before Enter. The letter moves the highlight but chooses nothing.
    ASSERT_EQ(shots.size(), 2u);
    EXPECT_EQ(shots[1].attributeAt(30, 10), 0x70) << "COM1 row highlighted before Enter";
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(checkedChoice, 1);
    // A new menu starts on the help row, so four steps down reach COM4.
    keys(down + down + down + down + "\r");
    EXPECT_EQ(mainMenuStep(), 4);
    EXPECT_EQ(log(), "\r\n*** Check COM1\r\n\r\n*** Check COM4\r\n");
}

TEST_F(MainScreenTest, OtherPortTakesTypedAddress) {
    for (const char* typed : {"2f8", "2F8", "0x2F8"}) {
        ASSERT_EQ(debugLogOpen(logPath.c_str()), 1);
        checks = 0;
        // The letter and Enter open the address box, and the rest is typed into it. The log has
        // the same four lower-case digits for all three spellings.
        keys(std::string("o\r") + typed + "\r");
        EXPECT_EQ(mainMenuStep(), 0);
        EXPECT_EQ(checks, 1);
        EXPECT_EQ(checkedChoice, 0);
        EXPECT_EQ(checkedAddress, 0x2F8);
        EXPECT_EQ(log(), "\r\n*** Check COM Other -- IO address: 02f8\r\n") << typed;
    }
}

TEST_F(MainScreenTest, AddressReadingZeroAsksAgain) {
    // The empty answer, xyz and 10000 all read as zero and bring the box back; -1 reads as ffff
    // and is accepted. Nothing is logged or checked for the refused answers.
    keys(
        "o\r"
        "\r"
        "xyz\r"
        "10000\r"
        "-1\r");
    EXPECT_EQ(mainMenuStep(), 0);
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(otherAddress, 0xFFFF);
    EXPECT_EQ(log(), "\r\n*** Check COM Other -- IO address: ffff\r\n");
    // Each new box starts empty.
    int boxes = 0;
    for (const Shot& s : shots) {
        // A box appears in one shot per key typed. Column 20 is where its input starts, so this
        // picks the shot before the first character and counts each box once.
        if (s.textAt(19, 11, 5) == "Enter" && s.column == 20) {
            boxes++;
            EXPECT_EQ(s.textAt(20, 12, 5), "     ");
        }
    }
    EXPECT_EQ(boxes, 4);
}

TEST_F(MainScreenTest, EscInAddressBoxCancelsTheChoice) {
    keys("o\r12\x1b");
    // The result is 0, as for an accepted address, so the cancel shows only in the port choice,
    // which is -1 again.
    EXPECT_EQ(mainMenuStep(), 0);
    EXPECT_EQ(portChoice, -1);
    EXPECT_EQ(checks, 0);
    EXPECT_TRUE(debugLogIsOpen());
    EXPECT_EQ(log(), "");
}

TEST_F(MainScreenTest, HelpThenMenuAgainWithExtendedKeyPassedOn) {
    keys("\rx");
    // 999 means that help was shown and the menu is to be run again.
    EXPECT_EQ(mainMenuStep(), 999);
    EXPECT_EQ(checks, 0);
    // The help screen takes the 0 of an extended key; the menu reads its
    // second code as a key of its own, here the hot letter of COM1.
    keys("\r" + extended('1') + "\r");
    // This step uses up Enter and the 0 of the extended key. The next one finds the 1 and the last
    // Enter still waiting.
    EXPECT_EQ(mainMenuStep(), 999);
    EXPECT_EQ(mainMenuStep(), 1);
    EXPECT_EQ(checkedChoice, 1);
    // After help the menu starts on its first row again.
    bool sawHelp = false;
    // Looks for the first shot that follows a help screen; row 9 is the menu's first row.
    for (const Shot& s : shots) {
        if (s.textAt(2, 9, 14) == "       Torvane")
            sawHelp = true;
        else if (sawHelp) {
            EXPECT_EQ(s.attributeAt(30, 9), 0x70);
            break;
        }
    }
    EXPECT_TRUE(sawHelp);
}

namespace {
// Runs while the child process exits and reports to stderr, which the death test compares. A width
// of 0 shows that the title window is closed.
void reportOnExit() {
    bool clear = true;
    for (int y = 1; y <= screenRows; y++)
        clear = clear && consoleRowText(y) == std::string(80, ' ');
    std::fprintf(stderr, "mode %d, %s, window %d\n", consoleGetMode(), clear ? "clear" : "not clear",
                 windowTable[0].width);
}
}   // namespace

// The main screen ends the process, so it runs in a child. The report is registered before it
// starts because exit handlers run in reverse order, which lets handlers added later finish first.
TEST_F(MainScreenTest, EscInMainScreenLeavesWithModeBackAndScreenClear) {
    EXPECT_EXIT(
        {
            savedMode = modeUserTerminal;
            consolePushKeys("\x1b");
            std::atexit(reportOnExit);
            mainScreen();
        },
        testing::ExitedWithCode(0), "mode 255, clear, window 0");
    // The child's variables are lost to this process, but its log file is not, so the end text can
    // be checked here.
    EXPECT_EQ(log(), "\r\n\r\n*** End of run ***\r\n");
}

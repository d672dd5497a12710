// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// Identification in flash mode against the simulated boot loader.
#include "fixture.h"

namespace {

// Runs identifyFlashMode against scripted boot loader answers and judges it by its result,
// modemInfo, the count of question marks and the debug log. One attempt is a "?" and the lines
// that answer it, and it succeeds when a known identification line is followed by the ready line.
// Unfit answers use up twelve attempts. Each run needs start() first, which builds the modem from
// its profile and opens the port at 9600 with a fresh log.
class FlashModeTest : public ModemLineTest {};

// Model by model against the modems' own table, as in command mode: each
// boot loader's line is the modem's own.
TEST_F(FlashModeTest, EveryCatalogueModelStuckInFlashMode) {
    ASSERT_EQ(simModels.size(), modelCatalogueRows.size());
    for (const SimModel& own : simModels) {
        SCOPED_TRACE(own.flashModeId);
        ASSERT_NE(catalogueRow(own.code), nullptr);
        ModemProfile p = modemProfileFor(own.code);
        p.startInFlashMode = true;
        start(p);
        // The port check's road: no answer in command mode, then the
        // boot loader at 9600.
        ASSERT_EQ(identifyModem(), 0);
        setBaudRate(9600);
        setXonXoff(1);
        ASSERT_EQ(identifyFlashMode(), 1);
        EXPECT_EQ(modemInfo.modelCode, own.code);
        EXPECT_STREQ(modemInfo.modelName, own.name);
        EXPECT_STREQ(modemInfo.currentVersion, own.flashModeId);
        EXPECT_EQ(modem->questionMarks(), 1u);
    }
}

TEST_F(FlashModeTest, IdentificationAndReadyLineInOneAttempt) {
    const char* ready = "Ready for Flash download\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> answers;   // to each "?" in turn
        int result;
        ModelCode code;
        const char* modelName;
    } cases[] = {
        {"plain", {std::string("HalvoFax R34c\r\n") + ready}, 1, 0x0301, "HalvoFax T28c"},
        {"label text is row 9", {std::string("T28 External\r\n") + ready}, 1, 0x0100, "HalvoFax T28"},
        {"ready in capitals", {"HalvoFax V.32bis\r\nREADY FOR FLASH DOWNLOAD\r\n"}, 1, 0x0200, "HalvoFax V.32bis"},
        {"ready in mixed case, empty lines",
         {"\r\nHalvoFax T14c\r\n\r\nready FOR flash Download\r\n"},
         1,
         0x0201,
         "HalvoFax T14c"},
        {"later id replaces",
         {std::string("HalvoFax R34\r\nHalvoFax R34c German\r\n") + ready},
         1,
         0x2301,
         "HalvoFax T28c German"},
        {"trailing blank", {std::string("HalvoFax R34c \r\n") + ready}, 0, 0, ""},
        {"other case", {std::string("halvofax r34c\r\n") + ready}, 0, 0, ""},
        {"only a prefix", {std::string("HalvoFax R34c PnP2\r\n") + ready}, 0, 0, ""},
        {"ready first", {std::string(ready) + "HalvoFax R34c\r\n"}, 0, 0, ""},
        {"split over attempts", {"HalvoFax R34c\r\n", ready}, 0, 0, ""},
        {"repeated in the later attempt",
         {"HalvoFax R34c\r\n", std::string("HalvoFax R34c\r\n") + ready},
         1,
         0x0301,
         "HalvoFax T28c"},
        {"ready line that goes on", {"HalvoFax R34c\r\nReady for Flash download!\r\n"}, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModemProfile p = modemProfileFor(0x0301);
        p.startInFlashMode = true;
        // The last answer of a list serves all further question marks. In "split over attempts"
        // the second "?" and those after it get only the ready line, so an identification kept
        // from the first attempt would show as a false success.
        p.questionAnswers = c.answers;
        start(p);
        // start() leaves modemInfo alone; without this a name from the case before could pass for
        // this one's.
        std::memset(&modemInfo, 0, sizeof modemInfo);
        EXPECT_EQ(identifyFlashMode(), c.result);
        if (c.result) {
            EXPECT_EQ(modemInfo.modelCode, c.code);
            EXPECT_STREQ(modemInfo.modelName, c.modelName);
        } else {
            EXPECT_EQ(modem->questionMarks(), 12u);
        }
    }
}

TEST_F(FlashModeTest, TwelveAttemptsLoggedWithoutTheQuestionMark) {
    ModemProfile p = modemProfileFor(0x0301);
    p.startInFlashMode = true;
    p.questionAnswers = {"\r\nAcme 2400\r\nReady for Flash download\r\n"};
    start(p);
    EXPECT_EQ(identifyFlashMode(), 0);
    EXPECT_EQ(modem->questionMarks(), 12u);
    std::vector<std::string> expected;
    // The leading CR LF of the answer gives the bare "R>", so each attempt logs three lines, 36 in
    // all. The model is unknown, so the ready line alone does not end the search.
    for (int i = 0; i < 12; ++i)
        expected.insert(expected.end(), {"R>", "R>Acme 2400", "R>Ready for Flash download"});
    EXPECT_EQ(logLines(), expected);
}

TEST_F(FlashModeTest, SilentOrAtAnotherRate) {
    ModemProfile p = modemProfileFor(0x0301);
    p.silent = true;
    start(p);
    EXPECT_EQ(identifyFlashMode(), 0);
    EXPECT_TRUE(logLines().empty());

    // A boot loader left at the download speed hears only garbage at 9600.
    p = modemProfileFor(0x0301);
    p.handshake = false;
    start(p);
    setBaudRate(57600);
    modemCommand("AT*F", nullptr, nullptr);
    // The result of AT*F is not looked at, so this makes sure that the 0 below comes from a boot
    // loader at 57600 and not from a modem still in command mode.
    ASSERT_TRUE(modem->inFlashMode());
    setBaudRate(9600);
    EXPECT_EQ(identifyFlashMode(), 0);
}

}   // namespace

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// Identification in command mode against the simulated modem.
#include "fixture.h"

namespace {

// Runs the command mode queries against a simulated modem whose profile sets each answer, and
// checks what they leave in modemInfo. ATI3 gives the version and a first model code, ATI10 the
// features and the full name, ATI7 the VFC mark and ATI6 the country code. The queries share
// modemInfo, and ATI10 can replace the code that ATI3 left, so their order matters. Tests of a
// single query preset the fields first, to tell a value written from one left alone.
class IdentifyTest : public ModemLineTest {
protected:
    // The port check's order of calls in command mode.
    int identifyAll() {
        int r = identifyModem();
        // On failure the other queries are skipped and modemInfo keeps what it held.
        // readCountryCode only returns its value, so the caller has to store it, while the two
        // calls before it write modemInfo themselves.
        if (r) {
            readModelAndFeatures();
            checkVfcReport();
            modemInfo.countryCode = readCountryCode();
        }
        return r;
    }
    // Marker values for calls that must leave the fields alone. The texts hold 80 bytes and strcpy
    // does not check, so a name may have at most 79 characters.
    void presetInfo(const char* name, ModelCode code) {
        std::strcpy(modemInfo.modelName, name);
        std::strcpy(modemInfo.currentVersion, "V0.01");
        modemInfo.modelCode = code;
    }
};

// Model by model, the program's catalogue against the modems' own table:
// both hold the same codes, each modem is named by its own texts, and a row
// of either that differs fails.
TEST_F(IdentifyTest, EveryCatalogueModelInCommandMode) {
    ASSERT_EQ(simModels.size(), modelCatalogueRows.size());
    for (const SimModel& own : simModels) {
        SCOPED_TRACE(own.name);
        ASSERT_NE(catalogueRow(own.code), nullptr);
        ModemProfile p = modemProfileFor(own.code);
        start(p);
        std::memset(&modemInfo, 0, sizeof modemInfo);
        ASSERT_EQ(identifyAll(), 1);
        EXPECT_EQ(modemInfo.modelCode, own.code);
        EXPECT_STREQ(modemInfo.modelName, own.name);
        EXPECT_EQ(modemInfo.currentVersion, p.version);
        EXPECT_EQ(modemInfo.countryCode, p.countryCode);
        EXPECT_TRUE(modemInfo.flashCapable);
        EXPECT_EQ(modemInfo.feature153, (own.code & 0x0F00) == 0x0300);
        EXPECT_EQ(modemInfo.vfcReported, (own.code & 0x0F00) != 0x0200);
    }
}

TEST_F(IdentifyTest, Ati3Tokens) {
    // The version is the text before the first blank, or the whole line if it has none. KS52F with
    // VFC and A12 gives 0x0102, without the A12 token 0x0100, and without VFC 0xFFFF. The order of
    // the tokens is free and doubled separators do no harm, but a comma is no separator and case
    // counts. A123x still passes as the A token; A1X and a12 do not.
    struct Case {
        const char* line;
        ModelCode code;
        const char* name;
        const char* version;
    } cases[] = {
        {"V1.20 KS52F-VFC-A12", 0x0102, "HalvoFax T28n", "V1.20"},
        {"V1.20 KS52F-A12", 0xFFFF, "HalvoFax T28", "V1.20"},
        {"V1.20 KP52RF-VFC-A12", 0x0101, "HalvoFax T28c", "V1.20"},
        {"V1.20 A12 VFC KS52F", 0x0102, "HalvoFax T28n", "V1.20"},
        {"V1.20 KS52F--VFC  A123x", 0x0102, "HalvoFax T28n", "V1.20"},
        {"V1.20 KP52RF-KS52F-VFC", 0x0100, "HalvoFax T28", "V1.20"},
        {"V1.20 KS52F,-VFC", 0, "", "V1.20"},
        {"V1.20 KS52F-vfc", 0xFFFF, "HalvoFax T28", "V1.20"},
        {"V1.20 a12-A1X-KS52F-VFC", 0x0100, "HalvoFax T28", "V1.20"},
        {"V1.20-KS52F-VFC", 0x0100, "HalvoFax T28", "V1.20-KS52F-VFC"},
        {" V1.20 KS52F-VFC", 0x0100, "HalvoFax T28", ""},
        {"", 0xFFFF, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ModemProfile p = modemProfileFor(0x0100);
        p.version = c.line;
        // With its own tokens gone, the modem sends the table's text as the whole ATI3 line.
        p.ati3Tokens.clear();
        start(p);
        std::memset(&modemInfo, 0, sizeof modemInfo);
        ASSERT_EQ(identifyModem(), 1);
        EXPECT_EQ(modemInfo.modelCode, c.code);
        EXPECT_STREQ(modemInfo.modelName, c.name);
        EXPECT_STREQ(modemInfo.currentVersion, c.version);
    }
}

TEST_F(IdentifyTest, TenTriesOfAtAndFAtMost) {
    ModemProfile p = modemProfileFor(0x0100);
    p.deafCommands = 3;
    start(p);
    EXPECT_EQ(identifyModem(), 1);
    // Three commands go unheard, the fourth AT&F is answered, and only then is ATI3 sent, once.
    EXPECT_EQ(modem->commandsHeard(), (std::vector<std::string>{"AT&F", "AT&F", "AT&F", "AT&F", "ATI3"}));

    // start() builds a new modem, so the list of commands heard begins again. Now all ten tries
    // fail, ATI3 is not sent, and the preset values must survive.
    p.deafCommands = 10;
    start(p);
    presetInfo("Before", 0x1234);
    EXPECT_EQ(identifyModem(), 0);
    EXPECT_EQ(modem->commandsHeard(), std::vector<std::string>(10, "AT&F"));
    EXPECT_STREQ(modemInfo.modelName, "Before");
    EXPECT_STREQ(modemInfo.currentVersion, "V0.01");
    EXPECT_EQ(modemInfo.modelCode, 0x1234);
}

TEST_F(IdentifyTest, Ati3FailureChangesNothing) {
    // The first answer carries a usable line but ends in ERROR, the second is silence. V9.99 must
    // not reach modemInfo in either case, so nothing may be stored before the final OK is seen.
    for (const char* answer : {"\r\nV9.99 KS52F-VFC\r\n\r\nERROR\r\n", ""}) {
        ModemProfile p = modemProfileFor(0x0100);
        p.answers["ATI3"] = answer;
        start(p);
        presetInfo("Before", 0x1234);
        EXPECT_EQ(identifyModem(), 0);
        EXPECT_STREQ(modemInfo.currentVersion, "V0.01");
        EXPECT_EQ(modemInfo.modelCode, 0x1234);
    }
}

TEST_F(IdentifyTest, Ati10FeaturesAndName) {
    // Only commas part the feature numbers, so " 153" with its blank is not 153. 147 or 149 sets
    // the first flag, 190 or 191 flash. Feature 153 also picks between models of one name:
    // "HalvoFax T28" becomes 0x0300 with it and 0x0100 without. A known name that does not fit the
    // feature gives 0xFFFF. An unknown name that begins with "HalvoFax " is copied but leaves the
    // code, and other names change nothing. The long name is cut to 9 + 70 = 79 characters.
    struct Case {
        const char* features;
        std::string name;
        bool f147, f153, flash;
        ModelCode code;   // identifyModem left 0x0100 and "Before"
        std::string modelName;
    } cases[] = {
        {"147,153,190", "HalvoFax T28", true, true, true, 0x0300, "HalvoFax T28"},
        {"147, 153, 190", "HalvoFax T28", true, false, false, 0x0100, "HalvoFax T28"},
        {"1,149,191", "HalvoFax T28c PnP", true, false, true, 0xFFFF, "HalvoFax T28c PnP"},
        {"153", "HalvoFax T28c PnP", false, true, false, 0x0303, "HalvoFax T28c PnP"},
        {"147", "HalvoFax T28 German", true, false, false, 0xFFFF, "HalvoFax T28 German"},
        {",,147,,190", "HalvoFax V.32bis", true, false, true, 0x0200, "HalvoFax V.32bis"},
        {"190", "HalvoFax Z99", false, false, true, 0x0100, "HalvoFax Z99"},
        {"190", "halvoFax T28", false, false, true, 0x0100, "Before"},
        {"190", "", false, false, true, 0x0100, "Before"},
        {"190", "HalvoFax T28 ", false, false, true, 0x0100, "HalvoFax T28 "},
        {"190", "HalvoFax " + std::string(100, 'X'), false, false, true, 0x0100, "HalvoFax " + std::string(70, 'X')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.features + std::string(" / ") + c.name);
        ModemProfile p = modemProfileFor(0x0100);
        p.featureList = c.features;
        p.modelName = c.name;
        start(p);
        presetInfo("Before", 0x0100);
        // All three start as true, so an expected false shows that the call clears old flags and
        // does not merely add new ones.
        modemInfo.feature147or149 = modemInfo.feature153 = modemInfo.flashCapable = true;
        readModelAndFeatures();
        EXPECT_EQ(modemInfo.feature147or149, c.f147);
        EXPECT_EQ(modemInfo.feature153, c.f153);
        EXPECT_EQ(modemInfo.flashCapable, c.flash);
        EXPECT_EQ(modemInfo.modelCode, c.code);
        EXPECT_EQ(modemInfo.modelName, c.modelName);
    }
}

TEST_F(IdentifyTest, Ati10ErrorStillTakesTheCapturedName) {
    ModemProfile p = modemProfileFor(0x0100);
    p.answers["ATI10"] = "\r\n147,153,190\r\nHalvoFax T28c\r\n\r\nERROR\r\n";
    start(p);
    presetInfo("Before", 0);
    readModelAndFeatures();
    // After ERROR the feature list is not used, though it names 153 and 190. The name alone then
    // decides: T28c stands for both 0x0101 and 0x0301 in the catalogue, and without feature 153 it
    // is 0x0101.
    EXPECT_FALSE(modemInfo.feature153);
    EXPECT_FALSE(modemInfo.flashCapable);
    EXPECT_STREQ(modemInfo.modelName, "HalvoFax T28c");
    EXPECT_EQ(modemInfo.modelCode, 0x0101);
}

TEST_F(IdentifyTest, Ati7EndsInVfc) {
    // The line must end in exactly "VFC": a blank after it or lower case fails, and "FC" is
    // shorter than the text looked for. A right line followed by ERROR does not count either.
    struct Case {
        std::string answer;
        bool vfc;
    } cases[] = {
        {"\r\nVFC\r\n\r\nOK\r\n", true},     {"\r\nModulations V.34 VFC\r\n\r\nOK\r\n", true},
        {"\r\nVFC \r\n\r\nOK\r\n", false},   {"\r\nFC\r\n\r\nOK\r\n", false},
        {"\r\nvfc\r\n\r\nOK\r\n", false},    {"\r\n\r\nOK\r\n", false},
        {"\r\nVFC\r\n\r\nERROR\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        ModemProfile p = modemProfileFor(0x0100);
        p.answers["ATI7"] = c.answer;
        start(p);
        // Preset to true, so that the false cases need a real write.
        modemInfo.vfcReported = true;
        checkVfcReport();
        EXPECT_EQ(modemInfo.vfcReported, c.vfc);
    }
}

TEST_F(IdentifyTest, Ati6CountryCode) {
    // The number is read as text with leading blanks, a tab or a sign allowed, and ends at the
    // first other character, so "+7x" is 7. The result has 16 bits: 70000 wraps to 70000 - 65536 =
    // 4464. A 0 can mean no number, an empty answer or ERROR, not only a code of 0.
    struct Case {
        std::string answer;
        int16_t code;
    } cases[] = {
        {"\r\n 49\r\n\r\nOK\r\n", 49},  {"\r\n-1\r\n\r\nOK\r\n", -1},      {"\r\nabc\r\n\r\nOK\r\n", 0},
        {"\r\n\t+7x\r\n\r\nOK\r\n", 7}, {"\r\n70000\r\n\r\nOK\r\n", 4464}, {"\r\n-32768\r\n\r\nOK\r\n", -32768},
        {"\r\n\r\nOK\r\n", 0},          {"\r\n49\r\n\r\nERROR\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        ModemProfile p = modemProfileFor(0x1300);
        p.answers["ATI6"] = c.answer;
        start(p);
        EXPECT_EQ(readCountryCode(), c.code);
    }
}

TEST_F(IdentifyTest, FaultProfiles) {
    std::string error;
    // No flash support: identified, but not flash capable.
    ModemProfile p = modemProfileFor(0x1301);
    // Stops here if the fault name is not accepted, since the checks below would then run against
    // a plain modem.
    ASSERT_TRUE(applyModemFault(p, "no-flash", error));
    start(p);
    ASSERT_EQ(identifyAll(), 1);
    EXPECT_EQ(modemInfo.modelCode, 0x1301);
    EXPECT_FALSE(modemInfo.flashCapable);

    // NUL and 0xFF after every line: the NUL ends the line, the 0xFF makes
    // a line of its own, which takes the place of the ATI10 name.
    p = modemProfileFor(0x0101);
    ASSERT_TRUE(applyModemFault(p, "noise", error));
    start(p);
    std::memset(&modemInfo, 0, sizeof modemInfo);
    ASSERT_EQ(identifyAll(), 1);
    EXPECT_EQ(modemInfo.modelCode, 0x0101);
    // This name comes from the ATI3 tokens: the 0xFF line read in place of the ATI10 name does not
    // begin with "HalvoFax ", so it is not copied.
    EXPECT_STREQ(modemInfo.modelName, "HalvoFax T28c");
    EXPECT_STREQ(modemInfo.currentVersion, "V1.20");
    EXPECT_TRUE(modemInfo.flashCapable);
    EXPECT_TRUE(modemInfo.vfcReported);

    // Lines too long for the 80-byte texts are cut to 79 characters.
    p = modemProfileFor(0x0300);
    ASSERT_TRUE(applyModemFault(p, "long-version", error));
    ASSERT_TRUE(applyModemFault(p, "long-name", error));
    p.ati3Tokens.clear();
    start(p);
    ASSERT_EQ(identifyAll(), 1);
    EXPECT_EQ(std::strlen(modemInfo.currentVersion), 79u);
    EXPECT_EQ(std::strlen(modemInfo.modelName), 79u);
    // modemInfo was not cleared after the noise case, which left 0x0101, so 0xFFFF has to be
    // written by this run.
    EXPECT_EQ(modemInfo.modelCode, 0xFFFF);

    // Echo variants do not matter.
    for (const char* echo : {"echo=off", "echo=drop1", "echo=drop2"}) {
        // A fresh profile for each pass, because applyModemFault changes the one it is given and
        // the echo settings would otherwise carry over.
        p = modemProfileFor(0x2201);
        ASSERT_TRUE(applyModemFault(p, echo, error));
        start(p);
        ASSERT_EQ(identifyAll(), 1) << echo;
        EXPECT_EQ(modemInfo.modelCode, 0x2201);
    }
}

}   // namespace

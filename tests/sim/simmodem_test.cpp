// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// The simulated modem on its own, driven through its line interface by a
// tiny fake UART end that keeps time itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "sim/firmware.h"
#include "sim/simmodem.h"

namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::Not;

struct FakeEnd : LineEnd {
    std::string heard;             // bytes the modem sent, at our rate
    std::vector<uint32_t> rates;   // the rate of each
    bool cts = false, dsr = false;
    unsigned ctsDrops = 0;
    uint32_t baud = 9600;
    uint8_t lastFlow = 0;   // XON and XOFF are kept apart, as the UART's owner does
    std::function<void()> onXoff;
    void lineByte(uint8_t value, uint32_t b) override {
        uint8_t c = lineGarble(value, b, baud);
        if (c == 0x13 && onXoff)
            onXoff();
        if (c == 0x11 || c == 0x13)
            lastFlow = c;
        else
            heard += char(c);
        rates.push_back(b);
    }
    void lineStatus(bool c, bool d, bool) override {
        if (cts && !c)
            ++ctsDrops;
        cts = c;
        dsr = d;
    }
};

struct Bench {
    SimModem modem;
    FakeEnd end;
    uint64_t now = 0;
    // The program's end has DTR and RTS on, as an open port has them.
    explicit Bench(ModemProfile p) : modem(std::move(p)) {
        modem.attach(&end);
        modem.lineControl(true, true);
    }

    bool obeyCts = false;   // a modem with no CTS at all would hold the sender for ever

    // Sends at the line's rate, one character time each, honouring XOFF
    // (and CTS when asked) from the modem unless told to ignore them; a
    // sender with a lead sends that many bytes more after each hold begins.
    void type(const std::string& text, bool obeyXoff = true, unsigned lead = 0) {
        uint64_t ct = characterMicros(end.baud);
        unsigned sentInHold = 0;   // bytes sent since the current hold began
        for (char c : text) {
            while (obeyXoff && held() && sentInHold >= lead) {
                now += ct;
                modem.runUntil(now);
            }
            sentInHold = held() ? sentInHold + 1 : 0;
            modem.runUntil(now);
            modem.lineByte(uint8_t(c), end.baud);
            now += ct;
        }
        modem.runUntil(now);
    }
    bool held() const { return end.lastFlow == 0x13 || (obeyCts && !end.cts); }
    void wait(uint64_t micros) {
        now += micros;
        modem.runUntil(now);
    }
    // What the modem says to one command line.
    std::string command(const std::string& text, uint64_t settle = 200000) {
        end.heard.clear();
        type(text);
        wait(settle);
        return end.heard;
    }
};

TEST(SimModem, AnswersByProfileWithEchoVariants) {
    struct Case {
        EchoMode echo;
        const char* expected;
    } cases[] = {
        {EchoMode::full, "ATI3\r\r\nV1.20 KS52F-VFC\r\n\r\nOK\r\n"},
        {EchoMode::dropFirst, "TI3\r\r\nV1.20 KS52F-VFC\r\n\r\nOK\r\n"},
        {EchoMode::dropTwo, "I3\r\r\nV1.20 KS52F-VFC\r\n\r\nOK\r\n"},
        {EchoMode::off, "\r\nV1.20 KS52F-VFC\r\n\r\nOK\r\n"},
    };
    for (const Case& c : cases) {
        ModemProfile p = modemProfileFor(0x0100);
        p.echo = c.echo;
        Bench b(p);
        EXPECT_EQ(b.command("ATI3\r\n"), c.expected);
    }
}

TEST(SimModem, IdentificationAnswersAndErrors) {
    Bench b(modemProfileFor(0x2301));
    EXPECT_TRUE(b.end.cts);
    EXPECT_EQ(b.command("ATI10\r\n"), "ATI10\r\r\n1,147,153,190\r\nHalvoFax T28c German\r\n\r\nOK\r\n");
    EXPECT_EQ(b.command("ATI6\r\n"), "ATI6\r\r\n49\r\n\r\nOK\r\n");
    EXPECT_EQ(b.command("AT&F\r\n\r\n"), "AT&F\r\r\nOK\r\n");
    EXPECT_EQ(b.command("ATX9\r\n"), "ATX9\r\r\nERROR\r\n");
    EXPECT_EQ(b.command("ATI0\r\n"), "ATI0\r\r\nERROR\r\n");
    EXPECT_EQ(b.command("AT&F2&W0&W1\r\n"), "AT&F2&W0&W1\r\r\nOK\r\n");
    EXPECT_TRUE(b.modem.profilesStored());
    std::vector<std::string> heard = {"ATI10", "ATI6", "AT&F", "ATX9", "ATI0", "AT&F2&W0&W1"};
    EXPECT_EQ(b.modem.commandsHeard(), heard);
}

// What fax gettys send first is answered as a fax-modem answers it; what
// no such modem takes is still refused.
TEST(SimModem, TakesAFaxGettysSetUp) {
    Bench b(modemProfileFor(0x0300));
    struct Case {
        const char* command;
        const char* answer;   // after the echo and CR
    } cases[] = {
        {"ATQ0V1H0", "\r\nOK\r\n"},
        {"ATS0=0Q0&D3&C1", "\r\nOK\r\n"},
        {"ATS0?", "\r\n000\r\n\r\nOK\r\n"},
        {"ATS7=60S7?", "\r\n060\r\n\r\nOK\r\n"},
        {"AT+FCLASS=?", "\r\n0,1,2\r\n\r\nOK\r\n"},
        {"AT+FCLASS=2", "\r\nOK\r\n"},
        {"AT+FCLASS?", "\r\n2\r\n\r\nOK\r\n"},
        {"AT+FCLASS=0", "\r\nOK\r\n"},
        {"AT+FAA=1;+FCR=1", "\r\nOK\r\n"},
        {"AT+FLID=\"49 30 1234\"", "\r\nOK\r\n"},
        {"ATH0", "\r\nOK\r\n"},
        {"ATM0L1&K3", "\r\nOK\r\n"},
        {"ATE1", "\r\nOK\r\n"},
        {"AT+FCLASS=2.0", "\r\nERROR\r\n"},
        {"AT+FCLASS=8", "\r\nERROR\r\n"},
        {"AT+GMI", "\r\nERROR\r\n"},
        {"ATS0=300", "\r\nERROR\r\n"},
        {"ATQ2", "\r\nERROR\r\n"},
        {"AT&D4", "\r\nERROR\r\n"},
        {"AT&X", "\r\nERROR\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(b.command(std::string(c.command) + "\r"), std::string(c.command) + "\r" + c.answer) << c.command;
    // A reset on its own answers once the modem is back; AT*NCnZ does not.
    EXPECT_EQ(b.command("ATZ\r", 2000000), "ATZ\r\r\nOK\r\n");
    EXPECT_EQ(b.command("AT*NC49Z\r", 2000000), "AT*NC49Z\r");
    EXPECT_EQ(b.modem.countryCode(), 49);
}

// A real modem passes over what comes outside a command line; strict, it
// still answers as one but keeps each such byte for the test to fail on.
TEST(SimModem, StrictKeepsEveryByteOutsideTheCommandLines) {
    for (bool strict : {false, true}) {
        Bench b(modemProfileFor(0x2301));
        b.modem.setStrict(strict);
        EXPECT_EQ(b.command("AT&F\r\n"), "AT&F\r\r\nOK\r\n");
        EXPECT_EQ(b.command("\xF0"
                            "AT&F\r"),
                  "AT&F\r\r\nOK\r\n");
        EXPECT_EQ(b.command("Ax\rATI6\r\n"), "AATI6\r\r\n49\r\n\r\nOK\r\n");
        EXPECT_EQ(b.modem.strayBytes(), strict ? "\xF0"
                                                 "Ax"
                                               : "");
    }
}

TEST(SimModem, TakesItsRateFromEachCommand) {
    Bench b(modemProfileFor(0x0300));
    b.end.baud = 57600;
    EXPECT_EQ(b.command("AT\r\n"), "AT\r\r\nOK\r\n");
    EXPECT_EQ(b.modem.rate(), 57600u);
    EXPECT_EQ(b.end.rates.back(), 57600u);
    b.end.baud = 38400;
    EXPECT_EQ(b.command("AT\r\n"), "AT\r\r\nOK\r\n");
    EXPECT_EQ(b.modem.rate(), 38400u);
    // A command whose rest comes at another rate than its "A" is garbage.
    b.end.heard.clear();
    b.modem.runUntil(b.now);
    b.modem.lineByte('A', 9600);
    b.type("TI3\r");
    b.wait(200000);
    EXPECT_THAT(b.end.heard, Not(HasSubstr("OK")));
}

TEST(SimModem, ChallengeFollowsTheSeedAndGuardsTheFlashCommand) {
    Bench b(modemProfileFor(0x1301));
    b.command("AT_D5A3C\r\n\r\n");
    EXPECT_EQ(b.modem.seed(), 0x5A3C);
    uint16_t c1 = b.modem.challenge();
    EXPECT_GE(c1, 16);
    EXPECT_LT(c1, modemChallengeLimit);
    char expect[16];
    std::snprintf(expect, sizeof expect, "\r\n%04X\r\n", c1);
    EXPECT_THAT(b.command("ATI98\r\n"), HasSubstr(expect));
    b.command("AT_D0010\r\n");
    EXPECT_NE(b.modem.challenge(), c1);
    EXPECT_EQ(b.command("AT_D12\r\n"), "AT_D12\r\r\nERROR\r\n");

    // Wrong answer, bare command: refused; the right one is taken.
    uint16_t c = b.modem.challenge();
    char right[32], wrong[32];
    std::snprintf(right, sizeof right, "AT*F:%04X%04X\r\n", unsigned(modemHandshakeDividend / c),
                  unsigned(modemHandshakeDividend % c));
    std::snprintf(wrong, sizeof wrong, "AT*F:%04X%04X\r\n", unsigned(modemHandshakeDividend / c),
                  unsigned(modemHandshakeDividend % c + 1));
    EXPECT_THAT(b.command(wrong), HasSubstr("\r\nERROR\r\n"));
    EXPECT_THAT(b.command("AT*F\r\n"), HasSubstr("\r\nERROR\r\n"));
    EXPECT_FALSE(b.modem.inFlashMode());
    EXPECT_THAT(b.command(right), HasSubstr("\r\nOK\r\n"));
    EXPECT_TRUE(b.modem.inFlashMode());
    EXPECT_EQ(b.modem.rate(), 9600u);
}

TEST(SimModem, ChallengeFaults) {
    ModemProfile p = modemProfileFor(0x0100);
    p.challengeFault = ChallengeFault::fixedSeedOutOfRange;
    Bench b(p);
    b.command("AT_D5A3C\r\n");
    EXPECT_EQ(b.modem.challenge(), modemChallengeLimit);
    b.command("AT_D1234\r\n");
    EXPECT_LT(b.modem.challenge(), modemChallengeLimit);

    ModemProfile old = modemProfileFor(0x0100);
    old.handshake = false;
    Bench o(old);
    EXPECT_EQ(o.command("ATI98\r\n"), "ATI98\r\r\nERROR\r\n");
    EXPECT_THAT(o.command("AT*F\r\n"), HasSubstr("OK"));
    EXPECT_TRUE(o.modem.inFlashMode());
}

TEST(SimModem, CountryCommandRestartsSilently) {
    Bench b(modemProfileFor(0x1300));
    EXPECT_EQ(b.command("AT*NC49Z\r\n", 500000), "AT*NC49Z\r");
    EXPECT_EQ(b.modem.countryCode(), 49);
    EXPECT_EQ(b.command("AT\r\n", 500000), "");   // still restarting
    b.wait(1500000);
    EXPECT_EQ(b.command("AT *NC22 Z\r\n", 500000), "AT *NC22 Z\r");
    EXPECT_EQ(b.modem.countryCode(), 22);
    b.wait(1500000);
    b.end.baud = 38400;
    EXPECT_EQ(b.command("AT&F2&W0&W1\r\n"), "AT&F2&W0&W1\r\r\nOK\r\n");
}

TEST(SimModem, BootLoaderAnswersTheQuestionMarkAt9600Only) {
    ModemProfile p = modemProfileFor(0x0101);
    p.startInFlashMode = true;
    Bench b(p);
    EXPECT_EQ(b.command("AT&F\r\n"), "");
    EXPECT_EQ(b.command("?"), "T28 PC Internal\r\nReady for Flash download\r\n");
    b.end.baud = 57600;
    EXPECT_EQ(b.command("?"), "");
    EXPECT_EQ(b.modem.questionMarks(), 1u);
}

TEST(SimModem, FaultsOfTheLine) {
    ModemProfile p = modemProfileFor(0x0100);
    p.noCts = true;
    Bench noCts(p);
    EXPECT_FALSE(noCts.end.cts);
    EXPECT_TRUE(noCts.end.dsr);

    p = modemProfileFor(0x0100);
    p.silent = true;
    Bench silent(p);
    EXPECT_EQ(silent.command("AT&F\r\n"), "");
    EXPECT_EQ(silent.modem.commandsHeard().size(), 1u);

    p = modemProfileFor(0x0100);
    p.deafCommands = 2;
    Bench deaf(p);
    EXPECT_EQ(deaf.command("AT&F\r\n"), "");
    EXPECT_EQ(deaf.command("AT&F\r\n"), "");
    EXPECT_EQ(deaf.command("AT&F\r\n"), "AT&F\r\r\nOK\r\n");

    p = modemProfileFor(0x0100);
    p.lineNoise = std::string("\0\xFF", 2);
    Bench noisy(p);
    EXPECT_EQ(noisy.command("ATI6\r\n"), std::string("ATI6\r\r\n0\0\xFF\r\n\r\nOK\r\n", 18));

    Bench power(modemProfileFor(0x0100));
    power.modem.powerOff();
    EXPECT_FALSE(power.end.cts);
    EXPECT_EQ(power.command("AT\r\n"), "");
    power.modem.powerOn();
    EXPECT_EQ(power.command("AT\r\n"), "AT\r\r\nOK\r\n");
}

// Flash mode via the handshake at `baud`.
void enterFlash(Bench& b, uint32_t baud) {
    b.end.baud = baud;
    b.command("AT_D5A3C\r\n\r\n");
    uint16_t c = b.modem.challenge();
    char cmd[32];
    std::snprintf(cmd, sizeof cmd, "AT*F:%04X%04X\r\n", unsigned(modemHandshakeDividend / c),
                  unsigned(modemHandshakeDividend % c));
    b.command(cmd);
    ASSERT_TRUE(b.modem.inFlashMode());
}

// The answer to the challenge of the current seed, as the program sends it.
std::string flashCommandFor(uint16_t challenge) {
    char cmd[32];
    std::snprintf(cmd, sizeof cmd, "AT*F:%04X%04X", unsigned(modemHandshakeDividend / challenge),
                  unsigned(modemHandshakeDividend % challenge));
    return cmd;
}

bool takes(Bench& b, const std::string& line) {
    bool ok = b.command(line + "\r\n").find("\r\nOK\r\n") != std::string::npos;
    EXPECT_EQ(ok, b.modem.inFlashMode()) << line;
    return ok;
}

// A modem with the handshake never takes the bare flash command: not fresh,
// not after an unseeded ATI98, not after a seed. Older firmware takes only it.
TEST(SimModem, BareFlashCommandOnlyWithoutTheHandshake) {
    for (const char* before : {"", "ATI98", "AT_D5A3C"}) {
        SCOPED_TRACE(before);
        Bench b(modemProfileFor(0x1301));
        if (*before)
            b.command(std::string(before) + "\r\n");
        EXPECT_FALSE(takes(b, "AT*F"));
    }
    ModemProfile old = modemProfileFor(0x0100);
    std::string error;
    ASSERT_TRUE(applyModemFault(old, "no-handshake", error)) << error;
    Bench o(old);
    EXPECT_FALSE(takes(o, "AT*F:00100007"));
    EXPECT_TRUE(takes(o, "AT*F"));
}

// Before any AT_D, ATI98 answers the challenge of the power-on seed 0 (the
// program asks it so after the restart); the flash command still needs a
// seed of its own first.
TEST(SimModem, FlashCommandNeedsASeedSinceTheStart) {
    Bench b(modemProfileFor(0x1301));
    char unseeded[16];
    std::snprintf(unseeded, sizeof unseeded, "\r\n%04X\r\n", unsigned(b.modem.challenge()));
    EXPECT_THAT(b.command("ATI98\r\n"), HasSubstr(unseeded));
    EXPECT_FALSE(takes(b, flashCommandFor(b.modem.challenge())));
    b.command("AT_D5A3C\r\n");
    const std::string right = flashCommandFor(b.modem.challenge());
    // A restart forgets the seed.
    b.modem.powerCycle();
    EXPECT_FALSE(takes(b, right));
    b.command("AT_D5A3C\r\n");
    EXPECT_TRUE(takes(b, right));
}

// The flash command is taken only as the program writes it.
TEST(SimModem, FlashCommandOnlyAsWritten) {
    Bench probe(modemProfileFor(0x1301));
    probe.command("AT_D5A3C\r\n");
    const std::string right = flashCommandFor(probe.modem.challenge());
    std::string lower = right;
    for (char& c : lower)
        c = char(std::tolower(uint8_t(c)));
    const std::string digits = right.substr(5);
    const std::string lowerDigits = "AT*F:" + lower.substr(5);   // the answer to 5A3C has letters
    const std::string spellings[] = {
        lower,                                                     // at*f:...
        "AT*F: " + digits.substr(0, 4) + " " + digits.substr(4),   // blanks
        "AT *F:" + digits,                                         // a blank after AT
        lowerDigits,                                               // lower-case hex
        right + "0",                                               // a ninth digit
        right.substr(0, right.size() - 1),                         // seven digits
        "AT&F*F:" + digits,                                        // behind another command
    };
    for (const std::string& line : spellings) {
        SCOPED_TRACE(line);
        Bench b(modemProfileFor(0x1301));
        b.command("AT_D5A3C\r\n");
        EXPECT_FALSE(takes(b, line));
    }
    EXPECT_TRUE(takes(probe, right));
}

// With DTR off the modem hears nothing; RTS means nothing to it.
TEST(SimModem, AnswersOnlyWithDtrOn) {
    Bench b(modemProfileFor(0x1301));
    b.modem.lineControl(false, true);
    EXPECT_EQ(b.command("AT\r\n"), "");
    EXPECT_TRUE(b.modem.commandsHeard().empty());
    b.modem.lineControl(true, false);
    EXPECT_EQ(b.command("AT\r\n"), "AT\r\r\nOK\r\n");

    ModemProfile p = modemProfileFor(0x0301);
    p.startInFlashMode = true;
    Bench loader(p);
    loader.modem.lineControl(false, true);
    EXPECT_EQ(loader.command("?"), "");
    EXPECT_EQ(loader.modem.questionMarks(), 0u);
}

// A sender in another frame: 7 data bits bring the stop or parity bit in as
// bit 7, a parity bit where the stop bit belongs loses the character when it
// is 0; a second stop bit is only a longer pause, which a receiver takes.
TEST(SimModem, HearsOnly8N1) {
    struct Case {
        const char* name;
        LineFrame frame;
        bool answered;
    } cases[] = {
        {"7N1", {7, LineParity::none, 1}, false}, {"7E1", {7, LineParity::even, 1}, false},
        {"7O1", {7, LineParity::odd, 1}, false},  {"8E1", {8, LineParity::even, 1}, false},
        {"8O1", {8, LineParity::odd, 1}, false},  {"8N2", {8, LineParity::none, 2}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b(modemProfileFor(0x1301));
        b.modem.lineFrame(c.frame);
        const Matcher<std::string> answersOk = HasSubstr("OK");
        EXPECT_THAT(b.command("ATI3\r\n"), c.answered ? answersOk : Not(answersOk));
        b.modem.lineFrame(line8N1);
        EXPECT_THAT(b.command("ATI3\r\n"), HasSubstr("OK"));
    }
    // What the sampling makes of single characters.
    EXPECT_EQ(lineSample('T', 9600, {7, LineParity::none, 1}, 9600, line8N1).value, 'T' | 0x80);
    EXPECT_EQ(lineSample('T', 9600, {7, LineParity::even, 1}, 9600, line8N1).value, 'T' | 0x80);
    EXPECT_EQ(lineSample('A', 9600, {7, LineParity::even, 1}, 9600, line8N1).value, 'A');
    EXPECT_TRUE(lineSample('A', 9600, {8, LineParity::even, 1}, 9600, line8N1).framingError);
    EXPECT_FALSE(lineSample('T', 9600, {8, LineParity::even, 1}, 9600, line8N1).framingError);
    // An 8N1 character at a 7-bit receiver: bit 7 stands where it wants
    // its parity or stop bit.
    LineSample odd = lineSample('A', 9600, line8N1, 9600, {7, LineParity::odd, 1});
    EXPECT_EQ(odd.value, 'A');
    EXPECT_TRUE(odd.parityError);
    EXPECT_FALSE(odd.framingError);
    EXPECT_TRUE(lineSample('A', 9600, line8N1, 9600, {7, LineParity::none, 1}).framingError);
}

// The loader reads the model from the image's header and refuses another
// model's before it erases anything; it takes the other T28 family's and
// another region's or voice variant's, as the program's choices need.
TEST(SimModem, LoaderRefusesAnotherModelsImage) {
    struct Case {
        uint16_t image;
        bool taken;
    } cases[] = {
        {0x1301, true},  {0x0301, true},  {0x2301, true},  {0x9301, true},  {0x1101, true},  {0x0000, true},
        {0x1300, false}, {0x1302, false}, {0x1303, false}, {0x1201, false}, {0x5301, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        Bench b(modemProfileFor(0x1301));
        enterFlash(b, 57600);
        b.end.heard.clear();
        b.type(makeFirmwarePayload("V3.20", 8000, c.image));
        b.wait(3000000);
        EXPECT_EQ(b.modem.loadsCompleted(), c.taken ? 1u : 0u);
        if (!c.taken) {
            EXPECT_EQ(b.end.heard.rfind("Ready for Flash download\r\n", 0), 0u) << b.end.heard;
            EXPECT_TRUE(b.modem.inFlashMode());
            // Nothing was erased: switched off and on, the old firmware runs.
            b.modem.powerCycle();
            EXPECT_FALSE(b.modem.inFlashMode());
            EXPECT_EQ(b.modem.firmwareVersion(), "V3.10");
        } else {
            EXPECT_EQ(b.modem.firmwareVersion(), "V3.20");
        }
    }
}

TEST(SimModem, LoadsAnImageWithFlowControlAndRestartsWithItsVersion) {
    Bench b(modemProfileFor(0x1301));
    enterFlash(b, 115200);
    EXPECT_EQ(b.modem.rate(), 115200u);
    std::string payload = makeFirmwarePayload("V3.20", 20000, 0x1301);
    b.end.heard.clear();
    b.type(payload);
    EXPECT_GT(b.modem.xoffsSent(), 0u);
    EXPECT_EQ(b.modem.bytesLost(), 0u);
    EXPECT_THAT(b.end.heard, Not(HasSubstr("Wrong Hex")));
    EXPECT_EQ(std::string(b.modem.receivedPayload().begin(), b.modem.receivedPayload().end()), payload);
    b.wait(3000000);
    EXPECT_FALSE(b.modem.inFlashMode());
    EXPECT_EQ(b.modem.firmwareVersion(), "V3.20");
    b.end.baud = 9600;
    EXPECT_THAT(b.command("ATI3\r\n"), HasSubstr("\r\nV3.20 R34\r\n"));
    EXPECT_EQ(b.modem.loadsCompleted(), 1u);
}

// The restart after a load counts from when the load's end left the
// sender: a byte that waited at the far end brings it forward by that long.
TEST(SimModem, TheRestartCountsFromWhenTheLoadsEndLeftTheSender) {
    const std::string payload = makeFirmwarePayload("V3.20", 4000, 0x1301);
    for (uint64_t lag : {uint64_t(0), uint64_t(500000)}) {
        SCOPED_TRACE(lag);
        Bench b(modemProfileFor(0x1301));
        enterFlash(b, 115200);
        b.modem.lineLag(lag);
        b.type(payload);
        b.wait(b.modem.profile().restartMicros - lag - 50000);
        EXPECT_TRUE(b.modem.inFlashMode());
        b.wait(100000);
        EXPECT_FALSE(b.modem.inFlashMode());
    }
}

// Paced by CTS instead of XOFF: the line drops while it erases, no byte is
// lost, and CTS is up again at the end.
TEST(SimModem, CtsPacingLoadsWithoutXoff) {
    ModemProfile p = modemProfileFor(0x1301);
    std::string error;
    ASSERT_TRUE(applyModemFault(p, "cts-pace", error)) << error;
    Bench b(p);
    enterFlash(b, 115200);
    b.obeyCts = true;
    b.type(makeFirmwarePayload("V3.20", 20000, 0x1301));
    EXPECT_GT(b.end.ctsDrops, 0u);
    EXPECT_EQ(b.modem.xoffsSent(), 0u);
    EXPECT_EQ(b.end.lastFlow, 0);
    EXPECT_EQ(b.modem.bytesLost(), 0u);
    EXPECT_TRUE(b.end.cts);
    b.wait(3000000);
    EXPECT_EQ(b.modem.firmwareVersion(), "V3.20");
    EXPECT_EQ(b.modem.loadsCompleted(), 1u);
}

TEST(SimModem, SenderIgnoringXoffLosesDataAndIsTold) {
    Bench b(modemProfileFor(0x0300));
    enterFlash(b, 115200);
    b.end.heard.clear();
    b.type(makeFirmwarePayload("V3.20", 20000), false);
    b.wait(10000);
    EXPECT_GT(b.modem.bytesLost(), 0u);
    EXPECT_THAT(b.end.heard, HasSubstr("Wrong Hex"));
    b.wait(3000000);
    EXPECT_TRUE(b.modem.inFlashMode());   // the download broke off
    b.modem.powerCycle();
    EXPECT_TRUE(b.modem.inFlashMode());
    b.end.baud = 9600;
    EXPECT_EQ(b.command("?"), "HalvoFax R34\r\nReady for Flash download\r\n");
}

// A sender whose lead overruns the buffer after each XOFF loses bytes,
// unless that lead is granted as in flight at the hold; the grant ends
// with the hold, so every hold needs its own.
TEST(SimModem, BytesInFlightAtAHoldAreKeptOnlyWhenGranted) {
    const ModemProfile profile = modemProfileFor(0x0300);
    const unsigned lead = profile.rxBufferSize - profile.xoffAt + 40;
    const std::string payload = makeFirmwarePayload("V3.20", 20000);
    for (int grants : {0, 1, -1}) {   // none, the first hold's only, every hold's
        SCOPED_TRACE(grants);
        Bench b(profile);
        enterFlash(b, 115200);
        int given = 0;
        b.end.onXoff = [&] {
            if (grants < 0 || given < grants)
                b.modem.allowInFlight(lead);
            ++given;
        };
        b.type(payload, true, lead);
        b.wait(10000);
        if (grants != 0) {
            ASSERT_GT(given, 1) << "one hold cannot tell the grant from the hold's own";
        }
        EXPECT_EQ(b.modem.bytesLost() == 0, grants < 0) << b.modem.bytesLost();
        if (grants < 0) {
            EXPECT_EQ(std::string(b.modem.receivedPayload().begin(), b.modem.receivedPayload().end()), payload);
        }
    }
}

TEST(SimModem, LoaderFaults) {
    struct Case {
        const char* fault;
        const char* failLine;   // the line that tells of a broken load, or nullptr
        bool backInCommandMode;
        const char* version;
    } cases[] = {
        {"wrong-hex=500", "Wrong Hex in record", false, "V1.20"},
        {"drop=1000", "Wrong Hex in record", false, "V1.20"},
        {"ready-at=500", "Ready for Flash download\r\n", false, "V1.20"},
        {"no-restart", nullptr, false, "V1.30"},
        {"wrong-version=V1.10", nullptr, true, "V1.10"},
        {"xoff-hold=2000000", nullptr, true, "V1.30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ModemProfile p = modemProfileFor(0x0100);
        std::string error;
        ASSERT_TRUE(applyModemFault(p, c.fault, error)) << error;
        Bench b(p);
        enterFlash(b, 57600);
        b.end.heard.clear();
        b.type(makeFirmwarePayload("V1.30", 8000));
        const Matcher<std::string> failed = AnyOf(HasSubstr("Wrong Hex"), HasSubstr("Ready for"));
        EXPECT_THAT(b.end.heard, c.failLine ? failed : Not(failed));
        if (c.failLine) {
            EXPECT_EQ(b.end.heard.rfind(c.failLine, 0), 0u) << b.end.heard;
            EXPECT_EQ(b.modem.loadsFailed(), 1u);
        }
        b.wait(3000000);
        EXPECT_EQ(!b.modem.inFlashMode(), c.backInCommandMode);
        if (c.backInCommandMode) {
            EXPECT_EQ(b.modem.firmwareVersion(), c.version);
        }
    }
}

// Every fault the usage names is taken as the usage writes it; a wrong
// value or name is refused with a reason.
TEST(SimModem, FaultNamesAndValues) {
    for (const std::string& usage : modemFaultNames()) {
        SCOPED_TRACE(usage);
        std::vector<std::string> spellings;
        size_t eq = usage.find('=');
        std::string name = usage.substr(0, usage[eq - 1] == '[' ? eq - 1 : eq);
        if (eq == std::string::npos) {
            spellings = {usage};
        } else if (usage[eq - 1] == '[') {
            spellings = {name, name + "=V9.99"};
        } else if (std::string value = usage.substr(eq + 1); value.find('|') != std::string::npos) {
            for (size_t start = 0, bar; start <= value.size(); start = bar + 1) {
                bar = value.find('|', start);
                if (bar == std::string::npos)
                    bar = value.size();
                spellings.push_back(name + "=" + value.substr(start, bar - start));
            }
            spellings.push_back(name + "=nonsense");
        } else {
            spellings = {name + "=7", name + "=0x10", name, name + "=many"};
        }
        for (const std::string& fault : spellings) {
            ModemProfile p = modemProfileFor(0x0300);
            std::string error;
            bool bad = fault.ends_with("=nonsense") || fault.ends_with("=many") ||
                       (fault == name && eq != std::string::npos && usage[eq - 1] != '[');
            EXPECT_EQ(applyModemFault(p, fault, error), !bad) << fault;
            EXPECT_EQ(error.empty(), !bad) << fault;
        }
    }
    ModemProfile p = modemProfileFor(0x0300);
    std::string error;
    EXPECT_FALSE(applyModemFault(p, "sideways", error));
    EXPECT_EQ(error, "unknown fault sideways");
    EXPECT_FALSE(applyModemFault(p, "echo=loud", error));
    EXPECT_EQ(error, "echo must be full, drop1, drop2 or off");
    EXPECT_FALSE(applyModemFault(p, "deaf", error));
    EXPECT_EQ(error, "fault deaf needs a number");
    ASSERT_TRUE(applyModemFault(p, "echo=drop2", error));
    ASSERT_TRUE(applyModemFault(p, "challenge=always", error));
    ASSERT_TRUE(applyModemFault(p, "xoff-hold=0x10", error));
    EXPECT_EQ(p.echo, EchoMode::dropTwo);
    EXPECT_EQ(p.challengeFault, ChallengeFault::alwaysOutOfRange);
    EXPECT_EQ(p.firstEraseExtraMicros, 16u);
}

TEST(SimModem, RejectsBrokenRecords) {
    std::string good = makeFirmwarePayload("V1.30", 64);
    struct Case {
        const char* name;
        std::string payload;
    } cases[] = {
        {"checksum", good.substr(0, 20) + (good[20] == '0' ? "1" : "0") + good.substr(21)},
        {"lost line end", good.substr(0, good.find('\r')) + good.substr(good.find('\n') + 1)},
        {"not hex", ":10000000XYZ\r\n"},
        {"unknown type", ":00000007F9\r\n"},
        {"past the flash", ":020000040008F2\r\n:0100000000FF\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b(modemProfileFor(0x0100));
        enterFlash(b, 9600);
        b.end.heard.clear();
        b.type(c.payload);
        b.wait(100000);
        EXPECT_EQ(b.end.heard.rfind("Wrong Hex", 0), 0u) << b.end.heard;
        EXPECT_FALSE(checkFirmwarePayload(c.payload).ok);
    }
}

TEST(Firmware, GeneratorAndParserAgree) {
    std::string payload = makeFirmwarePayload("V3.21b", 70000, 0x0301);
    FirmwareCheck check = checkFirmwarePayload(payload);
    ASSERT_TRUE(check.ok) << check.error;
    EXPECT_EQ(check.version, "V3.21b");
    EXPECT_EQ(check.highestAddress, 70000u);
    // The 64 KB step has its extended address record.
    EXPECT_THAT(payload, HasSubstr(":020000040001F9\r\n"));
    EXPECT_EQ(payload.substr(payload.size() - 13), ":00000001FF\r\n");
    std::vector<uint8_t> image = makeFirmwareImage("V3.21b", 70000, 0x0301);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), check.loader.flash.begin()));
    EXPECT_FALSE(checkFirmwarePayload(payload.substr(0, payload.size() - 13)).ok);
    EXPECT_EQ(firmwareVersionOf(makeFirmwareImage(std::string(60, 'V'), 64)), std::string(47, 'V'));
}

}   // namespace

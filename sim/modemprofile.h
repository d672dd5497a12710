// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>


// What one simulated HalvoFax modem is and how it misbehaves: plain data,
// built from a row of the modems' own model table (modemProfileFor) and
// then changed field by field or by fault name (applyModemFault).

// One model as its firmware knows itself: the code, the second ATI10 line
// and the boot loader's identification line. A real modem holds these in
// its firmware; they are written out here from its side, not taken from
// the program that talks to it.
struct SimModel {
    uint16_t code;
    const char* name;
    const char* flashModeId;
};
// The models, as many as the table holds.
extern const std::span<const SimModel> simModels;

enum class EchoMode : uint8_t {
    full,        // the command line as it came
    dropFirst,   // without its first character (lost while it found the rate)
    dropTwo,     // without its first two characters
    off,
};

enum class ChallengeFault : uint8_t {
    none,
    fixedSeedOutOfRange,   // the program's fixed seed gives the bound itself; other seeds are fine
    alwaysOutOfRange,      // every seed gives 0x000F
    notANumber,            // ATI98 answers a line without hex digits
};

struct ModemProfile {
    // Identity. The ATI3 line is `version`, a blank and `ati3Tokens` (just
    // `version` when there are no tokens).
    uint16_t code = 0;
    std::string modelName;     // second ATI10 line
    std::string flashModeId;   // the boot loader's identification line
    std::string ati3Tokens;
    std::string featureList;   // first ATI10 line
    std::string ati7Line;
    std::string version;   // the firmware version it runs at power-on
    int16_t countryCode = 0;
    bool startInFlashMode = false;   // the firmware is broken: only the boot loader runs
    bool handshake = true;           // knows AT_D and ATI98 and wants AT*F:QQQQRRRR
    bool flashSupport = true;        // takes the flash command at all

    // Faults.
    bool silent = false;   // hears everything, sends nothing
    bool noCts = false;    // never raises CTS
    EchoMode echo = EchoMode::full;
    unsigned deafCommands = 0;   // the first N command lines get no echo and no answer
    ChallengeFault challengeFault = ChallengeFault::none;
    bool flashCommandError = false;        // "ERROR" to every flash command
    uint64_t wrongHexAtByte = 0;           // "Wrong Hex" when payload byte N (1-based) is taken; 0 never
    uint64_t readyAtByte = 0;              // the loader starts over at payload byte N: "Ready for Flash download"
    uint64_t firstEraseExtraMicros = 0;    // the first sector erase stalls this much longer (XOFF held)
    unsigned dropEveryNth = 0;             // loses every Nth payload byte it receives; 0 none
    bool noRestartAfterDownload = false;   // stays in the boot loader after the end record
    std::string versionAfterDownload;      // reported after a download instead of the image's version
    std::string lineNoise;                 // bytes after the text of every information line (line noise)
    uint64_t talkMicros = 0;               // a line "RING" this often while powered, whatever else it does
                                           // (1: whenever its transmitter is idle); 0 never
    // A line "RING" before the answer to each of these command lines (as
    // heard), as a call that rings in just then.
    std::vector<std::string> ringBefore;
    // Raw answers, sent after the echo instead of the usual answer: by the
    // whole command line as heard ("ATI6", blanks kept). The modem's state
    // is left as it was.
    std::map<std::string, std::string> answers;
    // Raw answers of the boot loader to "?", one per question mark in turn,
    // the last one repeating; empty: the identification and ready lines.
    std::vector<std::string> questionAnswers;

    // The boot loader's receive buffer and flow control.
    unsigned rxBufferSize = 128;
    unsigned xoffAt = 64;     // XOFF when this many bytes wait
    unsigned xonAt = 16;      // XON when no more than this many wait
    bool ctsPacing = false;   // drops and raises CTS instead of XOFF and XON

    // Timing, in microseconds.
    uint64_t answerMicros = 2000;   // from CR to the answer
    uint64_t recordMicros = 1000;   // programming one data record
    uint64_t eraseMicros = 30000;   // erasing a 4 KB sector before it is first written
    // After the end record, until it answers AT commands: the program
    // pauses 3 s and then tries AT&F ten times, about 0.27 s each, so a
    // program without the pause has given up before this. The 0.2 s before
    // the pause ends are for a loaded machine, where the modem's process
    // may hear the end record that much after the program sent it.
    uint64_t restartMicros = 2800000;
    uint64_t resetMicros = 1500000;   // after ATZ (and AT*NC..Z), silent
};

// The profile of a model (by code), with its family's answers. A code that
// no row holds gives a profile of that code with empty texts.
ModemProfile modemProfileFor(uint16_t code);
// The first model with this name, or with this code when `model` is a
// number ("0x1301", "4865"); nullptr when none.
const SimModel* findSimModel(const std::string& model);

// Applies one fault by name, with an optional value after '=' (the names
// and what each does: modemFaultUsage). Returns false (and says why) for an
// unknown name or a bad value.
bool applyModemFault(ModemProfile& profile, const std::string& fault, std::string& error);
// The faults as the usage writes them ("deaf=N", "wrong-version[=TEXT]").
const std::vector<std::string>& modemFaultNames();
// One line per fault, name and effect, each after `indent`.
std::string modemFaultUsage(const char* indent);

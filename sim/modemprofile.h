#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "store/catalogue.h"

// What one simulated HalvoFax modem is and how it misbehaves: plain data,
// built from a catalogue row (modemProfileFor) and then changed field by
// field or by fault name (applyModemFault).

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
    ModelCode code = 0;
    std::string modelName;       // second ATI10 line
    std::string flashModeId;     // the boot loader's identification line
    std::string ati3Tokens;
    std::string featureList;     // first ATI10 line
    std::string ati7Line;
    std::string version;         // the firmware version it runs at power-on
    int16_t countryCode = 0;
    bool startInFlashMode = false;   // the firmware is broken: only the boot loader runs
    bool handshake = true;           // knows AT_D and ATI98 and wants AT*F:QQQQRRRR
    bool flashSupport = true;        // takes the flash command at all

    // Faults.
    bool silent = false;             // hears everything, sends nothing
    bool noCts = false;              // never raises CTS
    EchoMode echo = EchoMode::full;
    unsigned deafCommands = 0;       // the first N command lines get no echo and no answer
    ChallengeFault challengeFault = ChallengeFault::none;
    bool flashCommandError = false;  // "ERROR" to every flash command
    uint64_t wrongHexAtByte = 0;     // "Wrong Hex" when payload byte N (1-based) is taken; 0 never
    uint64_t firstEraseExtraMicros = 0;   // the first sector erase stalls this much longer (XOFF held)
    unsigned dropEveryNth = 0;       // loses every Nth payload byte it receives; 0 none
    bool noRestartAfterDownload = false;  // stays in the boot loader after the end record
    std::string versionAfterDownload;     // reported after a download instead of the image's version
    std::string lineNoise;           // bytes after the text of every information line (line noise)
    uint64_t talkMicros = 0;         // a line "RING" this often while powered, whatever else it does
                                     // (1: whenever its transmitter is idle); 0 never
    // Raw answers, sent after the echo instead of the usual answer: by the
    // whole command line as heard ("ATI6", blanks kept). The modem's state
    // is left as it was.
    std::map<std::string, std::string> answers;
    // Raw answers of the boot loader to "?", one per question mark in turn,
    // the last one repeating; empty: the identification and ready lines.
    std::vector<std::string> questionAnswers;

    // The boot loader's receive buffer and flow control.
    unsigned rxBufferSize = 128;
    unsigned xoffAt = 64;            // XOFF when this many bytes wait
    unsigned xonAt = 16;             // XON when no more than this many wait

    // Timing, in microseconds.
    uint64_t answerMicros = 2000;        // from CR to the answer
    uint64_t recordMicros = 1000;        // programming one data record
    uint64_t eraseMicros = 30000;        // erasing a 4 KB sector before it is first written
    uint64_t restartMicros = 1000000;    // after the end record, until it answers AT commands
    uint64_t resetMicros = 1500000;      // after ATZ (and AT*NC..Z), silent
};

// The profile of a catalogue model (by code), with its family's answers.
// A code that no row holds gives a profile of that code with empty texts.
ModemProfile modemProfileFor(ModelCode code);
// The first catalogue row with this name, or with this code when `model`
// is a number ("0x1301", "4865"); nullptr when none.
const ModelEntry* findModelRow(const std::string& model);

// Applies one fault by name, with an optional value after '=':
//   silent, no-cts, echo=full|drop1|drop2|off, deaf=N, no-flash,
//   no-handshake, challenge=fixed|always|nan, flash-error, wrong-hex=N,
//   xoff-hold=MICROS, drop=N, no-restart, wrong-version[=TEXT],
//   long-version, long-name, noise, talk=MICROS
// Returns false (and says why) for an unknown name or a bad value.
bool applyModemFault(ModemProfile& profile, const std::string& fault, std::string& error);
// The names above, for a usage text.
const std::vector<std::string>& modemFaultNames();

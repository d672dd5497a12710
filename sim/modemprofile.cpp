// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "sim/modemprofile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Builds the profile of a simulated modem in two stages. modemProfileFor finds the model code in
// simModels and fills in the strings of its family; applyModemFault then changes that profile, one
// fault per call, through the matching row of modemFaults. Faults therefore come after the model
// and act in the order given. The names and usage text are made from the same fault table.
// findSimModel and the fault values share parseNumber, which reads decimal, 0x hexadecimal and,
// after a leading 0, octal, and refuses empty text or trailing characters.
bool parseNumber(const std::string& text, uint64_t& value) {
    if (text.empty())
        return false;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (!end || *end)
        return false;
    value = v;
    return true;
}

// clang-format off
const SimModel simModelTable[] = {
//   code    name                              flashModeId
    {0x0300, "HalvoFax T28",                   "HalvoFax R34"},
    {0x0301, "HalvoFax T28c",                  "HalvoFax R34c"},
    {0x0303, "HalvoFax T28c PnP",              "HalvoFax R34c PnP"},
    {0x0302, "HalvoFax T28n",                  "HalvoFax R34n"},
    {0x1300, "HalvoFax T28 International",     "HalvoFax R34 International"},
    {0x1301, "HalvoFax T28c International",    "HalvoFax R34c International"},
    {0x2300, "HalvoFax T28 German",            "HalvoFax R34 German"},
    {0x2301, "HalvoFax T28c German",           "HalvoFax R34c German"},
    {0x0100, "HalvoFax T28",                   "T28 External"},
    {0x0101, "HalvoFax T28c",                  "T28 PC Internal"},
    {0x0102, "HalvoFax T28n",                  "T28 Notebook"},
    {0x0200, "HalvoFax V.32bis",               "HalvoFax V.32bis"},
    {0x0201, "HalvoFax T14c",                  "HalvoFax T14c"},
    {0x8200, "HalvoFax V.32bis Voice",         "HalvoFax V.32bis Voice"},
    {0x8201, "HalvoFax T14c Voice",            "HalvoFax T14c Voice"},
    {0x1200, "HalvoFax V.32bis International", "HalvoFax V.32bis International"},
    {0x1201, "HalvoFax T14c International",    "HalvoFax T14c International"},
    {0x2200, "HalvoFax V.32bis German",        "HalvoFax V.32bis German"},
    {0x2201, "HalvoFax T14c German",           "HalvoFax T14c German"},
};
// clang-format on

}   // namespace

constinit const std::span<const SimModel> simModels{simModelTable};

// A code without a row returns early, with just the code set and everything else at the defaults
// of ModemProfile.
ModemProfile modemProfileFor(uint16_t code) {
    ModemProfile p;
    p.code = code;
    const SimModel* row = nullptr;
    for (const SimModel& m : simModels)
        if (m.code == code) {
            row = &m;
            break;
        }
    if (!row)
        return p;
    p.modelName = row->name;
    p.flashModeId = row->flashModeId;
    // The code is split by masks: 0x2301 has family 0x300 and variant 0x01, and its 0x2000 bit
    // picks country code 49 further down.
    unsigned family = code & 0x0F00;
    unsigned variant = code & 0x00FF;
    switch (family) {
    case 0x100:
        // The older T28 family names itself in ATI3; it lacks feature 153.
        p.ati3Tokens = variant == 1 ? "KP52RF-VFC" : variant == 2 ? "KS52F-VFC-A24" : "KS52F-VFC";
        p.featureList = "1,147,190";
        p.ati7Line = "Modulations V.34 V.FC VFC";
        p.version = "V1.20";
        break;
    case 0x300:
        p.ati3Tokens = "R34";
        p.featureList = "1,147,153,190";
        p.ati7Line = "Modulations V.34 V.FC VFC";
        p.version = "V3.10";
        break;
    // Of the codes in the table, those of family 0x200 arrive here, whatever their top digit:
    // 0x0200, 0x8201, 0x1200 and so on.
    default:
        p.ati3Tokens = "T14";
        p.featureList = "1,149,191";
        p.ati7Line = "Modulations V.32bis V.17";
        p.version = "V2.05";
        break;
    }
    // A code with neither bit, such as 0x0300 or 0x8200, keeps the default country code.
    if (code & 0x1000)
        p.countryCode = 1;
    else if (code & 0x2000)
        p.countryCode = 49;
    return p;
}

// The name is tried first and must match exactly, case included; after that the text may be a
// code. "0x0301" and "769" find the same row, but "0301" is read as octal 193 and finds none. The
// pointer leads into the static table, so the caller must not free it.
const SimModel* findSimModel(const std::string& model) {
    for (const SimModel& m : simModels)
        if (model == m.name)
            return &m;
    uint64_t code;
    // The codes are compared in 64 bits, so 0x10300 is not cut down to 0x0300.
    if (parseNumber(model, code))
        for (const SimModel& m : simModels)
            if (m.code == code)
                return &m;
    return nullptr;
}

namespace {

// The feature list without 190 and 191, the flash features.
std::string withoutFlashFeatures(const std::string& features) {
    // Whole tokens are compared, so a longer number that contains 190 would stay. "1,147,153,190"
    // becomes "1,147,153".
    std::string list;
    size_t start = 0;
    // The last token ends at size(), which moves start one past it and ends the loop.
    while (start <= features.size()) {
        size_t comma = features.find(',', start);
        if (comma == std::string::npos)
            comma = features.size();
        std::string token = features.substr(start, comma - start);
        if (token != "190" && token != "191")
            list += (list.empty() ? "" : ",") + token;
        start = comma + 1;
    }
    return list;
}

// A fault's value as given after '=': the text, and the number when the
// text is one.
struct FaultValue {
    // Tells "ring=" from "ring": the text is empty in both, but only the bare name makes the fault
    // use its default.
    bool given = false;
    std::string text;
    uint64_t number = 0;
    bool isNumber = false;
};

// The kind decides what applyModemFault checks before it calls apply, and how usageName writes the
// fault.
enum class FaultTakes : uint8_t {
    nothing,
    number,   // value is the name of the number in the usage
    choice,   // value lists the words, separated by '|'; apply gets the word's index
    optionalText,
};

struct ModemFault {
    const char* name;
    FaultTakes takes = FaultTakes::nothing;
    const char* value = nullptr;   // how the usage writes the value
    const char* effect;            // what it changes, for the usage
    // A plain function pointer, so the lambdas in the table cannot capture anything; all they need
    // comes in as arguments. choice is 0 for kinds other than choice.
    void (*apply)(ModemProfile& p, const FaultValue& v, int choice);
};

// One row per fault; the usage text and the name list are made from it.
const ModemFault modemFaults[] = {
    {.name = "silent",
     .effect = "hears everything, sends nothing",
     .apply = [](ModemProfile& p, const FaultValue&, int) { p.silent = true; }},
    {.name = "no-cts",
     .effect = "never raises CTS",
     .apply = [](ModemProfile& p, const FaultValue&, int) { p.noCts = true; }},
    {.name = "echo",
     .takes = FaultTakes::choice,
     .value = "full|drop1|drop2|off",
     .effect = "echoes commands whole, without 1 or 2 characters, or not",
     .apply =
         [](ModemProfile& p, const FaultValue&, int c) {
             constexpr EchoMode modes[] = {EchoMode::full, EchoMode::dropFirst, EchoMode::dropTwo, EchoMode::off};
             p.echo = modes[c];
         }},
    {.name = "deaf",
     .takes = FaultTakes::number,
     .value = "N",
     .effect = "the first N command lines get no echo and no answer",
     .apply = [](ModemProfile& p, const FaultValue& v, int) { p.deafCommands = unsigned(v.number); }},
    {.name = "no-flash",
     .effect = "takes no flash command; ATI10 lacks 190 and 191",
     .apply =
         [](ModemProfile& p, const FaultValue&, int) {
             p.flashSupport = false;
             p.featureList = withoutFlashFeatures(p.featureList);
         }},
    {.name = "no-handshake",
     .effect = "older firmware: no AT_D or ATI98, the bare AT*F",
     .apply = [](ModemProfile& p, const FaultValue&, int) { p.handshake = false; }},
    {.name = "challenge",
     .takes = FaultTakes::choice,
     .value = "fixed|always|nan",
     .effect = "the first seed gives the bound, every seed 000F, or ATI98 no number",
     .apply =
         [](ModemProfile& p, const FaultValue&, int c) {
             constexpr ChallengeFault faults[] = {ChallengeFault::fixedSeedOutOfRange, ChallengeFault::alwaysOutOfRange,
                                                  ChallengeFault::notANumber};
             p.challengeFault = faults[c];
         }},
    {.name = "flash-error",
     .effect = "ERROR to every flash command",
     .apply = [](ModemProfile& p, const FaultValue&, int) { p.flashCommandError = true; }},
    {.name = "wrong-hex",
     .takes = FaultTakes::number,
     .value = "N",
     .effect = "\"Wrong Hex\" at payload byte N",
     .apply = [](ModemProfile& p, const FaultValue& v, int) { p.wrongHexAtByte = v.number; }},
    {.name = "ready-at",
     .takes = FaultTakes::number,
     .value = "N",
     .effect = "the loader starts over at payload byte N: \"Ready for Flash download\"",
     .apply = [](ModemProfile& p, const FaultValue& v, int) { p.readyAtByte = v.number; }},
    {.name = "xoff-hold",
     .takes = FaultTakes::number,
     .value = "MICROS",
     .effect = "the first sector erase holds XOFF this much longer",
     .apply = [](ModemProfile& p, const FaultValue& v, int) { p.firstEraseExtraMicros = v.number; }},
    {.name = "cts-pace",
     .effect = "paces the load with CTS instead of XOFF (a UART line only)",
     .apply = [](ModemProfile& p, const FaultValue&, int) { p.ctsPacing = true; }},
    {.name = "drop",
     .takes = FaultTakes::number,
     .value = "N",
     .effect = "loses every Nth payload byte",
     .apply = [](ModemProfile& p, const FaultValue& v, int) { p.dropEveryNth = unsigned(v.number); }},
    {.name = "no-restart",
     .effect = "stays in the boot loader after the load",
     .apply = [](ModemProfile& p, const FaultValue&, int) { p.noRestartAfterDownload = true; }},
    {.name = "wrong-version",
     .takes = FaultTakes::optionalText,
     .value = "TEXT",
     .effect = "reports TEXT (V0.00) after a load",
     .apply = [](ModemProfile& p, const FaultValue& v, int) { p.versionAfterDownload = v.given ? v.text : "V0.00"; }},
    {.name = "long-version",
     .effect = "a version of 300 characters",
     .apply = [](ModemProfile& p, const FaultValue&, int) { p.version = "V" + std::string(299, '9'); }},
    {.name = "long-name",
     .effect = "a model name of over 100 characters",
     .apply =
         [](ModemProfile& p, const FaultValue&, int) {
             p.modelName = (p.modelName.empty() ? std::string("HalvoFax") : p.modelName) + " " + std::string(100, 'X');
         }},
    {.name = "noise",
     .effect = "NUL and 0xFF after every information line",
     .apply = [](ModemProfile& p, const FaultValue&, int) { p.lineNoise = std::string("\0\xFF", 2); }},
    {.name = "talk",
     .takes = FaultTakes::number,
     .value = "MICROS",
     .effect = "a line \"RING\" this often (1: whenever it is idle)",
     .apply = [](ModemProfile& p, const FaultValue& v, int) { p.talkMicros = v.number; }},
    {.name = "ring",
     .takes = FaultTakes::optionalText,
     .value = "CMD",
     .effect = "a line \"RING\" before each answer to CMD (ATI3)",
     .apply = [](ModemProfile& p, const FaultValue& v, int) { p.ringBefore.push_back(v.given ? v.text : "ATI3"); }},
};

// The three forms are "silent", "ring[=CMD]" with brackets for a value that may be left out, and
// "deaf=N" for one that is required.
std::string usageName(const ModemFault& f) {
    switch (f.takes) {
    case FaultTakes::nothing: return f.name;
    case FaultTakes::optionalText: return std::string(f.name) + "[=" + f.value + "]";
    default: return std::string(f.name) + "=" + f.value;
    }
}

// The index of `word` among the '|'-separated words, or -1.
int choiceIndex(const char* words, const std::string& word) {
    int index = 0;
    for (const char* w = words;; ++index) {
        const char* bar = std::strchr(w, '|');
        size_t length = bar ? size_t(bar - w) : std::strlen(w);
        // Comparing the lengths first keeps "drop" from matching "drop1". It also turns away an
        // empty word, so a choice fault given without a value ends in -1 like an unknown word.
        if (word.size() == length && word.compare(0, length, w, length) == 0)
            return index;
        if (!bar)
            return -1;
        w = bar + 1;
    }
}

// "full|drop1|off" as "full, drop1 or off".
std::string choiceList(const char* words) {
    std::string text = words;
    // The last bar has to be replaced first, while it can still be told from the others; a list of
    // one word has no bar and stays as it is.
    if (size_t last = text.rfind('|'); last != std::string::npos)
        text.replace(last, 1, " or ");
    for (size_t bar; (bar = text.find('|')) != std::string::npos;)
        text.replace(bar, 1, ", ");
    return text;
}

}   // namespace

// The list is built on the first call and kept for the rest of the run, so the returned reference
// stays valid.
const std::vector<std::string>& modemFaultNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const ModemFault& f : modemFaults)
            list.push_back(usageName(f));
        return list;
    }();
    return names;
}

std::string modemFaultUsage(const char* indent) {
    // The widest name has to be known before the first row is written. The longest is
    // "challenge=fixed|always|nan" with 26 characters, so "silent" is followed by 22 spaces and
    // the effects line up at column 28 after the indent.
    size_t width = 0;
    for (const std::string& n : modemFaultNames())
        width = std::max(width, n.size());
    std::string text;
    for (const ModemFault& f : modemFaults) {
        std::string name = usageName(f);
        text += indent + name + std::string(width + 2 - name.size(), ' ') + f.effect + "\n";
    }
    return text;
}

// On failure the profile is left unchanged and error says why; on success error is not touched.
bool applyModemFault(ModemProfile& p, const std::string& fault, std::string& error) {
    FaultValue v;
    std::string name = fault;
    // The split is at the first '=', so a text value may contain further ones.
    if (size_t eq = fault.find('='); eq != std::string::npos) {
        name = fault.substr(0, eq);
        v.given = true;
        v.text = fault.substr(eq + 1);
        // Every value is tried as a number, but a failure matters only to the faults that require
        // one; the text is kept in any case.
        v.isNumber = parseNumber(v.text, v.number);
    }
    for (const ModemFault& f : modemFaults) {
        if (name != f.name)
            continue;
        int choice = 0;
        if (f.takes == FaultTakes::number && !(v.given && v.isNumber)) {
            error = "fault " + name + " needs a number";
            return false;
        }
        // The index is assigned inside the condition, and only for a choice fault. A word that is
        // not in the list gives -1 and returns here, so apply never indexes its array with it.
        if (f.takes == FaultTakes::choice && (choice = choiceIndex(f.value, v.text)) < 0) {
            error = name + " must be " + choiceList(f.value);
            return false;
        }
        f.apply(p, v, choice);
        return true;
    }
    error = "unknown fault " + name;
    return false;
}

#include "sim/modemprofile.h"

#include <cstdlib>
#include <cstring>

namespace {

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

}  // namespace

ModemProfile modemProfileFor(ModelCode code) {
    ModemProfile p;
    p.code = code;
    const ModelEntry* row = nullptr;
    for (const ModelEntry* r = modelCatalogue; r->name; ++r)
        if (r->code == code) {
            row = r;
            break;
        }
    if (!row)
        return p;
    p.modelName = row->name;
    p.flashModeId = row->flashModeId;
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
    default:
        p.ati3Tokens = "T14";
        p.featureList = "1,149,191";
        p.ati7Line = "Modulations V.32bis V.17";
        p.version = "V2.05";
        break;
    }
    if (code & 0x1000)
        p.countryCode = 1;
    else if (code & 0x2000)
        p.countryCode = 49;
    return p;
}

const ModelEntry* findModelRow(const std::string& model) {
    for (const ModelEntry* r = modelCatalogue; r->name; ++r)
        if (model == r->name)
            return r;
    uint64_t code;
    if (parseNumber(model, code))
        for (const ModelEntry* r = modelCatalogue; r->name; ++r)
            if (r->code == code)
                return r;
    return nullptr;
}

const std::vector<std::string>& modemFaultNames() {
    static const std::vector<std::string> names = {
        "silent", "no-cts", "echo=full|drop1|drop2|off", "deaf=N", "no-flash", "no-handshake",
        "challenge=fixed|always|nan", "flash-error", "wrong-hex=N", "xoff-hold=MICROS", "drop=N",
        "no-restart", "wrong-version[=TEXT]", "long-version", "long-name", "noise",
        "talk=MICROS",
    };
    return names;
}

bool applyModemFault(ModemProfile& p, const std::string& fault, std::string& error) {
    std::string name = fault, value;
    bool hasValue = false;
    if (size_t eq = fault.find('='); eq != std::string::npos) {
        name = fault.substr(0, eq);
        value = fault.substr(eq + 1);
        hasValue = true;
    }
    uint64_t n = 0;
    auto needNumber = [&]() {
        if (hasValue && parseNumber(value, n))
            return true;
        error = "fault " + name + " needs a number";
        return false;
    };
    if (name == "silent") {
        p.silent = true;
    } else if (name == "no-cts") {
        p.noCts = true;
    } else if (name == "echo") {
        if (value == "full")
            p.echo = EchoMode::full;
        else if (value == "drop1")
            p.echo = EchoMode::dropFirst;
        else if (value == "drop2")
            p.echo = EchoMode::dropTwo;
        else if (value == "off")
            p.echo = EchoMode::off;
        else {
            error = "echo must be full, drop1, drop2 or off";
            return false;
        }
    } else if (name == "deaf") {
        if (!needNumber())
            return false;
        p.deafCommands = unsigned(n);
    } else if (name == "no-flash") {
        p.flashSupport = false;
        // The feature list then lacks 190 and 191.
        std::string list;
        size_t start = 0;
        while (start <= p.featureList.size()) {
            size_t comma = p.featureList.find(',', start);
            if (comma == std::string::npos)
                comma = p.featureList.size();
            std::string token = p.featureList.substr(start, comma - start);
            if (token != "190" && token != "191")
                list += (list.empty() ? "" : ",") + token;
            start = comma + 1;
        }
        p.featureList = list;
    } else if (name == "no-handshake") {
        p.handshake = false;
    } else if (name == "challenge") {
        if (value == "fixed")
            p.challengeFault = ChallengeFault::fixedSeedOutOfRange;
        else if (value == "always")
            p.challengeFault = ChallengeFault::alwaysOutOfRange;
        else if (value == "nan")
            p.challengeFault = ChallengeFault::notANumber;
        else {
            error = "challenge must be fixed, always or nan";
            return false;
        }
    } else if (name == "flash-error") {
        p.flashCommandError = true;
    } else if (name == "wrong-hex") {
        if (!needNumber())
            return false;
        p.wrongHexAtByte = n;
    } else if (name == "xoff-hold") {
        if (!needNumber())
            return false;
        p.firstEraseExtraMicros = n;
    } else if (name == "drop") {
        if (!needNumber())
            return false;
        p.dropEveryNth = unsigned(n);
    } else if (name == "no-restart") {
        p.noRestartAfterDownload = true;
    } else if (name == "wrong-version") {
        p.versionAfterDownload = hasValue ? value : "V0.00";
    } else if (name == "long-version") {
        p.version = "V" + std::string(299, '9');
    } else if (name == "long-name") {
        p.modelName = (p.modelName.empty() ? std::string("HalvoFax") : p.modelName) + " " +
                      std::string(100, 'X');
    } else if (name == "noise") {
        p.lineNoise = std::string("\0\xFF", 2);
    } else if (name == "talk") {
        if (!needNumber())
            return false;
        p.talkMicros = n;
    } else {
        error = "unknown fault " + name;
        return false;
    }
    return true;
}

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "control/startup.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/debuglog.h"
#include "platform/options.h"
#include "console/console.h"
#include "port/portmap.h"
#include "platform/signals.h"
#include "port/sysnodes.h"

LineOptions lineOptions;
uint8_t savedMode = 0;
bool (*startupTerminalCheck)(std::string& why) = consoleCheckTerminal;

namespace {

bool isHelpWord(const char* word) {
    static const char* const helpWords[] = {"help", "-?", "?", "-h", "h", "--help"};
    for (const char* help : helpWords)
        if (strcasecmp(word, help) == 0)
            return true;
    return false;
}

// A word meant to name a port: "com" and a digit, or "--com". A near miss
// must not leave COM1 on the machine's own serial port.
bool isPortWord(const char* word) {
    return (strncasecmp(word, "com", 3) == 0 && word[3] >= '0' && word[3] <= '9') || strncasecmp(word, "--com", 5) == 0;
}

// comN=PATH: the name before "=" in any case, N from 1 to 4, PATH not empty
// and not begun with a second "=".
bool takeComPath(const char* word) {
    if (strncasecmp(word, "com", 3) != 0 || word[3] < '1' || word[3] > '4' || word[4] != '=' || word[5] == '\0' ||
        word[5] == '=')
        return false;
    lineOptions.comPath[word[3] - '1'] = word + 5;
    return true;
}

// gettywait=SECONDS: how long a getty on the line is given to let go of it
// (0: not waited for). False with `why` when its value is no number of
// seconds.
constexpr unsigned long gettyWaitLimit = 86400;
bool isGettyWaitWord(const char* word) { return strncasecmp(word, "gettywait=", 10) == 0; }
bool takeGettyWait(const char* word, std::string& why) {
    const char* value = word + 10;
    char* end = nullptr;
    errno = 0;
    unsigned long seconds = value[0] >= '0' && value[0] <= '9' ? strtoul(value, &end, 10) : gettyWaitLimit + 1;
    if (errno != 0 || !end || *end != '\0' || seconds > gettyWaitLimit) {
        why = std::string("torvane: ") + word + ": expected gettywait=SECONDS, a whole number from 0 to 86400";
        return false;
    }
    lineOptions.gettyWaitSeconds = unsigned(seconds);
    return true;
}

// A device path given alone names no COM choice: passed over, COM1 would
// then be another line than the one named. "/?" and other switches of one
// slash stay words that are passed over.
bool isPathWord(const char* word) {
    struct stat st;
    if (word[0] == '/')
        return std::strchr(word + 1, '/') != nullptr || ::lstat(word, &st) == 0;
    return std::strncmp(word, "./", 2) == 0 || std::strncmp(word, "../", 3) == 0;
}

// The backend whose line the word puts every COM choice on ("sim").
const PortBackend* lineBackend(const char* word) {
    for (unsigned i = 0; i < portBackendCount; ++i)
        if (portBackends[i]->lineWord && strcasecmp(word, portBackends[i]->lineWord) == 0)
            return portBackends[i];
    return nullptr;
}

// A word only comN= takes, given alone: a path, or a network port's.
bool isComValueWord(const char* word) {
    const PortBackend& backend = portBackendFor(word);
    return isPathWord(word) || (backend.claims && !backend.lineWord);
}

bool isDeviceNode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode));
}

// A word that names a device, as given or below /dev, or is written as one
// ("dev/ttyUSB0", "ttyUSB0" while unplugged): the path it meant, else "".
std::string meantDevicePath(const char* word) {
    if (isDeviceNode(word))
        return word;
    if (std::strncmp(word, "dev/", 4) == 0)
        return std::string("/") + word;
    if (isDeviceNode(std::string("/dev/") + word) || (std::strncmp(word, "tty", 3) == 0 && word[3] != '\0'))
        return std::string("/dev/") + word;
    return "";
}

}   // namespace

ParseResult parseCommandLine(int argc, const char* const* argv, std::string* why) {
    options = ProgramOptions{};
    lineOptions = LineOptions{};
    options.programPath = argc > 0 && argv[0] ? argv[0] : "";

    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (strcasecmp(word, "mono") == 0) {
            options.textMode = 7;
        } else if (strcasecmp(word, "bios") == 0) {
            options.directVideo = false;
        } else if (strcasecmp(word, "slow") == 0) {
            options.downloadSpeed = 9600;
            options.commandSpeed = 9600;
        } else if (strcasecmp(word, "fast") == 0) {
            options.downloadSpeed = 115200;
            options.commandSpeed = 9600;
        } else if (strcasecmp(word, "overwrite") == 0) {
            options.overwrite = true;
        } else if (strcasecmp(word, "r34") == 0) {
            options.crossToR34 = true;
        } else if (strcasecmp(word, "vfc") == 0) {
            options.crossToVfc = true;
        } else if (strcasecmp(word, "debug") == 0) {
            options.debug = true;
        } else if (isHelpWord(word)) {
            return parseUsage;
        } else if (strcasecmp(word, "--version") == 0) {
            return parseVersion;
        } else if (const PortBackend* line = lineBackend(word)) {
            lineOptions.*line->line = true;
        } else if (std::string bad; isGettyWaitWord(word)) {
            if (!takeGettyWait(word, bad)) {
                if (why)
                    *why = bad;
                return parseRefused;
            }
        } else if (takeComPath(word)) {
            const char* value = word + 5;
            const PortBackend& backend = portComBackendFor(value);
            if (backend.comValueValid && !backend.comValueValid(word, value, bad)) {
                if (why)
                    *why = std::string("torvane: ") + word + ": " + bad;
                return parseRefused;
            }
        } else if (isPortWord(word)) {
            if (why)
                *why = std::string("torvane: ") + word +
                       ": expected comN=PATH with N from 1 to 4 and the device's path, "
                       "e.g. com1=/dev/ttyUSB0";
            return parseRefused;
        } else if (isComValueWord(word)) {
            if (why)
                *why = std::string("torvane: ") + word +
                       ": a path alone names no port; to put it behind COM1: com1=" + word;
            return parseRefused;
        } else if (portWordIsUrlLike(word)) {
            if (why)
                *why = std::string("torvane: ") + word +
                       ": a network port is named as comN=rfc2217://HOST:PORT, e.g. com1=" + portMeantNetworkPort(word);
            return parseRefused;
        } else if (const char* equals = std::strchr(word, '=')) {
            // No keyword takes a value: "comm1=..." or "port=..." meant a port.
            const char* value = equals + 1;
            const bool portValue = std::strchr(value, '/') != nullptr;
            if (why)
                *why = std::string("torvane: ") + word +
                       ": no such word; a port is named as comN=PATH with N from 1 to 4, e.g. com1=" +
                       (portValue ? value : "/dev/ttyUSB0");
            return parseRefused;
        } else if (std::string device = meantDevicePath(word); !device.empty()) {
            if (why)
                *why = std::string("torvane: ") + word +
                       ": a device alone names no port; to put it behind COM1: com1=" + device;
            return parseRefused;
        }   // anything else is passed over silently
    }
    return parseRun;
}

void printUsage() {
    std::printf(bannerFormat, programVersion);
    std::printf("\n%s\n\n", copyrightNotice);
    std::printf("Only for HalvoFax T14 and T28 modems with FLASH memory.\n");
    std::printf("Usage:  TORVANE <options>\nOptions:");
    std::printf(" bios = use BIOS calls for screen\n");
    std::printf("\t debug= save debug information in torvane.log\n");
    std::printf("\t fast = talk to modem at 115.2Kbps\n");
    std::printf("\t help = this message\n");
    std::printf("\t mono = use monochrome graphics\n");
    std::printf("\t slow = talk to modem at 9600bps\n");
    std::fputs(portUsageLines().c_str(), stdout);
    std::fflush(stdout);
}

namespace {

// A port named on the command line that is our own terminal would get
// "AT&F" typed at the user, one that is a system console at whoever reads
// it: refused before anything is opened.
int refuseNonModemPort(std::string& why) {
    for (int n = 0; n < 4; ++n) {
        const std::string& path = lineOptions.comPath[n];
        const char* what = nullptr;
        if (path.empty())
            continue;
        if (portIsOwnTerminal(path))
            what = "this program's own terminal";
        else if (portIsConsole(path))
            what = "a system console";
        if (what) {
            why = "torvane: com" + std::to_string(n + 1) + "=" + path + ": that is " + what +
                  ", not the modem's serial device";
            return 1;
        }
    }
    return 0;
}

// NO_COLOR set and not empty (no-color.org) asks for what "mono" gives.
bool noColorRequested() {
    const char* value = std::getenv("NO_COLOR");
    return value && *value;
}

}   // namespace

int startProgram(int argc, const char* const* argv) {
    std::string why;
    const ParseResult parsed = parseCommandLine(argc, argv, &why);
    if (noColorRequested())
        options.textMode = 7;
    switch (parsed) {
    case parseRefused: std::fprintf(stderr, "%s\n", why.c_str()); return 2;
    case parseUsage: printUsage(); return 0;
    case parseVersion:
        std::printf(bannerFormat, programVersion);
        std::printf("\n");
        std::fflush(stdout);
        return 0;
    case parseRun: break;
    }
    if (refuseNonModemPort(why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 2;
    }
    // Before the log: a refused start-up leaves an existing log as it was.
    if (!startupTerminalCheck(why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    if (options.programPath.find('/') == std::string::npos) {
        // Started through PATH: find the file we run from.
        char self[4096];
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0)
            options.programPath.assign(self, static_cast<size_t>(n));
    }
    // Before the header's first write: under a file-size limit that write
    // must fail and be reported, not end the run by SIGXFSZ.
    installSignalHandlers();
    if (options.debug && !openDebugLog("torvane.log")) {
        std::printf("ERROR: unable to open \"TORVANE.LOG\"\n");
        std::printf("%s\n", debugLogOpenError().c_str());
        std::fflush(stdout);
        return 1;
    }
    return -1;
}

int openDebugLog(const char* path) {
    if (!debugLogOpen(path))
        return 0;
    debugLog("Torvane %s debug log\n\n", programVersion);
    if (options.downloadSpeed == 9600)
        debugLog("Running in slow mode\n");
    if (options.textMode == 7)
        debugLog("Running in mono mode\n");
    if (!options.directVideo)
        debugLog("Using BIOS video\n");
    if (options.overwrite)
        debugLog("Overwrite mode enabled\n");
    return 1;
}

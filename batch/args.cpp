// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <strings.h>

#include "batch/batch.h"
#include "port/rfc2217uart.h"

namespace {

bool isDownloadWord(const char* word) {
    for (const char* w : {"slow", "fast", "overwrite", "r34", "vfc"})
        if (strcasecmp(word, w) == 0)
            return true;
    return false;
}

// Whole text as a number in `base`, within [low, high].
bool readNumber(const std::string& text, int base, unsigned long low, unsigned long high, unsigned long& value) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    char* end = nullptr;
    errno = 0;
    value = strtoul(text.c_str(), &end, base);
    return errno == 0 && *end == '\0' && value >= low && value <= high;
}

// SCHEME:/... of any scheme, or rfc2217: without its slashes.
bool isUrlLike(const std::string& word) {
    if (strncasecmp(word.c_str(), "rfc2217:", 8) == 0)
        return true;
    size_t n = 0;
    while (n < word.size() && (std::isalpha(static_cast<unsigned char>(word[n])) ||
                               (n > 0 && (std::isdigit(static_cast<unsigned char>(word[n])) || word[n] == '+' ||
                                          word[n] == '-' || word[n] == '.'))))
        ++n;
    return n >= 2 && word.compare(n, 2, ":/") == 0;
}

}   // namespace

bool parsePort(const std::string& word, BatchPort& port) {
    port = BatchPort{};
    port.word = word;
    port.kind = portBackendFor(word).kind;
    unsigned long n = 0;
    switch (port.kind) {
    case PortKind::sim:
        if (!readNumber(word.substr(4), 10, 1, 3, n))
            return false;
        port.com = int(n);
        return true;
    case PortKind::direct: {
        std::string hex = word.substr(7);
        if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X'))
            hex = hex.substr(2);
        // The UART's eight registers must lie within the 16-bit I/O space.
        if (!readNumber(hex, 16, 1, 0xFFF8, n))
            return false;
        port.address = uint16_t(n);
        return true;
    }
    case PortKind::rfc2217: {
        Rfc2217Address address;
        std::string why;
        port.path = word;
        return rfc2217Parse(word, address, why) == 1;
    }
    case PortKind::tty: break;
    }
    // A path has a slash; "telnet://..." or "rfc2217:/..." has one too but
    // meant a network port, which as a path would open nothing.
    if (word.find('/') == std::string::npos || isUrlLike(word))
        return false;
    port.path = word;
    return true;
}

std::string portIdentity(const BatchPort& port) {
    switch (port.kind) {
    case PortKind::sim: return "sim:" + std::to_string(port.com);
    case PortKind::direct: return "direct:" + std::to_string(port.address);
    case PortKind::rfc2217: {
        Rfc2217Address address;
        std::string why;
        rfc2217Parse(port.path, address, why);
        return rfc2217Identity(address);
    }
    case PortKind::tty: break;
    }
    char* real = realpath(port.path.c_str(), nullptr);
    std::string identity = real ? real : port.path;
    free(real);
    return identity;
}

std::string logFileName(const BatchPort& port) {
    std::string name = port.word;
    if (name.rfind("/dev/", 0) == 0)
        name = name.substr(5);
    if (port.kind == PortKind::rfc2217) {
        // rfc2217-HOST-PORT: no brackets, no query.
        name = "rfc2217-" + portIdentity(port).substr(10);
        std::erase(name, '[');
        std::erase(name, ']');
    }
    while (!name.empty() && name[0] == '/')
        name = name.substr(1);
    for (char& c : name)
        if (c == '/' || c == ':')
            c = c == '/' ? '_' : '-';
    return name + ".log";
}

namespace {

// What an option does with its value (nullptr for a flag); false with
// `error` set when the value does not do.
using OptionAction = bool (*)(BatchArgs& args, const std::string& value, std::string& error);

struct BatchOption {
    const char* name;
    bool takesValue;
    OptionAction action;
};

const BatchOption batchOptions[] = {
    {"--firmware", true, [](BatchArgs& a, const std::string& v, std::string&) { return a.firmware = v, true; }},
    {"--jobs", true,
     [](BatchArgs& a, const std::string& v, std::string& error) {
         unsigned long n = 0;
         if (!readNumber(v, 10, 1, INT_MAX, n)) {
             error = "--jobs needs a whole number from 1 up, not \"" + v + "\"";
             return false;
         }
         a.jobs = unsigned(n);
         return true;
     }},
    {"--force", false, [](BatchArgs& a, const std::string&, std::string&) { return a.force = true; }},
    {"--dry-run", false, [](BatchArgs& a, const std::string&, std::string&) { return a.dryRun = true; }},
    {"--log-dir", true, [](BatchArgs& a, const std::string& v, std::string&) { return a.logDir = v, true; }},
    {"--json", true, [](BatchArgs& a, const std::string& v, std::string&) { return a.jsonPath = v, true; }},
    // Handed to each port's check as torvane's word.
    {"--getty-wait", true,
     [](BatchArgs& a, const std::string& v, std::string& error) {
         unsigned long n = 0;
         if (!readNumber(v, 10, 0, 86400, n)) {
             error = "--getty-wait needs a whole number of seconds from 0 to 86400, not \"" + v + "\"";
             return false;
         }
         a.words.push_back("gettywait=" + std::to_string(n));
         return true;
     }},
};

// A PORT word: false with `error` set when it is none or a second name of
// a port already given.
bool addPort(const std::string& word, std::set<std::string>& seen, BatchArgs& args, std::string& error) {
    BatchPort port;
    if (!parsePort(word, port)) {
        error = "not a port: " + word + " (" + portWordForms() + ")";
        return false;
    }
    // A network port is one server port by the addresses its host resolves to.
    std::vector<std::string> names{portIdentity(port)};
    if (port.kind == PortKind::rfc2217) {
        Rfc2217Address address;
        std::string why;
        rfc2217Parse(port.path, address, why);
        names = rfc2217Endpoints(address);
    }
    for (const std::string& name : names) {
        if (seen.count(name)) {
            error = "the same port twice: " + word;
            return false;
        }
    }
    seen.insert(names.begin(), names.end());
    args.ports.push_back(port);
    return true;
}

}   // namespace

bool parseBatchArgs(int argc, const char* const* argv, const std::string& defaultFirmware, BatchArgs& args,
                    std::string& error) {
    args = BatchArgs{};
    args.firmware = defaultFirmware;
    std::set<std::string> seen;
    bool listOnly = false, other = false;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--list") {
            listOnly = true;
            continue;
        }
        other = true;
        const BatchOption* option = nullptr;
        for (const BatchOption& o : batchOptions)
            if (word == o.name)
                option = &o;
        if (option) {
            std::string value;
            if (option->takesValue) {
                if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                    error = word + " needs a value";
                    return false;
                }
                value = argv[++i];
            }
            if (!option->action(args, value, error))
                return false;
        } else if (isDownloadWord(word.c_str())) {
            args.words.push_back(word);
        } else if (word.rfind("-", 0) == 0 && word != "-") {
            error = "unknown option " + word;
            return false;
        } else if (!addPort(word, seen, args, error)) {
            return false;
        }
    }
    if (listOnly) {
        if (other) {
            error = "--list takes nothing else";
            return false;
        }
        args.list = true;
        return true;
    }
    if (args.ports.empty()) {
        error = "no port given";
        return false;
    }
    return true;
}

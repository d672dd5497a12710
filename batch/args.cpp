// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include <climits>
#include <cstring>
#include <set>
#include <strings.h>

#include "batch/batch.h"
#include "port/portmap.h"

namespace {

// Turns the command line into a filled BatchArgs or a one-line reason for refusing it. Each word
// is tried in a fixed order: --list, the option table, the download words, anything else with a
// leading dash, and last a port. What depends on the kind of port is asked of its backend, found
// by the word when parsing and by port.kind afterwards, so a port must be parsed before its
// identity or log name is asked for.
bool isDownloadWord(const char* word) {
    for (const char* w : {"slow", "fast", "overwrite", "r34", "vfc"})
        if (strcasecmp(word, w) == 0)
            return true;
    return false;
}

}   // namespace

bool parsePort(const std::string& word, BatchPort& port) {
    // Clears what an earlier parse left. The kind is set before the backend reads the word,
    // because later calls find the backend again through it.
    port = BatchPort{};
    port.word = word;
    const PortBackend& backend = portBackendFor(word);
    port.kind = backend.kind;
    return backend.parse(word, port);
}

std::string portIdentity(const BatchPort& port) { return portBackendOf(port.kind).identity(port); }

// Reduces the backend's stem, or else the word, to a single file name: without a stem,
// /dev/serial/by-id/x becomes serial_by-id_x.log. Different words can end up alike, such as a/b
// and a_b, so logNameClash compares the results.
std::string logFileName(const BatchPort& port) {
    const PortBackend& backend = portBackendOf(port.kind);
    std::string name = backend.logStem ? backend.logStem(port) : port.word;
    if (name.rfind("/dev/", 0) == 0)
        name = name.substr(5);
    while (!name.empty() && name[0] == '/')
        name = name.substr(1);
    for (char& c : name)
        if (c == '/' || c == ':')
            c = c == '/' ? '_' : '-';
    return name + ".log";
}

namespace {

// What an option does with its value (nullptr for a flag); false with
// `why` set when the value does not do.
using OptionAction = bool (*)(BatchArgs& args, const std::string& value, std::string& why);

// A flag's action gets an empty string as its value, since parseBatchArgs fills one only when
// takesValue is set.
struct BatchOption {
    const char* name;
    bool takesValue;
    OptionAction action;
};

const BatchOption batchOptions[] = {
    {"--firmware", true, [](BatchArgs& a, const std::string& v, std::string&) { return a.firmware = v, true; }},
    {"--jobs", true,
     [](BatchArgs& a, const std::string& v, std::string& why) {
         unsigned long n = 0;
         if (!readWholeNumber(v, 10, 1, INT_MAX, n)) {
             why = "--jobs needs a whole number from 1 up, not \"" + v + "\"";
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
     [](BatchArgs& a, const std::string& v, std::string& why) {
         unsigned long n = 0;
         if (!readWholeNumber(v, 10, 0, 86400, n)) {
             why = "--getty-wait needs a whole number of seconds from 0 to 86400, not \"" + v + "\"";
             return false;
         }
         // Built from the number, not the text typed. Repeating the option adds a second word and
         // keeps the first.
         a.words.push_back("gettywait=" + std::to_string(n));
         return true;
     }},
};

// A PORT word: false with `why` set when it is none or a second name of
// a port already given.
bool addPort(const std::string& word, std::set<std::string>& seen, BatchArgs& args, std::string& why) {
    BatchPort port;
    if (!parsePort(word, port)) {
        why = "not a port: " + word + " (" + portWordForms() + ")";
        return false;
    }
    const PortBackend& backend = portBackendOf(port.kind);
    std::vector<std::string> names = backend.names ? backend.names(port) : std::vector<std::string>{portIdentity(port)};
    // One name in common with an earlier port is enough to refuse this one. The names are added
    // only after the whole list has passed.
    for (const std::string& name : names) {
        if (seen.count(name)) {
            why = "the same port twice: " + word;
            return false;
        }
    }
    seen.insert(names.begin(), names.end());
    args.ports.push_back(port);
    return true;
}

}   // namespace

bool parseBatchArgs(int argc, const char* const* argv, const std::string& defaultFirmware, BatchArgs& args,
                    std::string& why) {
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
        // Noted for the check after the loop, which refuses --list in company; --list given twice
        // still passes.
        other = true;
        const BatchOption* option = nullptr;
        for (const BatchOption& o : batchOptions)
            if (word == o.name)
                option = &o;
        if (option) {
            std::string value;
            if (option->takesValue) {
                // An empty value is refused like a missing one. A leading dash is accepted, so
                // "--json -" works and "--log-dir --force" names a folder called --force.
                if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                    why = word + " needs a value";
                    return false;
                }
                value = argv[++i];
            }
            if (!option->action(args, value, why))
                return false;
        } else if (isDownloadWord(word.c_str())) {
            args.words.push_back(word);
        } else if (word.rfind("-", 0) == 0 && word != "-") {
            why = "unknown option " + word;
            return false;
        } else if (!addPort(word, seen, args, why)) {
            return false;
        }
    }
    if (listOnly) {
        if (other) {
            why = "--list takes nothing else";
            return false;
        }
        args.list = true;
        return true;
    }
    if (args.ports.empty()) {
        why = "no port given";
        return false;
    }
    return true;
}

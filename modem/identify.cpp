// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include <cstring>

#include "modem/modem.h"

ModemInfo modemInfo;

// Copies into one of ModemInfo's 80-byte texts, cutting a longer line.
void copyText(char (&to)[modemTextSize], const char* from) {
    size_t n = std::strlen(from);
    if (n > sizeof to - 1)
        n = sizeof to - 1;
    std::memcpy(to, from, n);
    to[n] = '\0';
}

namespace {

bool isDelimiter(char c, const char* delimiters) { return c != '\0' && std::strchr(delimiters, c); }

// Calls `take` for each maximal run of characters outside `delimiters`;
// leading and repeated delimiters give no empty tokens.
template <typename Take>
void forEachToken(const char* text, const char* delimiters, Take take) {
    char token[modemLineSize];
    const char* p = text;
    for (;;) {
        while (isDelimiter(*p, delimiters))
            ++p;
        if (*p == '\0')
            return;
        size_t n = 0;
        while (*p != '\0' && !isDelimiter(*p, delimiters)) {
            if (n < sizeof token - 1)
                token[n++] = *p;
            ++p;
        }
        token[n] = '\0';
        take(token);
    }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The catalogue row that an ATI3 model token names, with or without the
// notebook mark.
const ModelEntry* ati3Row(const char* token, bool notebook) {
    for (const ModelEntry* row = modelCatalogue; row->name; ++row)
        if (row->ati3Token && row->ati3Notebook == notebook && std::strcmp(row->ati3Token, token) == 0)
            return row;
    return nullptr;
}

}   // namespace

int identifyModem() {
    int answered = 0;
    for (int attempt = 0; attempt < 10 && !answered; ++attempt) {
        answered = modemCommand("AT&F", nullptr, nullptr);
        if (answerGivenUp())
            break;
    }
    if (!answered)
        return 0;
    char line[modemLineSize];
    if (modemCommand("ATI3", line, nullptr) != 1)
        return 0;
    copyText(modemInfo.currentVersion, line);

    modemInfo.modelCode = modelNone;
    bool vfcSeen = false, notebookSeen = false;
    const ModelEntry* named = nullptr;   // the row of the last model token
    forEachToken(line, "- ", [&](const char* token) {
        if (const ModelEntry* row = ati3Row(token, false)) {
            named = row;
            modemInfo.modelCode = row->code;
            copyText(modemInfo.modelName, row->name);
        } else if (std::strcmp(token, "VFC") == 0) {
            vfcSeen = true;
        } else if (token[0] == 'A' && isDigit(token[1]) && isDigit(token[2])) {
            notebookSeen = true;
        }
    });
    if (!vfcSeen) {
        modemInfo.modelCode = modelUnknown;
    } else if (const ModelEntry* notebook = notebookSeen && named ? ati3Row(named->ati3Token, true) : nullptr) {
        modemInfo.modelCode = notebook->code;
        copyText(modemInfo.modelName, notebook->name);
    }
    if (char* blank = std::strchr(modemInfo.currentVersion, ' '))
        *blank = '\0';
    return 1;
}

void readModelAndFeatures() {
    modemInfo.feature147or149 = false;
    modemInfo.feature153 = false;
    modemInfo.flashCapable = false;
    char features[modemLineSize], name[modemLineSize];
    if (modemCommand("ATI10", features, name) == 1) {
        // Tokens untrimmed: "147, 153" holds " 153", which is no feature.
        forEachToken(features, ",", [](const char* token) {
            if (std::strcmp(token, "147") == 0 || std::strcmp(token, "149") == 0)
                modemInfo.feature147or149 = true;
            else if (std::strcmp(token, "153") == 0)
                modemInfo.feature153 = true;
            else if (std::strcmp(token, "190") == 0 || std::strcmp(token, "191") == 0)
                modemInfo.flashCapable = true;
        });
    }
    // A name captured before a failure still counts.
    if (name[0] == '\0' || std::strncmp(name, "Halvo", 5) != 0)
        return;
    copyText(modemInfo.modelName, name);
    // The newer T28 family shares names with the older one; without feature
    // 153 its rows are passed over for the older family's further down.
    for (const ModelEntry* row = modelCatalogue; row->name; ++row) {
        if (std::strcmp(row->name, modemInfo.modelName) != 0)
            continue;
        modemInfo.modelCode = row->code;
        if ((row->code & modelFamilyMask) != familyNewerT28 || modemInfo.feature153)
            return;
        modemInfo.modelCode = modelUnknown;
    }
}

void checkVfcReport() {
    modemInfo.vfcReported = false;
    char line[modemLineSize];
    if (modemCommand("ATI7", line, nullptr) != 1)
        return;
    size_t n = std::strlen(line);
    if (n >= 3 && std::strcmp(line + n - 3, "VFC") == 0)
        modemInfo.vfcReported = true;
}

int16_t readCountryCode() {
    char line[modemLineSize];
    if (modemCommand("ATI6", line, nullptr) != 1)
        return 0;
    const char* p = line;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    // Only the low 16 bits count, so wrapping arithmetic keeps them exact.
    uint32_t value = 0;
    while (isDigit(*p))
        value = value * 10u + uint32_t(*p++ - '0');
    if (negative)
        value = 0u - value;
    return int16_t(uint16_t(value));
}

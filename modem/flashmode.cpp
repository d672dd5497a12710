// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include <cstring>

#include "platform/debuglog.h"
#include "modem/modem.h"
#include "serial/serial.h"

namespace {

bool equalsIgnoringCase(const char* a, const char* b) {
    auto fold = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
    for (; *a && *b; ++a, ++b)
        if (fold(static_cast<unsigned char>(*a)) != fold(static_cast<unsigned char>(*b)))
            return false;
    return *a == *b;
}

}   // namespace

int identifyFlashMode() {
    char line[modemLineSize];
    for (int attempt = 0; attempt < 12; ++attempt) {
        // An identification line counts only with a ready line after it in
        // the same attempt.
        modemInfo.modelCode = modelNone;
        // An attempt lasts as long as lines come, within the bounds of one
        // exchange.
        limitExchange(exchangePollLimit);
        sendByte('?');
        waitQuiet();
        int ready = 0;
        int lines = 0;
        for (; lines < exchangeLineLimit && readAnswerLine(line, modemLineLimit) != -1; ++lines) {
            if (line[0] == '\0')
                continue;
            if (equalsIgnoringCase(line, "Ready for Flash download")) {
                if (modemInfo.modelCode != modelNone) {
                    ready = 1;
                    break;
                }
                continue;
            }
            for (const ModelEntry* row = modelCatalogue; row->flashModeId; ++row) {
                if (std::strcmp(row->flashModeId, line) == 0) {
                    copyText(modemInfo.currentVersion, line);
                    copyText(modemInfo.modelName, row->name);
                    modemInfo.modelCode = row->code;
                    break;
                }
            }
        }
        bool givenUp = lines >= exchangeLineLimit || exchangeSpent();
        limitExchange(0);
        if (ready)
            return 1;
        if (givenUp) {
            debugLog("*** Answer without end: exchange given up\n");
            return 0;
        }
    }
    return 0;
}

#include <cstring>

#include "control/debuglog.h"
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

}  // namespace

int identifyFlashMode() {
    char line[250];
    for (int attempt = 0; attempt < 12; ++attempt) {
        // An identification line counts only with a ready line after it in
        // the same attempt.
        modemInfo.modelCode = modelNone;
        sendByte('?');
        waitQuiet();
        while (readLine(line, 248) != -1) {
            debugLog("R>%s\r\n", visibleText(line).c_str());
            if (line[0] == '\0')
                continue;
            if (equalsIgnoringCase(line, "Ready for Flash download")) {
                if (modemInfo.modelCode != modelNone)
                    return 1;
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
    }
    return 0;
}

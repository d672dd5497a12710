#include "download/handshake.h"

#include <cstdio>

#include "download/download.h"
#include "modem/modem.h"
#include "platform/clock.h"

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

uint16_t parseChallenge(const char* line) {
    const char* p = line;
    while (isBlank(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hexDigit(p[2]) >= 0)
        p += 2;
    // Only the low 16 bits count, so the sum may wrap freely.
    uint32_t value = 0;
    for (int d; (d = hexDigit(*p)) >= 0; ++p)
        value = value * 16 + static_cast<uint32_t>(d);
    if (negative)
        value = 0u - value;
    return static_cast<uint16_t>(value);
}

uint16_t clockSeed(int64_t now) {
    uint16_t t = static_cast<uint16_t>(static_cast<uint64_t>(now) & 0xFFFF);
    if (t >= challengeBound)
        t = static_cast<uint16_t>(t - 0x8000);
    if (t < 16)
        t = static_cast<uint16_t>(t + 16);
    return t;
}

uint16_t queryChallenge() {
    char answer[249];
    if (modemCommand("ATI98", answer, nullptr) != 1)
        return 0;
    uint16_t challenge = parseChallenge(answer);
    if (challenge >= 16 && challenge < challengeBound)
        return challenge;

    char seedCommand[16];
    snprintf(seedCommand, sizeof seedCommand, "AT_D%04X", static_cast<unsigned>(clockSeed(clockTime())));
    modemCommand(seedCommand, nullptr, nullptr);
    if (modemCommand("ATI98", answer, nullptr) != 1)
        return 0;
    return parseChallenge(answer);
}

void formatFlashCommand(uint16_t challenge, char* out, size_t size) {
    if (challenge == 0) {
        snprintf(out, size, "AT*F\r\n");
        return;
    }
    uint32_t quotient = handshakeDividend / challenge;
    uint32_t remainder = handshakeDividend % challenge;
    snprintf(out, size, "AT*F:%04X%04X\r\n", static_cast<unsigned>(quotient & 0xFFFF),
             static_cast<unsigned>(remainder & 0xFFFF));
}

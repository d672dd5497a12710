#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

extern int progressWindow;

void downloadFirmware(FILE* file, int inFlashMode);
uint16_t queryChallenge();
// Reads an answer line as a hexadecimal number, low 16 bits.
uint16_t parseChallenge(const char* line);

// The flash command for a challenge ("AT*F\r\n" for 0), NUL-terminated.
void formatFlashCommand(uint16_t challenge, char* out, size_t size);
// The clock value sent with "AT_D%04X" when the challenge is unusable.
uint16_t clockSeed(int64_t now);

// One chunk of the payload, unscrambled in place before it is sent.
inline constexpr size_t chunkSize = 24576;
inline constexpr uint16_t pieceSize = 40;
inline constexpr int barColumns = 68;

// Where the progress bar's star goes after `sent` of `total` bytes (0: none yet).
int barColumnFor(uint32_t sent, uint32_t total);

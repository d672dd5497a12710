#pragma once
#include <cstdint>
#include <cstdio>

extern int progressWindow;

void downloadFirmware(FILE* file, int inFlashMode);
uint16_t queryChallenge();
// Reads an answer line as a hexadecimal number, low 16 bits.
uint16_t parseChallenge(const char* line);

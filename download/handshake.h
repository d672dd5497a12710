// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstddef>
#include <cstdint>

// The flash handshake's constants; the modem's firmware holds the same.
inline constexpr uint32_t handshakeDividend = 0xC3A57;   // at most 20 significant bits
inline constexpr uint16_t handshakeSeed = 0x5A3C;
inline constexpr uint16_t challengeBound = handshakeDividend / 16;   // 0xC3A5

static_assert(handshakeDividend < (1u << 20));
static_assert(challengeBound > 0x8000 + 16);

uint16_t queryChallenge();
// Reads an answer line as a hexadecimal number, low 16 bits.
uint16_t parseChallenge(const char* line);
// The flash command for a challenge ("AT*F\r\n" for 0), NUL-terminated.
void formatFlashCommand(uint16_t challenge, char* out, size_t size);
// The clock value sent with "AT_D%04X" when the challenge is unusable.
uint16_t clockSeed(int64_t now);

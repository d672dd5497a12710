#pragma once
#include <cstdint>

// The flash handshake's constants; the modem's firmware holds the same.
inline constexpr uint32_t handshakeDividend = 0xC3A57;           // at most 20 significant bits
inline constexpr uint16_t handshakeSeed = 0x5A3C;
inline constexpr uint16_t challengeBound = handshakeDividend / 16;  // 0xC3A5

static_assert(handshakeDividend < (1u << 20));
static_assert(challengeBound > 0x8000 + 16);

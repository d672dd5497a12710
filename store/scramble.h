// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstddef>
#include <cstdint>

// The running payload key: key n = (start + n * step) mod 256. Shared by the
// block store, the download and the packer.
inline constexpr uint8_t scrambleStart = 0x5B;
inline constexpr uint8_t scrambleStep = 0x1D;

// XORs `length` bytes in place with the running key, which advances per byte.
inline void scrambleBytes(uint8_t* data, size_t length, uint8_t& key) {
    for (size_t i = 0; i < length; ++i) {
        data[i] ^= key;
        key = static_cast<uint8_t>(key + scrambleStep);
    }
}

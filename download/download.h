// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "download/handshake.h"

void downloadFirmware(FILE* file, int inFlashMode);
// Takes the block's payload at the file's position into memory (unless it is
// there already); false, logged and shown, when it cannot be read whole.
bool takePayload(FILE* file);
// Demo firmware in the taken payload, on a real port: logged and shown, true.
bool demoFirmwareRefused();

// One chunk of the payload, unscrambled in place before it is sent.
inline constexpr size_t chunkSize = 24576;
inline constexpr uint16_t pieceSize = 40;
inline constexpr int barColumns = 68;

// Where the progress bar's star goes after `sent` of `total` bytes (0: none yet).
int barColumnFor(uint32_t sent, uint32_t total);

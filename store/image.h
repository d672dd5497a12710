// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// The executable image at the front of the program file, behind which the
// firmware blocks stand, and the file reads it and the block walk share.

// Where the executable image ends: the MZ rule, or for an ELF file the end of
// the ELF file proper. Returns false when the header cannot give an end.
bool imageEnd(FILE* file, uint32_t& end);

// The size of a regular file; false for anything else.
bool fileSize(FILE* file, uint64_t& size);
// Exactly `length` bytes from `offset`; false when the file ends first or the
// seek or read fails.
bool readAt(FILE* file, uint64_t offset, void* buffer, size_t length);

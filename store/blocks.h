// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include "store/catalogue.h"

inline constexpr uint16_t blockMagic = 0xABCD;
inline constexpr int blockHeaderSize = 56;
inline constexpr int versionTextSize = 48;

struct BlockHeader {
    uint16_t magic;
    uint32_t payloadLength;
    ModelCode code;
    char versionText[versionTextSize];   // always NUL-terminated after a read (at most 47 characters kept)
};

// The header that findBlock read last.
extern BlockHeader currentBlockHeader;

// Inventory, built once by buildInventory().
extern std::string versions;   // at most 77 characters
extern std::string coverageLine;
extern CarriedFamily carriedFamily;
extern bool carriesInternational;
extern bool carriesGerman;
extern bool carriesVoice;

// Opens the program file and walks its blocks. Returns the file positioned
// at the payload of the first block whose code matches outside ignoreMask, or
// nullptr. The caller closes a returned file.
FILE* findBlock(const std::string& programPath, ModelCode code, uint16_t ignoreMask);
void buildInventory(const std::string& programPath);
// After a look-up that found nothing: what broke the chain of blocks before
// its end ("block header cut short at offset N"), or "" when the chain was
// sound, so that no block fits indeed. Blocks behind a break are never found.
const char* blockChainDamage();

// Why a program file offers no firmware at all, for messages: empty when it
// carries a block, else "PATH carries no firmware blocks" or "PATH is not a
// Torvane program file" (a payload file given in its place, say).
std::string noFirmwareReason(const std::string& programPath);

// The shortest payload the program sends: the progress bar needs a byte per
// column, and no real firmware is smaller.
inline constexpr uint32_t minimumPayload = 68;
// A block the program may send: a version to judge the upgrade by (an empty
// one would pass any modem) and a payload of at least minimumPayload bytes.
bool blockIsSendable(const BlockHeader& header);

// The plain payload of demo firmware, made for the simulated modems, begins
// with this line (a boot loader skips text before the first record). It
// survives repacking, so the program can refuse to flash it into a real
// modem, which it would leave without working firmware.
inline constexpr char demoFirmwareMark[] = "; Torvane demo firmware, for the simulated line only\r\n";

// The plain payload of the block about to be sent, taken whole into memory
// before the flash command: what the modem receives is what was stored and
// checked, whatever happens to the file meanwhile.
struct LoadedPayload {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t length = 0;
    bool loaded = false;
};
extern LoadedPayload loadedPayload;
// Reads currentBlockHeader's payloadLength bytes from the file's position
// (the header just before it) and unscrambles them; the position is kept.
// 0 and why when the file ends early, a read fails, or the file changed
// while it was read (a new copy written over it).
int loadPayload(FILE* file, std::string& why);
void dropPayload();
// Whether the loaded payload is demo firmware: the mark's text stands in it.
// Records hold only hex digits, so the text can only stand where the boot
// loader skips it, wherever that is (after a leading line end, or behind
// text that a repacking put first).
bool payloadIsDemo();

// Opens a regular file for reading ("rb"); nullptr for anything else
// (missing, unreadable, a directory, a device or a pipe).
FILE* openProgramFile(const char* path);

// Decodes a 56-byte header as stored in the file.
void decodeBlockHeader(const uint8_t raw[blockHeaderSize], BlockHeader& header);
void encodeBlockHeader(const BlockHeader& header, uint8_t raw[blockHeaderSize]);

// A whole stored block: the header and the payload scrambled from
// scrambleStart. The version is cut to the 47 characters the header keeps.
std::string encodeBlock(ModelCode code, const std::string& version, const std::string& plainPayload);

// How a walk over the blocks behind the image ended.
enum BlockWalkResult {
    walkStopped = 1,           // the visitor took a block; the file stands at its payload
    walkClean = 0,             // the last block ends where the file ends (or there are none)
    walkNoImage = -1,          // no image end within the file, or not a regular file
    walkShortHeader = -2,      // fewer than 56 bytes where the next header should stand
    walkForeignTag = -3,       // a header without the block tag
    walkPayloadPastEnd = -4,   // a payload that runs past the end of the file
};

// Called for each sound block, in file order, with the file positioned at its
// payload. Returning true stops the walk there.
using BlockVisitor = bool (*)(uint64_t offset, const BlockHeader& header, void* context);

// Walks the chain of blocks from the image end on. `stopOffset`, when given,
// receives the offset where the walk ended (the taken block's header, the end
// of the file, or the place of the fault).
int walkBlocks(FILE* file, BlockVisitor visit, void* context, uint64_t* stopOffset);

// A short description of a walk result, for messages.
const char* blockWalkText(int result);

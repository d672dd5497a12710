#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include "store/catalogue.h"

inline constexpr uint16_t blockMagic = 0xABCD;
inline constexpr int blockHeaderSize = 56;

struct BlockHeader {
    uint16_t magic;
    uint32_t payloadLength;
    ModelCode code;
    char versionText[48];   // always NUL-terminated after a read (at most 47 characters kept)
};

// The header that findBlock read last.
extern BlockHeader currentBlockHeader;

// Inventory, built once by buildInventory().
extern std::string versions;      // at most 77 characters
extern std::string coverageLine;
extern int carriedFamily;         // 0 none, 1 14.4k, 2 older T28, 3 newer T28
extern bool carriesInternational;
extern bool carriesGerman;
extern bool carriesVoice;

// Opens options.programPath and walks its blocks. Returns the file positioned
// at the payload of the first block whose code matches outside ignoreMask, or
// nullptr. The caller closes a returned file.
FILE* findBlock(ModelCode code, uint16_t ignoreMask);
void buildInventory();

// Where the executable image ends: the MZ rule, or for an ELF file the end of
// the ELF file proper. Returns false when the header cannot give an end.
bool imageEnd(FILE* file, uint32_t& end);

// Decodes a 56-byte header as stored in the file.
void decodeBlockHeader(const uint8_t raw[blockHeaderSize], BlockHeader& header);
void encodeBlockHeader(const BlockHeader& header, uint8_t raw[blockHeaderSize]);

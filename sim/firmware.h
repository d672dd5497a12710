// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The firmware payload that a HalvoFax boot loader takes, as the program
// streams it (the plain bytes, after unscrambling): Intel HEX text.
//
//   :LLAAAATT<data>CC CR LF
//
// LL    number of data bytes (00 to FF)
// AAAA  the 16-bit load offset
// TT    00 data, 01 end of file, 02 extended segment address (data: the
//       segment, base = segment * 16), 04 extended linear address (data:
//       the upper 16 bits of the address), 03 and 05 start address (taken
//       and ignored)
// CC    two's complement of the sum of every byte before it, so that the
//       bytes of a record add up to 0 modulo 256
//
// Hex digits may be in either case. Between records the loader skips CR,
// LF and anything else up to the next ':'; within a record only hex
// digits may stand. Every record is checked: its digits, its length, its
// checksum, its type, and that its data lie inside the flash (512 KB from
// address 0). The end-of-file record has no data and ends the load.
//
// The image in the flash, from address 0:
//   0x00  the magic "HVFW"
//   0x04  the model code it was built for, little-endian; the loader
//         refuses another model's image (it takes the other T28 family's
//         and another region's or voice variant's on purpose), 0 names none
//   0x08  the image length, little-endian
//   0x10  the version text, NUL-padded in 48 bytes (at most 47 characters):
//         what the modem reports in its ATI3 line after it restarts
//   0x40  the code (here: filler made from the version text)
// The generator writes the image in data records of 16 bytes, an extended
// linear address record before the first record and at each 64 KB step,
// and the end-of-file record last.

inline constexpr uint32_t firmwareFlashSize = 0x80000;
inline constexpr char firmwareMagic[] = "HVFW";
inline constexpr uint32_t firmwareVersionAddress = 0x10;
inline constexpr size_t firmwareVersionSize = 48;
inline constexpr size_t firmwareHeaderSize = 0x40;
inline constexpr size_t hexRecordMaxChars = 1 + 2 * (5 + 255);   // ':' and the digits

enum : uint8_t {
    hexData = 0x00,
    hexEndOfFile = 0x01,
    hexSegment = 0x02,
    hexStartSegment = 0x03,
    hexLinear = 0x04,
    hexStartLinear = 0x05,
};

struct HexRecord {
    uint8_t type = 0;
    uint16_t offset = 0;
    std::vector<uint8_t> data;
};

// An image of `size` bytes (at least the header) holding `version` (cut to
// 47 characters).
std::vector<uint8_t> makeFirmwareImage(const std::string& version, size_t size, uint16_t code = 0);
// The Intel HEX text of an image loaded at address 0.
std::string encodeFirmwareHex(const std::vector<uint8_t>& image, unsigned recordSize = 16);
// Both in one: the plain payload of a firmware block.
std::string makeFirmwarePayload(const std::string& version, size_t imageSize, uint16_t code = 0);
// A payload of exactly `length` bytes: a loadable image, padded with line
// ends between its records where the loader skips them. A length below the
// smallest image's payload gets that payload, longer than asked.
std::string payloadOfLength(const std::string& version, size_t length, uint16_t code = 0);

// One record's text, from ':' to the last checksum digit (no CR or LF).
// Returns false when it is not a sound record.
bool parseHexRecord(const char* text, size_t length, HexRecord& record);
std::string formatHexRecord(const HexRecord& record);

// Loads records into a flash image, as the boot loader does.
struct FirmwareLoader {
    std::vector<uint8_t> flash;   // erased (0xFF) until written
    uint32_t base = 0;            // from the last 02 or 04 record
    bool ended = false;           // the end-of-file record was taken
    unsigned records = 0;         // records taken
    FirmwareLoader();
    // The record's data address range, or false when it leaves the flash.
    bool dataRange(const HexRecord& record, uint32_t& first, uint32_t& end) const;
    // Returns false when the record cannot be taken.
    bool take(const HexRecord& record);
};

// The version text that an image in flash holds: printable characters from
// the version address up to the first NUL or erased byte.
std::string firmwareVersionOf(const std::vector<uint8_t>& flash);

struct FirmwareCheck {
    bool ok = false;
    std::string error;   // why not, with the record number
    std::string version;
    uint32_t highestAddress = 0;   // one past the last byte written
    FirmwareLoader loader;
};
// Checks a whole payload as the loader would: every record sound, an
// end-of-file record last.
FirmwareCheck checkFirmwarePayload(const uint8_t* data, size_t length);
inline FirmwareCheck checkFirmwarePayload(const std::string& payload) {
    return checkFirmwarePayload(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
}

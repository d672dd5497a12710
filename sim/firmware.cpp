// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "sim/firmware.h"

#include <cstdio>

namespace {

// Makes Intel HEX firmware payloads and reads them back as a boot loader would. For making,
// makeFirmwareImage lays out header, version text and filler, and encodeFirmwareHex cuts the image
// into records. For checking, checkFirmwarePayload finds each record, has parseHexRecord validate
// it and hands it to a FirmwareLoader, whose base carries over from an address record to the data
// records after it. Records must therefore be taken in order, and parsed first, since take indexes
// data bytes without checking their number.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Lowest byte first: 0x0301 in two bytes is stored as 01 03. The caller makes sure that at + bytes
// lies inside the image.
void putLe(std::vector<uint8_t>& image, size_t at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        image[at + i] = uint8_t(value >> (8 * i));
}

}   // namespace

std::vector<uint8_t> makeFirmwareImage(const std::string& version, size_t size, uint16_t code) {
    // Raising the size to the header's length is what lets the fixed header writes below go
    // without bounds checks.
    if (size < firmwareHeaderSize)
        size = firmwareHeaderSize;
    if (size > firmwareFlashSize)
        size = firmwareFlashSize;
    std::vector<uint8_t> image(size, 0);
    for (size_t i = 0; i < 4; ++i)
        image[i] = uint8_t(firmwareMagic[i]);
    putLe(image, 4, code, 2);
    putLe(image, 8, uint32_t(size), 4);
    // At most 47 characters are copied, so the last byte of the field keeps its initial 0 and ends
    // the text.
    for (size_t i = 0; i < version.size() && i < firmwareVersionSize - 1; ++i)
        image[firmwareVersionAddress + i] = uint8_t(version[i]);
    // Filler that differs between versions, so that a mixed-up image shows.
    uint32_t x = 2166136261u;
    // An FNV-1a hash of the version seeds the generator below, so equal versions give equal
    // filler.
    for (char c : version)
        x = (x ^ uint8_t(c)) * 16777619u;
    for (size_t i = firmwareHeaderSize; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods.
        image[i] = uint8_t(x >> 24);
    }
    return image;
}

// The end-of-file record shows the checksum: count 0, offset 0 and type 1 add up to 01, whose
// negative is FF, giving ":00000001FF".
std::string formatHexRecord(const HexRecord& record) {
    char buf[16];
    std::string text = ":";
    uint8_t sum = uint8_t(record.data.size() + (record.offset >> 8) + record.offset + record.type);
    std::snprintf(buf, sizeof buf, "%02X%04X%02X", unsigned(record.data.size() & 0xFF), unsigned(record.offset),
                  unsigned(record.type));
    text += buf;
    for (uint8_t b : record.data) {
        std::snprintf(buf, sizeof buf, "%02X", unsigned(b));
        text += buf;
        sum = uint8_t(sum + b);
    }
    std::snprintf(buf, sizeof buf, "%02X", unsigned(uint8_t(-sum)));
    text += buf;
    return text;
}

std::string encodeFirmwareHex(const std::vector<uint8_t>& image, unsigned recordSize) {
    // A size of 0 would never advance the loop, and more than 255 does not fit the one-byte count.
    if (recordSize == 0 || recordSize > 255)
        recordSize = 16;
    std::string text;
    // No image address has this upper half, so the first pass writes an address record even for
    // address 0.
    uint32_t upper = 0xFFFFFFFF;
    for (size_t at = 0; at < image.size();) {
        if ((at >> 16) != upper) {
            upper = uint32_t(at >> 16);
            HexRecord linear{hexLinear, 0, {uint8_t(upper >> 8), uint8_t(upper)}};
            text += formatHexRecord(linear) + "\r\n";
        }
        // A record never crosses a 64 KB step.
        size_t n = recordSize;
        // The 16-bit offset cannot run on past the step. At 0xFFF8 with 16-byte records, 8 bytes
        // go out, and the rest follows a new address record.
        size_t toStep = 0x10000 - (at & 0xFFFF);
        if (n > toStep)
            n = toStep;
        if (n > image.size() - at)
            n = image.size() - at;
        HexRecord data{hexData, uint16_t(at & 0xFFFF),
                       std::vector<uint8_t>(image.begin() + at, image.begin() + at + n)};
        text += formatHexRecord(data) + "\r\n";
        at += n;
    }
    text += formatHexRecord(HexRecord{hexEndOfFile, 0, {}}) + "\r\n";
    return text;
}

std::string makeFirmwarePayload(const std::string& version, size_t imageSize, uint16_t code) {
    return encodeFirmwareHex(makeFirmwareImage(version, imageSize, code));
}

// The first guess leaves out the address and end records, so it may be too long and is cut by 16
// bytes until it fits. For length 1000, 352 image bytes make 1020 characters, 336 make 975, and 25
// line ends fill the gap.
std::string payloadOfLength(const std::string& version, size_t length, uint16_t code) {
    // Each record of 16 image bytes takes 45 payload bytes.
    size_t image = length / 45 * 16 + 16;
    std::string payload;
    do {
        image -= 16;
        payload = makeFirmwarePayload(version, image < firmwareHeaderSize ? firmwareHeaderSize : image, code);
    } while (payload.size() > length && image > firmwareHeaderSize);
    // The last ':' starts the end-of-file record; padding goes before it because the load stops
    // there.
    size_t endRecord = payload.rfind(':');
    if (payload.size() < length)
        payload.insert(endRecord, std::string(length - payload.size(), '\n'));
    return payload;
}

bool parseHexRecord(const char* text, size_t length, HexRecord& record) {
    // The shortest record is ':' and five bytes: count, two offset bytes, type and checksum.
    if (length < 11 || text[0] != ':' || (length - 1) % 2 != 0)
        return false;
    size_t count = (length - 1) / 2;
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        int hi = hexValue(text[1 + 2 * i]), lo = hexValue(text[2 + 2 * i]);
        if (hi < 0 || lo < 0)
            return false;
        bytes[i] = uint8_t(hi * 16 + lo);
    }
    // The count byte must agree with the text, as in ":00000001FF", where 0 + 5 bytes are present.
    if (bytes[0] + 5u != count)
        return false;
    uint8_t sum = 0;
    for (uint8_t b : bytes)
        sum = uint8_t(sum + b);
    if (sum != 0)
        return false;
    // The record is filled before its type is judged, so its contents count only when true is
    // returned.
    record.type = bytes[3];
    record.offset = uint16_t(bytes[1] << 8 | bytes[2]);
    record.data.assign(bytes.begin() + 4, bytes.end() - 1);
    switch (record.type) {
    case hexData: return true;
    case hexEndOfFile: return record.data.empty();
    case hexSegment:
    case hexLinear: return record.data.size() == 2;
    case hexStartSegment:
    case hexStartLinear: return record.data.size() == 4;
    default: return false;
    }
}

FirmwareLoader::FirmwareLoader() : flash(firmwareFlashSize, 0xFF) {}

// Both tests are needed: with base 0xFFFF0000, offset 0xFFFF and 255 data bytes, end wraps to
// 0xFE, and only first shows that the range is outside.
bool FirmwareLoader::dataRange(const HexRecord& record, uint32_t& first, uint32_t& end) const {
    first = base + record.offset;
    end = first + uint32_t(record.data.size());
    return first < firmwareFlashSize && end <= firmwareFlashSize;
}

bool FirmwareLoader::take(const HexRecord& record) {
    if (ended)
        return false;
    switch (record.type) {
    case hexData: {
        uint32_t first, end;
        // The whole range is checked before the first write, so a refused record leaves the flash
        // unchanged.
        if (!dataRange(record, first, end))
            return false;
        for (size_t i = 0; i < record.data.size(); ++i)
            flash[first + i] = record.data[i];
        break;
    }
    case hexEndOfFile: ended = true; break;
    // A segment of 0x1000 and a linear value of 0x0001 both set the base to 0x10000.
    case hexSegment: base = uint32_t(record.data[0] << 8 | record.data[1]) << 4; break;
    case hexLinear: base = uint32_t(record.data[0] << 8 | record.data[1]) << 16; break;
    default: break;
    }
    ++records;
    return true;
}

std::string firmwareVersionOf(const std::vector<uint8_t>& flash) {
    std::string version;
    for (size_t i = 0; i < firmwareVersionSize - 1; ++i) {
        size_t at = firmwareVersionAddress + i;
        if (at >= flash.size())
            break;
        uint8_t c = flash[at];
        // NUL and erased 0xFF both fall outside this range, as does any other unprintable byte,
        // and each ends the text.
        if (c < 0x20 || c > 0x7E)
            break;
        version += char(c);
    }
    return version;
}

FirmwareCheck checkFirmwarePayload(const uint8_t* data, size_t length) {
    FirmwareCheck check;
    size_t i = 0;
    unsigned number = 0;
    while (i < length && !check.loader.ended) {
        if (data[i] != ':') {
            ++i;
            continue;
        }
        size_t start = i;
        // A record runs to the line end, so two on one line are parsed as one and refused at the
        // second ':'.
        while (i < length && data[i] != '\r' && data[i] != '\n')
            ++i;
        ++number;
        HexRecord record;
        const char* text = reinterpret_cast<const char*>(data + start);
        // The order matters: take may see only a record that parseHexRecord has accepted.
        if (i - start > hexRecordMaxChars || !parseHexRecord(text, i - start, record) || !check.loader.take(record)) {
            check.error = "bad record " + std::to_string(number);
            return check;
        }
        if (record.type == hexData) {
            uint32_t first, end;
            // The result can be ignored, since take has just accepted this same range and a data
            // record does not move the base.
            check.loader.dataRange(record, first, end);
            // Data records may come in any address order, so the maximum is kept rather than the
            // last end.
            if (end > check.highestAddress)
                check.highestAddress = end;
        }
    }
    if (!check.loader.ended) {
        check.error = "no end-of-file record";
        return check;
    }
    check.ok = true;
    check.version = firmwareVersionOf(check.loader.flash);
    return check;
}

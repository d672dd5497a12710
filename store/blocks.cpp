// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "store/blocks.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/debuglog.h"
#include "store/image.h"
#include "store/scramble.h"

// Finds, checks and loads firmware payloads stored as a chain of header-plus-payload blocks behind
// an executable image. A walk takes the image's end from its DOS or ELF header, then steps from
// block to block, handing each sound header to a visitor that decides whether to stop. The
// look-up, the inventory and the no-firmware message are all such walks with different visitors.
// Loading relies on a preceding look-up: it needs the returned file still standing at the payload
// and the global current header still describing that block. Results stay in globals that the next
// call overwrites.
BlockHeader currentBlockHeader;

std::string versions;
std::string coverageLine;
CarriedFamily carriedFamily = carriedNone;
bool carriesInternational = false;
bool carriesGerman = false;
bool carriesVoice = false;

namespace {

// Low byte first whatever the host's order: the bytes CD AB give 0xABCD.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t get32(const uint8_t* p) {
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The counterpart of get32: 56 is stored as 38 00 00 00.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// What findBlock passes through the walk's context pointer: the code sought and the bits in which
// it must agree.
struct Wanted {
    uint16_t code;
    uint16_t keep;
};

bool matchBlock(uint64_t, const BlockHeader& header, void* context) {
    const Wanted* wanted = static_cast<const Wanted*>(context);
    // Recorded before the comparison, so a search that finds nothing leaves the last sound block's
    // header here. buildInventory reproduces this.
    currentBlockHeader = header;
    // With keep = 0xFFF0, the codes 0x1234 and 0x1237 both reduce to 0x1230 and match.
    return (header.code & wanted->keep) == (wanted->code & wanted->keep);
}

// Never takes a block, so the walk goes on to the end of the chain or its first break.
bool collectBlock(uint64_t, const BlockHeader& header, void* context) {
    static_cast<std::vector<BlockHeader>*>(context)->push_back(header);
    return false;
}

}   // namespace

FILE* openProgramFile(const char* path) {
    // Non-blocking so that a pipe planted at the path cannot hang the open.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    // Testing the open descriptor instead of the path makes sure the file tested is the file read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    // Non-blocking mode was wanted for the open alone; later reads through the stream should
    // behave normally.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* file = fdopen(fd, "rb");
    // Once fdopen succeeds the stream owns the descriptor and fclose releases both; on failure it
    // must be closed here.
    if (!file)
        ::close(fd);
    return file;
}

// The stored fields are packed at offsets 0, 2, 6 and 8, with no padding, so they are picked out
// one by one rather than copied over the structure.
void decodeBlockHeader(const uint8_t raw[blockHeaderSize], BlockHeader& header) {
    header.magic = get16(raw);
    header.payloadLength = get32(raw + 2);
    header.code = get16(raw + 6);
    // Up to the first NUL, at most 47 characters; nothing after it is kept.
    std::memset(header.versionText, 0, sizeof header.versionText);
    for (int i = 0; i < versionTextSize - 1 && raw[8 + i] != 0; ++i)
        header.versionText[i] = static_cast<char>(raw[8 + i]);
}

void encodeBlockHeader(const BlockHeader& header, uint8_t raw[blockHeaderSize]) {
    put16(raw, header.magic);
    put32(raw + 2, header.payloadLength);
    put16(raw + 6, header.code);
    // Zeroing the whole field first keeps stray bytes behind the text out of the file and leaves
    // at least one NUL at its end.
    std::memset(raw + 8, 0, versionTextSize);
    for (int i = 0; i < versionTextSize - 1 && header.versionText[i] != 0; ++i)
        raw[8 + i] = static_cast<uint8_t>(header.versionText[i]);
}

std::string encodeBlock(ModelCode code, const std::string& version, const std::string& plainPayload) {
    // Zeroed because the copy of the version below adds no terminator; the last byte stays NUL.
    BlockHeader header{};
    header.magic = blockMagic;
    header.payloadLength = static_cast<uint32_t>(plainPayload.size());
    header.code = code;
    version.copy(header.versionText, versionTextSize - 1);
    std::string block(blockHeaderSize, '\0');
    block.reserve(blockHeaderSize + plainPayload.size());
    encodeBlockHeader(header, reinterpret_cast<uint8_t*>(block.data()));
    block += plainPayload;
    uint8_t key = scrambleStart;
    // Only the payload is scrambled, in place in the new string, so walkBlocks can read headers
    // directly. loadPayload undoes it with the same call from the same starting key.
    scrambleBytes(reinterpret_cast<uint8_t*>(block.data()) + blockHeaderSize, plainPayload.size(), key);
    return block;
}

int walkBlocks(FILE* file, BlockVisitor visit, void* context, uint64_t* stopOffset) {
    uint64_t position = 0;
    // Captures `position` by reference, so each exit reports how far the walk had come; before the
    // image end is known that is 0.
    auto finish = [&](int result) {
        if (stopOffset)
            *stopOffset = position;
        return result;
    };
    uint32_t end;
    uint64_t size;
    if (!fileSize(file, size) || !imageEnd(file, end))
        return finish(walkNoImage);
    position = end;
    if (position > size)
        return finish(walkNoImage);
    // Each step moves forward by at least one header, so the walk ends.
    for (;;) {
        // Ending exactly at the file's end is the one clean finish. This also covers an image with
        // nothing behind it.
        if (position == size)
            return finish(walkClean);
        uint8_t raw[blockHeaderSize];
        if (!readAt(file, position, raw, sizeof raw))
            return finish(walkShortHeader);
        BlockHeader header;
        decodeBlockHeader(raw, header);
        // The tag is tested before the length is used, since in foreign data the length would mean
        // nothing.
        if (header.magic != blockMagic)
            return finish(walkForeignTag);
        // The sum is made in 64 bits, so even the largest 32-bit length cannot wrap. A header at
        // 1000 with a 100-byte payload puts the next header at 1156.
        const uint64_t next = position + blockHeaderSize + header.payloadLength;
        // A block whose payload is cut short is damaged: neither it nor
        // anything behind it is offered.
        if (next > size)
            return finish(walkPayloadPastEnd);
        // Without a visitor the walk merely checks the chain. Reading the header has left the file
        // at the payload, which is what the visitor is promised.
        if (visit && visit(position, header, context)) {
            // Leave the file at the payload, whatever the visitor did.
            if (fseeko(file, static_cast<off_t>(position + blockHeaderSize), SEEK_SET) != 0)
                return finish(walkShortHeader);
            return finish(walkStopped);
        }
        // The next header is read at an absolute offset, so a visitor that moved the file position
        // does not disturb the walk.
        position = next;
    }
}

const char* blockWalkText(int result) {
    switch (result) {
    case walkStopped: return "block taken";
    case walkClean: return "blocks end with the file";
    case walkNoImage: return "no executable image end within the file";
    case walkShortHeader: return "block header cut short";
    case walkForeignTag: return "not a block header";
    case walkPayloadPastEnd: return "block payload runs past the end of the file";
    }
    return "unknown";
}

namespace {

// Belongs to the latest findBlock call; noFirmwareReason and buildInventory leave it alone.
std::string chainDamage;

// A chain that breaks off behind the image: what and where ("" when sound).
std::string chainDamageText(int walkResult, uint64_t offset) {
    // A missing image is not a broken chain, so walkNoImage yields "" just as the two sound
    // endings do.
    if (walkResult != walkShortHeader && walkResult != walkForeignTag && walkResult != walkPayloadPastEnd)
        return "";
    return std::string(blockWalkText(walkResult)) + " at offset " + std::to_string(offset);
}

}   // namespace

FILE* findBlock(const std::string& programPath, ModelCode code, uint16_t ignoreMask) {
    // Both results are cleared before the open, so a file that cannot be opened leaves nothing
    // from an earlier search behind.
    std::memset(&currentBlockHeader, 0, sizeof currentBlockHeader);
    chainDamage.clear();
    FILE* file = openProgramFile(programPath.c_str());
    if (!file)
        return nullptr;
    // The complement is computed as an int and has to be narrowed back to 16 bits.
    Wanted wanted{code, static_cast<uint16_t>(~ignoreMask)};
    uint64_t stop = 0;
    int result = walkBlocks(file, matchBlock, &wanted, &stop);
    chainDamage = chainDamageText(result, stop);
    // The file stays open for the caller; on every other outcome it is closed here.
    if (result == walkStopped)
        return file;
    fclose(file);
    return nullptr;
}

// The pointer refers to the stored text and should be copied if it is needed after another
// findBlock.
const char* blockChainDamage() { return chainDamage.c_str(); }


namespace {

bool anyBlock(uint64_t, const BlockHeader&, void*) { return true; }

}   // namespace

// Taking the first block of any code means that one sound block is enough for an empty answer,
// even when the chain breaks further on. The current header is not touched.
std::string noFirmwareReason(const std::string& programPath) {
    FILE* file = openProgramFile(programPath.c_str());
    if (!file)
        return "cannot read " + programPath;
    uint64_t stop = 0;
    const int walk = walkBlocks(file, anyBlock, nullptr, &stop);
    fclose(file);
    switch (walk) {
    case walkStopped: return "";
    case walkClean: return programPath + " carries no firmware blocks";
    case walkNoImage: return programPath + " is not a Torvane program file";
    }
    // Reached when the chain breaks before its first sound block; the walk's result and offset go
    // into the message.
    return programPath + " carries no firmware blocks (" + blockWalkText(walk) + " at offset " + std::to_string(stop) +
           ")";
}

bool blockIsSendable(const BlockHeader& header) {
    // Judged from the header alone: with a version present, a length of 67 is refused and 68
    // passes.
    return header.versionText[0] != '\0' && header.payloadLength >= minimumPayload;
}

LoadedPayload loadedPayload;

// Assigning an empty payload frees the old bytes and resets the length and the flag together.
void dropPayload() { loadedPayload = LoadedPayload{}; }

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
    // The change time is compared too because a modification time can be set back after a write.
    // The access time is left out, as reading may alter it.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The header before the payload still says what the check showed.
bool headerStands(FILE* file, uint64_t payloadAt) {
    uint8_t raw[blockHeaderSize];
    BlockHeader header;
    // The first test keeps the unsigned subtraction from wrapping when fewer than 56 bytes precede
    // the payload.
    if (payloadAt < blockHeaderSize || !readAt(file, payloadAt - blockHeaderSize, raw, sizeof raw))
        return false;
    decodeBlockHeader(raw, header);
    // All 48 text bytes can be compared because decoding zeroes everything behind the first NUL.
    return header.magic == currentBlockHeader.magic && header.payloadLength == currentBlockHeader.payloadLength &&
           header.code == currentBlockHeader.code &&
           std::memcmp(header.versionText, currentBlockHeader.versionText, versionTextSize) == 0;
}

}   // namespace

int loadPayload(FILE* file, std::string& why) {
    // Dropping the old payload first means that a failure below leaves nothing loaded, rather than
    // the previous block's bytes.
    dropPayload();
    const uint32_t length = currentBlockHeader.payloadLength;
    struct stat before, after;
    off_t at = ftello(file);
    if (at < 0 || fstat(fileno(file), &before) != 0) {
        why = std::string("cannot read the program file: ") + std::strerror(errno);
        return 0;
    }
    // Tested before the allocation, so a length the file cannot hold does not claim memory for
    // nothing.
    if (uint64_t(at) + length > uint64_t(before.st_size)) {
        why = "the program file ends inside the payload";
        return 0;
    }
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[length ? length : 1]);
    if (!bytes) {
        why = "no memory for a payload of " + std::to_string(length) + " byte";
        return 0;
    }
    // An error flag left by earlier use of the stream would otherwise be blamed on this read.
    clearerr(file);
    size_t got = std::fread(bytes.get(), 1, length, file);
    // errno is saved at once because the header check and the seek below may change it. A value of
    // 0 with too few bytes means the file simply ended.
    int readErrno = std::ferror(file) ? errno : 0;
    // Runs after the payload read, so a header replaced in the meantime shows up. It moves the
    // file position, which the next step restores for success and failure alike.
    bool headerKept = headerStands(file, uint64_t(at));
    fseeko(file, at, SEEK_SET);
    if (got != length) {
        why = readErrno ? std::string("reading the payload failed: ") + std::strerror(readErrno)
                        : "the program file ended after " + std::to_string(got) + " of " + std::to_string(length) +
                              " payload byte";
        return 0;
    }
    if (fstat(fileno(file), &after) != 0 || !sameFile(before, after) || !headerKept) {
        why = "the program file changed while its payload was read";
        return 0;
    }
    // The bytes are unscrambled and published only once every check has passed, so loadedPayload
    // never holds a partial or doubtful payload.
    uint8_t key = scrambleStart;
    scrambleBytes(bytes.get(), length, key);
    loadedPayload.bytes = std::move(bytes);
    loadedPayload.length = length;
    loadedPayload.loaded = true;
    return 1;
}

// Needs a successful loadPayload first; with nothing loaded the answer is false. The mark occupies
// 55 bytes with its NUL, so 55 - 1 - 2 = 52 characters are searched for.
bool payloadIsDemo() {
    if (!loadedPayload.loaded)
        return false;
    // The mark's text without its line end: a payload whose line ends were
    // converted is still the demo firmware.
    constexpr size_t markLength = sizeof demoFirmwareMark - 1 - 2;
    const uint8_t* bytes = loadedPayload.bytes.get();
    // The search goes by length, since the payload has no terminator and may contain NUL bytes.
    return memmem(bytes, loadedPayload.length, demoFirmwareMark, markLength) != nullptr;
}

void buildInventory(const std::string& programPath) {
    versions.clear();
    carriedFamily = carriedNone;
    carriesInternational = false;
    carriesGerman = false;
    carriesVoice = false;

    // One walk over the blocks serves every row: the row's block is the first
    // in file order with its code, as findBlock(row code, 0) would find it,
    // and the current header ends as that look-up would leave it.
    std::vector<BlockHeader> carried;
    std::string damage;
    // Stays zeroed when the file cannot be opened or has no sound block.
    std::memset(&currentBlockHeader, 0, sizeof currentBlockHeader);
    if (FILE* file = openProgramFile(programPath.c_str())) {
        uint64_t stop = 0;
        const int walk = walkBlocks(file, collectBlock, &carried, &stop);
        damage = chainDamageText(walk, stop);
        fclose(file);
    }
    // The catalogue ends with a row whose name is null. Its order, not the order of the blocks,
    // decides how the versions are listed.
    for (const ModelEntry* row = modelCatalogue; row->name; ++row) {
        const BlockHeader* found = nullptr;
        for (const BlockHeader& header : carried) {
            if (header.code == row->code) {
                found = &header;
                break;
            }
        }
        // A row without a block takes the last header of the chain, as matchBlock would have left
        // it after a failed search.
        if (found || !carried.empty())
            currentBlockHeader = found ? *found : carried.back();
        if (found) {
            // The first entries are set nine spaces apart, later ones two: at 33 characters the
            // wide gap is still used, at 34 the narrow one.
            if (!versions.empty())
                versions += versions.size() > 33 ? "  " : "         ";
            versions += row->label;
            versions += ": ";
            versions += currentBlockHeader.versionText;
            debugLog("%s: %s\n", row->label, visibleText(currentBlockHeader.versionText).c_str());
            // When rows of several families are found, the last one decides.
            if (const ModelFamily* family = familyOf(row->code))
                carriedFamily = family->carried;
            if (row->code & voiceBit)
                carriesVoice = true;
            if ((row->code & regionMask) == regionInternational)
                carriesInternational = true;
            if ((row->code & regionMask) == regionGerman)
                carriesGerman = true;
        }
        // The full text is logged before it is cut to 77 characters. The loop then ends, so the
        // rows behind this one add nothing to the flags or the family.
        if (versions.size() > 77) {
            debugLog("ERROR: versions string to long (%d)\nversions=[%s]\n", static_cast<int>(versions.size()),
                     versions.c_str());
            versions.resize(77);
            break;
        }
    }

    if (!damage.empty())
        debugLog("*** Firmware blocks damaged: %s\n", damage.c_str());

    const ModelFamily* family = carriedFamilyRow(carriedFamily);
    // Starts empty when no family was found. Each later part brings its own leading space, so
    // German and voice blocks add " German Voice modems." to the family's text.
    coverageLine = family ? family->coverage : "";
    if (carriesGerman)
        coverageLine += " German";
    if (carriesInternational)
        coverageLine += " International";
    if (carriesVoice)
        coverageLine += " Voice";
    coverageLine += " modems.";
}

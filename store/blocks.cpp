#include "store/blocks.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "control/debuglog.h"
#include "store/scramble.h"

BlockHeader currentBlockHeader;

std::string versions;
std::string coverageLine;
CarriedFamily carriedFamily = carriedNone;
bool carriesInternational = false;
bool carriesGerman = false;
bool carriesVoice = false;

namespace {

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t get64(const uint8_t* p) {
    return static_cast<uint64_t>(get32(p)) | (static_cast<uint64_t>(get32(p + 4)) << 32);
}

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool fileSize(FILE* file, uint64_t& size) {
    struct stat st;
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool readAt(FILE* file, uint64_t offset, void* buffer, size_t length) {
    if (offset > static_cast<uint64_t>(INT64_MAX) || fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0)
        return false;
    return fread(buffer, 1, length, file) == length;
}

// Grows `end` to cover [offset, offset + count * size); false when that range
// overflows or leaves the file.
bool cover(uint64_t offset, uint64_t count, uint64_t size, uint64_t limit, uint64_t& end) {
    uint64_t bytes, last;
    if (__builtin_mul_overflow(count, size, &bytes) || __builtin_add_overflow(offset, bytes, &last) || last > limit)
        return false;
    if (last > end)
        end = last;
    return true;
}

// The ELF file proper ends at the largest end of its header, program headers,
// section headers and the file contents of its sections and segments.
bool elfImageEnd(FILE* file, const uint8_t* ident, uint32_t& result) {
    const bool wide = ident[4] == 2;
    if ((ident[4] != 1 && ident[4] != 2) || ident[5] != 1)   // 32/64-bit, little-endian only
        return false;
    uint64_t limit;
    if (!fileSize(file, limit))
        return false;

    const size_t headerSize = wide ? 64 : 52;
    uint8_t h[64];
    if (!readAt(file, 0, h, headerSize))
        return false;
    const uint64_t phoff = wide ? get64(h + 32) : get32(h + 28);
    const uint64_t shoff = wide ? get64(h + 40) : get32(h + 32);
    const uint16_t ehsize = get16(h + (wide ? 52 : 40));
    const uint16_t phentsize = get16(h + (wide ? 54 : 42));
    uint64_t phnum = get16(h + (wide ? 56 : 44));
    const uint16_t shentsize = get16(h + (wide ? 58 : 46));
    uint64_t shnum = get16(h + (wide ? 60 : 48));
    const size_t minPh = wide ? 56 : 32;
    const size_t minSh = wide ? 64 : 40;

    uint64_t end = 0;
    if (!cover(0, 1, ehsize > headerSize ? ehsize : headerSize, limit, end))
        return false;

    // Section 0 carries the real counts when they do not fit the header.
    if (shoff != 0 && (shnum == 0 || phnum == 0xFFFF)) {
        if (shentsize < minSh)
            return false;
        uint8_t s[64];
        if (!cover(shoff, 1, shentsize, limit, end) || !readAt(file, shoff, s, minSh))
            return false;
        if (shnum == 0)
            shnum = wide ? get64(s + 32) : get32(s + 20);
        if (phnum == 0xFFFF)
            phnum = get32(s + (wide ? 44 : 28));
    }

    if (phnum > 0) {
        if (phentsize < minPh || !cover(phoff, phnum, phentsize, limit, end))
            return false;
        for (uint64_t i = 0; i < phnum; ++i) {
            uint8_t p[56];
            if (!readAt(file, phoff + i * phentsize, p, minPh))
                return false;
            const uint64_t offset = wide ? get64(p + 8) : get32(p + 4);
            const uint64_t filesz = wide ? get64(p + 32) : get32(p + 16);
            if (filesz > 0 && !cover(offset, 1, filesz, limit, end))
                return false;
        }
    }

    if (shnum > 0) {
        if (shentsize < minSh || !cover(shoff, shnum, shentsize, limit, end))
            return false;
        for (uint64_t i = 0; i < shnum; ++i) {
            uint8_t s[64];
            if (!readAt(file, shoff + i * shentsize, s, minSh))
                return false;
            const uint32_t type = get32(s + 4);
            if (type == 0 || type == 8)   // SHT_NULL, SHT_NOBITS: no bytes in the file
                continue;
            const uint64_t offset = wide ? get64(s + 24) : get32(s + 16);
            const uint64_t size = wide ? get64(s + 32) : get32(s + 20);
            if (!cover(offset, 1, size, limit, end))
                return false;
        }
    }

    if (end > UINT32_MAX)
        return false;
    result = static_cast<uint32_t>(end);
    return true;
}

struct Wanted {
    uint16_t code;
    uint16_t keep;
};

bool matchBlock(uint64_t, const BlockHeader& header, void* context) {
    const Wanted* wanted = static_cast<const Wanted*>(context);
    currentBlockHeader = header;
    return (header.code & wanted->keep) == (wanted->code & wanted->keep);
}

}   // namespace

FILE* openProgramFile(const char* path) {
    // Non-blocking so that a pipe planted at the path cannot hang the open.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* file = fdopen(fd, "rb");
    if (!file)
        ::close(fd);
    return file;
}

bool imageEnd(FILE* file, uint32_t& end) {
    uint8_t header[28];
    if (!readAt(file, 0, header, 4))
        return false;
    if (header[0] == 0x7F && header[1] == 'E' && header[2] == 'L' && header[3] == 'F') {
        uint8_t ident[16];
        if (!readAt(file, 0, ident, sizeof ident))
            return false;
        return elfImageEnd(file, ident, end);
    }
    // Everything else is taken as a DOS image; its signature is not checked.
    if (!readAt(file, 0, header, sizeof header))
        return false;
    const uint32_t lastPage = get16(header + 2);
    const uint32_t pages = get16(header + 4);
    if (lastPage == 0) {
        end = pages * 512;
    } else {
        if (pages == 0)
            return false;
        end = (pages - 1) * 512 + lastPage;
    }
    return true;
}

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
    std::memset(raw + 8, 0, versionTextSize);
    for (int i = 0; i < versionTextSize - 1 && header.versionText[i] != 0; ++i)
        raw[8 + i] = static_cast<uint8_t>(header.versionText[i]);
}

std::string encodeBlock(ModelCode code, const std::string& version, const std::string& plainPayload) {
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
    scrambleBytes(reinterpret_cast<uint8_t*>(block.data()) + blockHeaderSize, plainPayload.size(), key);
    return block;
}

int walkBlocks(FILE* file, BlockVisitor visit, void* context, uint64_t* stopOffset) {
    uint64_t position = 0;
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
        if (position == size)
            return finish(walkClean);
        uint8_t raw[blockHeaderSize];
        if (!readAt(file, position, raw, sizeof raw))
            return finish(walkShortHeader);
        BlockHeader header;
        decodeBlockHeader(raw, header);
        if (header.magic != blockMagic)
            return finish(walkForeignTag);
        const uint64_t next = position + blockHeaderSize + header.payloadLength;
        // A block whose payload is cut short is damaged: neither it nor
        // anything behind it is offered.
        if (next > size)
            return finish(walkPayloadPastEnd);
        if (visit && visit(position, header, context)) {
            // Leave the file at the payload, whatever the visitor did.
            if (fseeko(file, static_cast<off_t>(position + blockHeaderSize), SEEK_SET) != 0)
                return finish(walkShortHeader);
            return finish(walkStopped);
        }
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

std::string chainDamage;

// A chain that breaks off behind the image: what and where ("" when sound).
std::string chainDamageText(int walkResult, uint64_t offset) {
    if (walkResult != walkShortHeader && walkResult != walkForeignTag && walkResult != walkPayloadPastEnd)
        return "";
    return std::string(blockWalkText(walkResult)) + " at offset " + std::to_string(offset);
}

}   // namespace

FILE* findBlock(const std::string& programPath, ModelCode code, uint16_t ignoreMask) {
    std::memset(&currentBlockHeader, 0, sizeof currentBlockHeader);
    chainDamage.clear();
    FILE* file = openProgramFile(programPath.c_str());
    if (!file)
        return nullptr;
    Wanted wanted{code, static_cast<uint16_t>(~ignoreMask)};
    uint64_t stop = 0;
    int result = walkBlocks(file, matchBlock, &wanted, &stop);
    chainDamage = chainDamageText(result, stop);
    if (result == walkStopped)
        return file;
    fclose(file);
    return nullptr;
}

const char* blockChainDamage() { return chainDamage.c_str(); }

void logBlockChainDamage(const std::string& programPath) {
    FILE* file = openProgramFile(programPath.c_str());
    if (!file)
        return;
    uint64_t stop = 0;
    int result = walkBlocks(file, nullptr, nullptr, &stop);
    std::string damage = chainDamageText(result, stop);
    fclose(file);
    if (!damage.empty())
        debugLog("*** Firmware blocks damaged: %s\n", damage.c_str());
}

namespace {

bool anyBlock(uint64_t, const BlockHeader&, void*) { return true; }

}   // namespace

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
    return programPath + " carries no firmware blocks (" + blockWalkText(walk) + " at offset " + std::to_string(stop) +
           ")";
}

bool blockIsSendable(const BlockHeader& header) {
    return header.versionText[0] != '\0' && header.payloadLength >= minimumPayload;
}

LoadedPayload loadedPayload;

void dropPayload() { loadedPayload = LoadedPayload{}; }

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The header before the payload still says what the check showed.
bool headerStands(FILE* file, uint64_t payloadAt) {
    uint8_t raw[blockHeaderSize];
    BlockHeader header;
    if (payloadAt < blockHeaderSize || !readAt(file, payloadAt - blockHeaderSize, raw, sizeof raw))
        return false;
    decodeBlockHeader(raw, header);
    return header.magic == currentBlockHeader.magic && header.payloadLength == currentBlockHeader.payloadLength &&
           header.code == currentBlockHeader.code &&
           std::memcmp(header.versionText, currentBlockHeader.versionText, versionTextSize) == 0;
}

}   // namespace

int loadPayload(FILE* file, std::string& why) {
    dropPayload();
    const uint32_t length = currentBlockHeader.payloadLength;
    struct stat before, after;
    off_t at = ftello(file);
    if (at < 0 || fstat(fileno(file), &before) != 0) {
        why = std::string("cannot read the program file: ") + std::strerror(errno);
        return 0;
    }
    if (uint64_t(at) + length > uint64_t(before.st_size)) {
        why = "the program file ends inside the payload";
        return 0;
    }
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[length ? length : 1]);
    if (!bytes) {
        why = "no memory for a payload of " + std::to_string(length) + " byte";
        return 0;
    }
    clearerr(file);
    size_t got = std::fread(bytes.get(), 1, length, file);
    int readErrno = std::ferror(file) ? errno : 0;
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
    uint8_t key = scrambleStart;
    scrambleBytes(bytes.get(), length, key);
    loadedPayload.bytes = std::move(bytes);
    loadedPayload.length = length;
    loadedPayload.loaded = true;
    return 1;
}

bool payloadIsDemo() {
    if (!loadedPayload.loaded)
        return false;
    // The mark's text without its line end: a payload whose line ends were
    // converted is still the demo firmware.
    constexpr size_t markLength = sizeof demoFirmwareMark - 1 - 2;
    const uint8_t* bytes = loadedPayload.bytes.get();
    return memmem(bytes, loadedPayload.length, demoFirmwareMark, markLength) != nullptr;
}

void buildInventory(const std::string& programPath) {
    versions.clear();
    carriedFamily = carriedNone;
    carriesInternational = false;
    carriesGerman = false;
    carriesVoice = false;

    for (const ModelEntry* row = modelCatalogue; row->name; ++row) {
        if (FILE* file = findBlock(programPath, row->code, 0)) {
            if (!versions.empty())
                versions += versions.size() > 33 ? "  " : "         ";
            versions += row->label;
            versions += ": ";
            versions += currentBlockHeader.versionText;
            fclose(file);
            debugLog("%s: %s\n", row->label, visibleText(currentBlockHeader.versionText).c_str());
            switch (row->code & modelFamilyMask) {
            case familyNewerT28: carriedFamily = carriedNewerT28; break;
            case familyOlderT28: carriedFamily = carriedOlderT28; break;
            case family14k: carriedFamily = carried14k; break;
            }
            if (row->code & voiceBit)
                carriesVoice = true;
            if ((row->code & regionMask) == regionInternational)
                carriesInternational = true;
            if ((row->code & regionMask) == regionGerman)
                carriesGerman = true;
        }
        if (versions.size() > 77) {
            debugLog("ERROR: versions string to long (%d)\nversions=[%s]\n", static_cast<int>(versions.size()),
                     versions.c_str());
            versions.resize(77);
            break;
        }
    }

    logBlockChainDamage(programPath);

    coverageLine.clear();
    if (carriedFamily == carriedNewerT28 || carriedFamily == carriedOlderT28)
        coverageLine = "Only for HalvoFax T28";
    if (carriedFamily == carriedOlderT28)
        coverageLine += "/VFC";
    if (carriedFamily == carried14k)
        coverageLine = "Only for HalvoFax V.32bis and T14c";
    if (carriesGerman)
        coverageLine += " German";
    if (carriesInternational)
        coverageLine += " International";
    if (carriesVoice)
        coverageLine += " Voice";
    coverageLine += " modems.";
}

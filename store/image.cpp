// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "store/image.h"

#include <bit>
#include <elf.h>
#include <sys/stat.h>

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

namespace {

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

// An ELF class's three structures.
template <typename E, typename P, typename S>
struct ElfClass {
    using Ehdr = E;
    using Phdr = P;
    using Shdr = S;
};
using Elf32 = ElfClass<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr>;
using Elf64 = ElfClass<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr>;

// A little-endian field as the host holds it.
template <typename T>
T fromLittle(T value) {
    if constexpr (std::endian::native == std::endian::big) {
        if constexpr (sizeof(T) == 2)
            return T(__builtin_bswap16(value));
        else if constexpr (sizeof(T) == 4)
            return T(__builtin_bswap32(value));
        else if constexpr (sizeof(T) == 8)
            return T(__builtin_bswap64(value));
    }
    return value;
}

// One structure at `offset`, read whole.
template <typename T>
bool readStruct(FILE* file, uint64_t offset, T& value) {
    return readAt(file, offset, &value, sizeof value);
}

// Where the tables stand and how many entries they hold. The file's end
// grows as each part is found to lie in it.
struct ElfTables {
    uint64_t limit = 0;   // the file's size
    uint64_t end = 0;
    uint64_t phoff = 0, phnum = 0, phentsize = 0;
    uint64_t shoff = 0, shnum = 0, shentsize = 0;
};

template <typename C>
bool elfHeader(FILE* file, ElfTables& t) {
    typename C::Ehdr h;
    if (!readStruct(file, 0, h))
        return false;
    t.phoff = fromLittle(h.e_phoff);
    t.phnum = fromLittle(h.e_phnum);
    t.phentsize = fromLittle(h.e_phentsize);
    t.shoff = fromLittle(h.e_shoff);
    t.shnum = fromLittle(h.e_shnum);
    t.shentsize = fromLittle(h.e_shentsize);
    const uint64_t ehsize = fromLittle(h.e_ehsize);
    if (!cover(0, 1, ehsize > sizeof h ? ehsize : sizeof h, t.limit, t.end))
        return false;
    // Section 0 carries the real counts when they do not fit the header.
    if (t.shoff == 0 || (t.shnum != 0 && t.phnum != PN_XNUM))
        return true;
    typename C::Shdr first;
    if (t.shentsize < sizeof first || !cover(t.shoff, 1, t.shentsize, t.limit, t.end) ||
        !readStruct(file, t.shoff, first))
        return false;
    if (t.shnum == 0)
        t.shnum = fromLittle(first.sh_size);
    if (t.phnum == PN_XNUM)
        t.phnum = fromLittle(first.sh_info);
    return true;
}

// The file contents of the segments.
template <typename C>
bool elfProgramHeaders(FILE* file, ElfTables& t) {
    if (t.phnum == 0)
        return true;
    typename C::Phdr p;
    if (t.phentsize < sizeof p || !cover(t.phoff, t.phnum, t.phentsize, t.limit, t.end))
        return false;
    for (uint64_t i = 0; i < t.phnum; ++i) {
        if (!readStruct(file, t.phoff + i * t.phentsize, p))
            return false;
        const uint64_t filesz = fromLittle(p.p_filesz);
        if (filesz > 0 && !cover(fromLittle(p.p_offset), 1, filesz, t.limit, t.end))
            return false;
    }
    return true;
}

// The file contents of the sections; null and no-bits sections have none.
template <typename C>
bool elfSectionHeaders(FILE* file, ElfTables& t) {
    if (t.shnum == 0)
        return true;
    typename C::Shdr s;
    if (t.shentsize < sizeof s || !cover(t.shoff, t.shnum, t.shentsize, t.limit, t.end))
        return false;
    for (uint64_t i = 0; i < t.shnum; ++i) {
        if (!readStruct(file, t.shoff + i * t.shentsize, s))
            return false;
        const uint32_t type = fromLittle(s.sh_type);
        if (type == SHT_NULL || type == SHT_NOBITS)
            continue;
        if (!cover(fromLittle(s.sh_offset), 1, fromLittle(s.sh_size), t.limit, t.end))
            return false;
    }
    return true;
}

template <typename C>
bool elfEnd(FILE* file, ElfTables& t) {
    return elfHeader<C>(file, t) && elfProgramHeaders<C>(file, t) && elfSectionHeaders<C>(file, t);
}

// The ELF file proper ends at the largest end of its header, program headers,
// section headers and the file contents of its sections and segments.
bool elfImageEnd(FILE* file, const uint8_t* ident, uint32_t& result) {
    if (ident[EI_DATA] != ELFDATA2LSB)   // little-endian only
        return false;
    ElfTables t;
    if (!fileSize(file, t.limit))
        return false;
    bool found;
    if (ident[EI_CLASS] == ELFCLASS32)
        found = elfEnd<Elf32>(file, t);
    else if (ident[EI_CLASS] == ELFCLASS64)
        found = elfEnd<Elf64>(file, t);
    else
        return false;
    if (!found || t.end > UINT32_MAX)
        return false;
    result = static_cast<uint32_t>(t.end);
    return true;
}

// A little-endian word of the DOS header.
uint32_t dosWord(const uint8_t* p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); }

}   // namespace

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
    const uint32_t lastPage = dosWord(header + 2);
    const uint32_t pages = dosWord(header + 4);
    if (lastPage == 0) {
        end = pages * 512;
    } else {
        if (pages == 0)
            return false;
        end = (pages - 1) * 512 + lastPage;
    }
    return true;
}

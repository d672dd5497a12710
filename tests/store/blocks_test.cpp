// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include <gmock/gmock.h>

#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "store_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::Not;

using BlockList = std::vector<std::pair<ModelCode, std::string>>;

// Builds small MZ and ELF program images in memory, chains firmware blocks behind them and checks
// how the store reads them back. programWith appends one block per listed code, and useProgram
// makes the bytes the program file that options.programPath names. A look-up through findBlock or
// foundCode leaves the block it found in currentBlockHeader, while buildInventory walks the chain
// and sets versions, carriedFamily and coverageLine. Later calls overwrite these shared results,
// so a check has to follow the call it belongs to.
Bytes programWith(const BlockList& blocks, Bytes image = mzImage(300, 3)) {
    for (const auto& [code, version] : blocks)
        appendTo(image, blockBytes(code, version, samplePayload(70, static_cast<uint8_t>(code))));
    return image;
}

using Blocks = StoreTest;

TEST_F(Blocks, NoBlocksBehindTheImage) {
    useProgram("plain.exe", mzImage(300, 3));
    buildInventory(options.programPath);
    EXPECT_EQ(versions, "");
    EXPECT_EQ(carriedFamily, 0);
    EXPECT_EQ(coverageLine, " modems.");
    for (int i = 0; modelCatalogue[i].name; ++i)
        EXPECT_EQ(foundCode(modelCatalogue[i].code, 0), -1);
    // The end row of the catalogue has code 0 too, so a look-up for 0 must not take that row for a
    // block.
    EXPECT_EQ(foundCode(0, 0), -1);
    // Mask 0xFFFF leaves out all 16 bits, so any block at all would match; -1 therefore means that
    // the walk saw none.
    EXPECT_EQ(foundCode(0xFFFF, 0xFFFF), -1);
}

// Why a file offers no model any firmware, for the messages of the
// programs: none when it carries a block, whatever its code.
TEST_F(Blocks, NoFirmwareReasonNamesTheFile) {
    Bytes withBlock = mzImage(300, 3);
    appendTo(withBlock, blockBytes(0x4301, "odd", samplePayload(70)));
    Bytes foreign = mzImage(300, 3);
    // 60 bytes are more than the 56 of a block header. A whole header can be read, so the reason
    // is the wrong tag at 1324 and not a header cut short.
    appendTo(foreign, Bytes(60, 0x11));
    const std::string hex = ":10000000";
    struct Case {
        const char* name;
        Bytes bytes;
        std::string reason;   // after the path
    } cases[] = {
        {"a block no model has", withBlock, ""},
        {"no blocks", mzImage(300, 3), " carries no firmware blocks"},
        {"a payload file", Bytes(hex.begin(), hex.end()), " is not a Torvane program file"},
        {"a foreign header", foreign, " carries no firmware blocks (not a block header at offset 1324)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = write("file", c.bytes);
        // An empty reason has to come back as an empty string, without the path, because callers
        // can then test it for "nothing wrong".
        EXPECT_EQ(noFirmwareReason(file), c.reason.empty() ? "" : file + c.reason);
    }
    // This message has the path at its end instead of its start, so it does not fit the table
    // above.
    EXPECT_EQ(noFirmwareReason(path("none")), "cannot read " + path("none"));
}

TEST_F(Blocks, FamilyFlagsAndCoverageLine) {
    // This code has the family bits of the older T28 but no catalogue row. The last case expects
    // family 0 for it, so the family must come from matching rows and not from the bits of a
    // block's code.
    const ModelCode unlisted = freeCode(familyOlderT28);
    struct Case {
        std::vector<ModelCode> codes;   // in file order
        int family;
        const char* coverage;
    } cases[] = {
        {{0x0300, 0x0301}, 3, "Only for HalvoFax T28 modems."},
        {{0x0300, 0x0100}, 2, "Only for HalvoFax T28/VFC modems."},
        // The catalogue's order decides, not the file's.
        {{0x0100, 0x0300}, 2, "Only for HalvoFax T28/VFC modems."},
        {{0x0201, 0x0300}, 1, "Only for HalvoFax V.32bis and T14c modems."},
        {{0x1200, 0x2200, 0x8200}, 1, "Only for HalvoFax V.32bis and T14c German International Voice modems."},
        {{0x8201, 0x2301}, 1, "Only for HalvoFax V.32bis and T14c German Voice modems."},
        {{0x1300}, 3, "Only for HalvoFax T28 International modems."},
        {{0x4300, unlisted}, 0, " modems."},   // codes in no row
    };
    for (const Case& c : cases) {
        BlockList blocks;
        // Each code gets its own version text, such as v768 for 0x0300, so no two blocks of a file
        // are alike.
        for (ModelCode code : c.codes)
            blocks.push_back({code, "v" + std::to_string(code)});
        useProgram("family.exe", programWith(blocks));
        buildInventory(options.programPath);
        SCOPED_TRACE(c.coverage);
        EXPECT_EQ(carriedFamily, c.family);
        EXPECT_EQ(coverageLine, c.coverage);
        // Look-ups go by the block's code alone, so the codes without a row are found as well,
        // though they add nothing to the coverage line.
        for (ModelCode code : c.codes)
            EXPECT_EQ(foundCode(code, 0), code);
    }
}

TEST_F(Blocks, FirstBlockOfACodeWinsAndUnknownCodesAreFoundButNotListed) {
    // 0x4300 stands first so that the search has to pass a block without a catalogue row before it
    // reaches the two that share 0x0301.
    useProgram("dup.exe", programWith({{0x4300, "X9"}, {0x0301, "first"}, {0x0301, "second"}}));
    // ASSERT, because the version check below reads the header this look-up leaves behind and
    // means nothing after a miss.
    ASSERT_EQ(foundCode(0x0301, 0), 0x0301);
    EXPECT_STREQ(currentBlockHeader.versionText, "first");
    EXPECT_EQ(foundCode(0x4300, 0), 0x4300);
    buildInventory(options.programPath);
    EXPECT_EQ(versions, "T28 Internal: first");
}

// The inventory walks the blocks once; what it shows and the header it
// leaves current are what a look-up per catalogue row gives.
TEST_F(Blocks, InventoryAgreesWithALookUpPerRow) {
    // The 0x0300 block behind these two loses its last 10 bytes, so its header promises 90 payload
    // bytes and 80 are there. Both ways of reading must drop it and keep the two blocks before it.
    Bytes cutShort = programWith({{0x0301, "a"}, {0x1301, "b"}});
    appendTo(cutShort, blockBytes(0x0300, "cut", samplePayload(90)));
    cutShort.resize(cutShort.size() - 10);
    const Bytes files[] = {
        programWith({{0x4300, "X9"}, {0x0301, "first"}, {0x0301, "second"}, {0x1301, "third"}}),
        programWith({{0x0201, "only"}}),
        cutShort,
        mzImage(300, 3),
    };
    for (const Bytes& file : files) {
        useProgram("rows.exe", file);
        std::string shown;
        for (const ModelEntry* row = modelCatalogue; row->name; ++row) {
            // A hit hands back an open file that the caller has to close; the header stays in
            // currentBlockHeader after that.
            if (FILE* f = findBlock(options.programPath, row->code, 0)) {
                shown += std::string(row->label) + "=" + currentBlockHeader.versionText + ";";
                fclose(f);
            }
        }
        BlockHeader lastLookUp = currentBlockHeader;
        // Overwriting the header makes the comparisons below depend on what buildInventory writes.
        // Without this the values left by the look-ups would still be there and would pass even if
        // it wrote nothing.
        std::memset(&currentBlockHeader, 0xA5, sizeof currentBlockHeader);
        buildInventory(options.programPath);
        EXPECT_EQ(currentBlockHeader.magic, lastLookUp.magic) << shown;
        EXPECT_EQ(currentBlockHeader.payloadLength, lastLookUp.payloadLength) << shown;
        EXPECT_EQ(currentBlockHeader.code, lastLookUp.code) << shown;
        EXPECT_STREQ(currentBlockHeader.versionText, lastLookUp.versionText) << shown;
        std::string listed = versions;
        for (const ModelEntry* row = modelCatalogue; row->name; ++row) {
            // Several rows share a label: 0x0301 and 0x1301 are both "T28 Internal". The check
            // therefore asks whether some row with this label was found, not whether this very row
            // was.
            const Matcher<std::string> listsIt = HasSubstr(std::string(row->label) + ": ");
            EXPECT_THAT(listed, shown.find(std::string(row->label) + "=") != std::string::npos ? listsIt : Not(listsIt))
                << shown;
        }
    }
}

TEST_F(Blocks, FindBlockLeavesTheFileAtThePayload) {
    Bytes image = mzImage(300, 3);
    // The two payloads differ in length and seed, so reading at the wrong offset or from the wrong
    // block cannot compare equal.
    Bytes first = samplePayload(100, 3), second = samplePayload(5000, 9);
    appendTo(image, blockBytes(0x0300, "A", first));
    appendTo(image, blockBytes(0x0201, "B", second));
    useProgram("payload.exe", image);
    // The second block is looked up first: the search has to step over the 100 payload bytes of
    // the first. The look-up of 0x0300 afterwards shows that each search starts again at the image
    // end.
    EXPECT_EQ(foundCode(0x0201, 0, &second), 0x0201);
    EXPECT_EQ(currentBlockHeader.magic, blockMagic);
    EXPECT_EQ(currentBlockHeader.payloadLength, 5000u);
    EXPECT_EQ(foundCode(0x0300, 0, &first), 0x0300);
}

// The mask names code bits that the comparison leaves out. With 0xB000 the wanted 0x1301 and the
// stored 0x8301 both reduce to 0x0301 and match, and the first such block in the file wins. 0x4301
// keeps bit 14, which is outside the mask, so it stays different. Mask 0 asks for the exact code.
TEST_F(Blocks, IgnoreMaskLeavesRegionAndVoiceOutButNotBit14) {
    struct Case {
        std::vector<ModelCode> codes;
        uint16_t want, mask;
        int found;
    } cases[] = {
        {{0x4301, 0x0300, 0x8301, 0x0301, 0x1301}, 0x1301, 0xB000, 0x8301},
        {{0x4301, 0x0300, 0x8301, 0x0301, 0x1301}, 0x1301, 0, 0x1301},
        {{0x4301, 0x2301}, 0x1301, 0xB000, 0x2301},
        {{0x4301, 0x5301, 0x1300}, 0x1301, 0xB000, -1},
        {{0x0301}, 0x1301, 0, -1},
    };
    for (const Case& c : cases) {
        BlockList blocks;
        for (ModelCode code : c.codes)
            blocks.push_back({code, "v"});
        useProgram("mask.exe", programWith(blocks));
        EXPECT_EQ(foundCode(c.want, c.mask), c.found) << std::hex << c.want << " mask " << c.mask;
    }
}

// The end is pages * 512 when the last-page count is 0, otherwise (pages - 1) * 512 plus that
// count. So 100 and 3 give 1024 + 100 = 1124, and 512 and 2 give the same 1024 that two full pages
// would.
TEST_F(Blocks, MzImageEndRule) {
    struct Case {
        uint16_t lastPage, pages;
        bool signature;
        uint32_t end;
    } cases[] = {
        {0, 3, true, 1536},   // last page full
        {100, 3, true, 1124},
        {512, 2, true, 1024},
        {300, 3, false, 1324},   // no signature is checked
    };
    for (const Case& c : cases) {
        Bytes image = mzImage(c.lastPage, c.pages);
        // Checks the built image itself first: the block must start exactly at the expected end,
        // or the look-up below would test something else.
        ASSERT_EQ(image.size(), c.end);
        if (!c.signature)
            image[0] = image[1] = 0;
        appendTo(image, blockBytes(0x0200, "V", samplePayload(80)));
        useProgram("mz.exe", image);
        FILE* file = findBlock(options.programPath, 0x0200, 0);
        ASSERT_NE(file, nullptr) << c.end;
        EXPECT_EQ(ftello(file), static_cast<off_t>(c.end + blockHeaderSize));
        // The file stands at the payload by now, so this also shows that imageEnd gives the right
        // answer from a position other than the start.
        uint32_t end = 0;
        EXPECT_TRUE(imageEnd(file, end));
        EXPECT_EQ(end, c.end);
        fclose(file);
    }
}

TEST_F(Blocks, VersionTextStopsAtNulAndKeepsAtMost47) {
    struct Case {
        std::string field;   // the 48 stored bytes
        std::string text;
    } cases[] = {
        {std::string(48, 'N'), std::string(47, 'N')},
        {std::string(47, 'S') + '\0', std::string(47, 'S')},
        {std::string("V1.20\0junk", 10) + std::string(38, 'J'), "V1.20"},
        {std::string(48, '\0'), ""},
    };
    for (const Case& c : cases) {
        // The version is left empty here and its 48 bytes are then written over raw at offset 8,
        // behind the tag (2), the length (4) and the code (2). That way the field can lack a NUL
        // or hold junk behind one.
        Bytes block = blockBytes(0x0300, "", samplePayload(70));
        std::memcpy(block.data() + 8, c.field.data(), 48);
        Bytes image = mzImage(300, 3);
        appendTo(image, block);
        useProgram("ver.exe", image);
        ASSERT_EQ(foundCode(0x0300, 0), 0x0300);
        EXPECT_EQ(std::string(currentBlockHeader.versionText), c.text);
        // The last byte must be NUL even when all 48 stored bytes are letters, since the text is
        // used as a C string.
        EXPECT_EQ(currentBlockHeader.versionText[47], '\0');
        buildInventory(options.programPath);
        // An empty version still lists its row, as the label, a colon and a blank with nothing
        // behind them.
        EXPECT_EQ(versions, "T28 External: " + c.text);
    }
}

// The gap depends on the length of the text so far: 14 + 19 = 33 characters still get nine spaces,
// 14 + 20 = 34 get two.
TEST_F(Blocks, SeparatorIsNineSpacesUpTo33CharactersThenTwo) {
    struct Case {
        size_t firstVersion;   // "T28 External: " is 14 more
        const char* separator;
    } cases[] = {{19, "         "}, {20, "  "}};
    for (const Case& c : cases) {
        const std::string first(c.firstVersion, 'x');
        useProgram("sep.exe", programWith({{0x0300, first}, {0x0301, "V2"}}));
        buildInventory(options.programPath);
        EXPECT_EQ(versions, "T28 External: " + first + c.separator + "T28 Internal: V2");
    }
}

TEST_F(Blocks, InventoryLogsEachBlockAndCutsAt77) {
    const std::string longVersion(40, 'a');
    useProgram("long.exe", programWith({{0x0300, longVersion}, {0x0301, "ABCDEFGHIJ"}, {0x8200, "voice"}}));
    ASSERT_EQ(debugLogOpen(path("torvane.log").c_str()), 1);
    buildInventory(options.programPath);
    // The log is closed before it is read, so the comparison below sees a finished file.
    debugLogClose();

    // 14 + 40, then two spaces (past 33 characters), then 14 + 10: 80 in all.
    const std::string full = "T28 External: " + longVersion + "  T28 Internal: ABCDEFGHIJ";
    ASSERT_EQ(full.size(), 80u);
    // The shown text loses its last three characters, HIJ, while the log keeps all 80 together
    // with the length.
    EXPECT_EQ(versions, full.substr(0, 77));
    EXPECT_EQ(withoutCr(readFileText(path("torvane.log"))),
              "T28 External: " + longVersion + "\nT28 Internal: ABCDEFGHIJ\n" +
                  "ERROR: versions string to long (80)\nversions=[" + full + "]\n");
    // The walk ended there: the voice block's row was never looked at.
    EXPECT_FALSE(carriesVoice);
    // Family and coverage come from the two T28 rows taken before the cut. Had the row of 0x8200
    // counted, the family would be 1, as in the other tests that carry it.
    EXPECT_EQ(carriedFamily, 3);
    EXPECT_EQ(coverageLine, "Only for HalvoFax T28 modems.");
}

TEST_F(Blocks, BadProgramFilesGiveNoBlocks) {
    const Bytes good = blockBytes(0x0300, "good", samplePayload(70));
    // Puts a damaged block between two good ones. The 0x0302 block behind it is intact, but its
    // place follows from the damaged header, so the walk must stop and not find it. With length
    // 0xFFFFFFFF, 1450 + 56 + length would wrap to 1505 in 32 bits, which must not pass for an
    // offset inside the file.
    auto damaged = [&](std::function<void(Bytes&)> harm) {
        Bytes next = blockBytes(0x0301, "next", samplePayload(70));
        harm(next);
        Bytes file = mzImage(300, 3);
        appendTo(file, good);
        appendTo(file, next);
        appendTo(file, blockBytes(0x0302, "after", samplePayload(70)));
        return file;
    };
    // The cases share the name bad.exe, so the file has to be written when its case runs and not
    // while the table is built. The inner lambda keeps its own copy of the bytes because the
    // parameter is gone by then.
    auto bytesFile = [&](Bytes bytes) { return [this, bytes] { return write("bad.exe", bytes); }; };
    // A bare 28-byte header with chosen counts, stored low byte first at offsets 2 and 4. With 0
    // and 8 it claims an image of 4096 bytes, far past the end of the file.
    auto mzHeaderOnly = [](uint16_t lastPage, uint16_t pages) {
        Bytes header = mzImage(0, 1);
        header.resize(28);
        header[2] = static_cast<uint8_t>(lastPage);
        header[3] = static_cast<uint8_t>(lastPage >> 8);
        header[4] = static_cast<uint8_t>(pages);
        header[5] = static_cast<uint8_t>(pages >> 8);
        return header;
    };

    struct Case {
        const char* name;
        std::function<std::string()> make;
        bool goodFound;   // the block before the damage
    } cases[] = {
        {"zero-length file", bytesFile({}), false},
        {"shorter than the MZ header", bytesFile(Bytes(20, 0)), false},
        {"ELF header cut short", bytesFile({0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0}), false},
        {"image end past the file", bytesFile(mzHeaderOnly(0, 8)), false},
        {"pages 0 with a last-page count",
         [&] {
             // The good block stands at 28, just where the last-page count alone would put the
             // image end. With 0 pages there is no last page to count in, so no end may be derived
             // and the block stays unfound.
             Bytes file = mzHeaderOnly(28, 0);
             appendTo(file, good);
             return write("bad.exe", file);
         },
         false},
        {"next header cut short at the end of the file",
         [&] {
             Bytes file = mzImage(300, 3);
             appendTo(file, good);
             Bytes cut = blockBytes(0x0301, "next", {});
             // 30 of the 56 header bytes remain: tag, length and code are complete, but the
             // version field is not, so the block must not count.
             cut.resize(30);
             appendTo(file, cut);
             return write("bad.exe", file);
         },
         true},
        {"foreign tag", bytesFile(damaged([](Bytes& b) { b[0] = 0xCE; })), true},
        {"payload one byte past the end",
         [&] {
             Bytes file = mzImage(300, 3);
             appendTo(file, good);
             Bytes next = blockBytes(0x0301, "next", samplePayload(70));
             // The low byte of the length now says 71 while 70 payload bytes follow.
             next[2] = 71;
             appendTo(file, next);
             return write("bad.exe", file);
         },
         true},
        {"payload length 0xFFFFFFFF", bytesFile(damaged([](Bytes& b) { b[2] = b[3] = b[4] = b[5] = 0xFF; })), true},
        {"directory", [&] { return dir; }, false},
        {"missing file", [&] { return path("missing.exe"); }, false},
        {"named pipe",
         [&] {
             // Opening a pipe for reading normally waits for a writer, and none comes here, so a
             // plain open would hang the test instead of failing it. EXPECT is used because ASSERT
             // cannot stand in a function that returns a value.
             EXPECT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
             return path("pipe");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The path is set directly, since a directory, a pipe or a name without a file cannot be
        // made from a string of bytes.
        options.programPath = c.make();
        EXPECT_EQ(foundCode(0x0300, 0), c.goodFound ? 0x0300 : -1);
        EXPECT_EQ(foundCode(0x0301, 0), -1);
        EXPECT_EQ(foundCode(0x0302, 0), -1);
        buildInventory(options.programPath);
        EXPECT_EQ(versions, c.goodFound ? "T28 External: good" : "");
    }
}

TEST_F(Blocks, UnreadableProgramFile) {
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind root";
    useProgram("locked.exe", programWith({{0x0300, "v"}}));
    ASSERT_EQ(chmod(options.programPath.c_str(), 0), 0);
    EXPECT_EQ(foundCode(0x0300, 0), -1);
}

TEST_F(Blocks, EmptyPayloadsStillChain) {
    // With length 0 the next header follows at once, at 1324 + 56 = 1380. The walk must go on
    // there and not take an empty payload for the end of the chain.
    Bytes image = mzImage(300, 3);
    appendTo(image, blockBytes(0x0300, "empty", {}));
    appendTo(image, blockBytes(0x0301, "after", samplePayload(70)));
    useProgram("empty.exe", image);
    EXPECT_EQ(foundCode(0x0300, 0), 0x0300);
    EXPECT_EQ(currentBlockHeader.payloadLength, 0u);
    EXPECT_EQ(foundCode(0x0301, 0), 0x0301);
}

// A small ELF file: header, one program header, three section headers (null,
// data, bss) and 100 bytes of section data at the end.
Bytes elfImage(bool wide) {
    // The 64-bit layout puts the program header at 64, the sections at 120 and the data at 312,
    // for 412 bytes in all. The 32-bit one has 52, 84, 204 and 304. The cases of ElfImageEnd
    // change bytes at these offsets.
    const size_t eh = wide ? 64 : 52, ph = wide ? 56 : 32, sh = wide ? 64 : 40;
    const size_t phoff = eh, shoff = eh + ph, data = shoff + 3 * sh;
    Bytes f(data + 100, 0xEE);
    std::fill(f.begin(), f.begin() + static_cast<long>(data), 0);
    // Writes the low byte first, to agree with f[5] = 1, which marks the file as little-endian.
    auto put = [&](size_t at, uint64_t value, int size) {
        for (int i = 0; i < size; ++i)
            f[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    const int word = wide ? 8 : 4;
    f[0] = 0x7F, f[1] = 'E', f[2] = 'L', f[3] = 'F', f[4] = wide ? 2 : 1, f[5] = 1, f[6] = 1;
    put(16, 2, 2);                             // e_type
    put(wide ? 32 : 28, phoff, word);          // e_phoff
    put(wide ? 40 : 32, shoff, word);          // e_shoff
    put(wide ? 52 : 40, eh, 2);                // e_ehsize
    put(wide ? 54 : 42, ph, 2);                // e_phentsize
    put(wide ? 56 : 44, 1, 2);                 // e_phnum
    put(wide ? 58 : 46, sh, 2);                // e_shentsize
    put(wide ? 60 : 48, 3, 2);                 // e_shnum
    put(phoff, 1, 4);                          // PT_LOAD
    put(phoff + (wide ? 8 : 4), data, word);   // p_offset
    // The segment ends at data + 50, inside the section data, so the sections decide the image end
    // until a case makes the segment longer.
    put(phoff + (wide ? 32 : 16), 50, word);   // p_filesz
    // Section 0 stays zero as the null section. Section 2 is NOBITS and takes no room in the file;
    // counting its size of 0x7FFF0000 would put the end far outside.
    for (int i = 1; i <= 2; ++i) {
        const size_t s = shoff + i * sh;
        put(s + 4, i == 1 ? 1 : 8, 4);                                 // PROGBITS, NOBITS
        put(s + (wide ? 24 : 16), i == 1 ? data : data + 100, word);   // sh_offset
        put(s + (wide ? 32 : 20), i == 1 ? 100 : 0x7FFF0000, word);    // sh_size
    }
    return f;
}

TEST_F(Blocks, ElfImageEnd) {
    struct Case {
        const char* name;
        bool wide;
        std::function<void(Bytes&)> change;
        long end;   // -1: no blocks
    } cases[] = {
        {"64-bit", true, [](Bytes&) {}, 64 + 56 + 3 * 64 + 100},
        {"32-bit", false, [](Bytes&) {}, 52 + 32 + 3 * 40 + 100},
        {"section count in section 0", true,
         [](Bytes& f) {
             // ELF allows a section count of 0 in the header when the real count is in sh_size of
             // section 0, here at 120 + 32. The end must stay at 412.
             f[60] = 0;
             f[120 + 32] = 3;
         },
         412},
        {"segment reaching furthest", true, [](Bytes& f) { f[64 + 32] = 200; }, 312 + 200},
        {"section data past the file", true, [](Bytes& f) { f[120 + 64 + 32 + 2] = 1; }, -1},
        {"section table overflows", true, [](Bytes& f) { std::fill(f.begin() + 40, f.begin() + 48, 0xFF); }, -1},
        {"segment past the file", false, [](Bytes& f) { std::fill(f.begin() + 52 + 16, f.begin() + 52 + 20, 0xFF); },
         -1},
        {"section entry size too small", true, [](Bytes& f) { f[58] = 16; }, -1},
        {"big-endian", true, [](Bytes& f) { f[5] = 2; }, -1},
        {"unknown class", true, [](Bytes& f) { f[4] = 3; }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = elfImage(c.wide);
        c.change(image);
        // Holds for the case whose segment reaches 312 + 200 = 512: the image is filled up to
        // there, so that the segment lies within the file and the block starts right behind it.
        if (c.end > static_cast<long>(image.size()))
            image.resize(static_cast<size_t>(c.end), 0xEE);
        appendTo(image, blockBytes(0x0201, "elf", samplePayload(90)));
        useProgram("elf", image);
        FILE* file = findBlock(options.programPath, 0x0201, 0);
        if (c.end < 0) {
            EXPECT_EQ(file, nullptr);
            // Closes a file that should not have been found, so that a failing case does not leave
            // it open for the ones after it.
            if (file)
                fclose(file);
            continue;
        }
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(ftello(file), c.end + blockHeaderSize);
        fclose(file);
    }
}

TEST_F(Blocks, ThisTestProgramIsAnElfImageWithoutBlocks) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    FILE* file = openProgramFile(self.c_str());
    ASSERT_NE(file, nullptr);
    uint32_t end = 0;
    EXPECT_TRUE(imageEnd(file, end));
    // The end found from the ELF headers must equal the size of the file, which holds as long as
    // nothing is appended to the test program.
    EXPECT_EQ(end, std::filesystem::file_size(self));
    // An image with nothing behind it counts as a clean end of the walk, not as a broken chain.
    EXPECT_EQ(walkBlocks(file, nullptr, nullptr, nullptr), walkClean);
    fclose(file);
}

}   // namespace

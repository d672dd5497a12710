// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// The program file as arbitrary bytes: the image end (MZ and ELF), the walk
// over the blocks, findBlock with any code and mask, and the inventory.
//
// Input: code (2 bytes, little-endian), ignore mask (2 bytes), then the
// program file itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/debuglog.h"
#include "platform/options.h"
#include "store/blocks.h"
#include "store/image.h"
#include "scratch_file.h"

namespace {

// One scratch file per process, rewritten for every input.
void writeProgramFile(const uint8_t* data, size_t size) {
    static const std::string& programPath = scratchProgramFile("blocks");
    // Normally true only for the first input of a process. The log is opened here, before
    // lowestFreeFd() takes its baseline, so a descriptor it keeps is not mistaken for a leak.
    if (options.programPath != programPath) {
        options = ProgramOptions{};
        options.programPath = programPath;
        // The inventory's log lines go through the formatter, not to a disk.
        debugLogOpen("/dev/null");
    }
    FILE* f = fopen(programPath.c_str(), "wb");
    // fclose is checked too, since buffered bytes may only reach the file there; a short file
    // would falsify every later comparison with fileSize.
    if (!f || (size && fwrite(data, 1, size, f) != size) || fclose(f) != 0)
        abort();
}

// The lowest free descriptor: a leaked one moves it.
int lowestFreeFd() {
    // dup gives the lowest unused number. If descriptor 0 is closed, both calls return -1 and the
    // leak check passes without testing anything.
    int fd = dup(0);
    if (fd >= 0)
        close(fd);
    return fd;
}

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "check failed: %s\n", what);
        abort();
    }
}

struct Seen {
    uint64_t offset;
    BlockHeader header;
};

struct WalkLog {
    FILE* file;
    std::vector<Seen> blocks;
};

bool noteBlock(uint64_t offset, const BlockHeader& header, void* context) {
    WalkLog& log = *static_cast<WalkLog*>(context);
    check(ftello(log.file) == static_cast<off_t>(offset + blockHeaderSize), "visitor not at the payload");
    log.blocks.push_back({offset, header});
    // False lets the walk go on, so the log gets every block offered.
    return false;
}

bool sameHeader(const BlockHeader& a, const BlockHeader& b) {
    // Compared field by field so that padding cannot matter; the text counts in full, including
    // bytes after its terminator.
    return a.magic == b.magic && a.payloadLength == b.payloadLength && a.code == b.code &&
           std::memcmp(a.versionText, b.versionText, sizeof a.versionText) == 0;
}

// findBlock must give the first sound block of the walk that matches.
void checkFind(const WalkLog& walk, uint16_t code, uint16_t mask) {
    // Set mask bits are ignored. With code 0x1234 and mask 0x00FF, keep is 0xFF00 and a block with
    // code 0x12AB matches, as both reduce to 0x1200.
    const uint16_t keep = static_cast<uint16_t>(~mask);
    const Seen* expected = nullptr;
    for (const Seen& s : walk.blocks) {
        if ((s.header.code & keep) == (code & keep)) {
            expected = &s;
            break;
        }
    }
    FILE* found = findBlock(options.programPath, code, mask);
    check((found != nullptr) == (expected != nullptr), "findBlock disagrees with the walk");
    if (!found)
        return;
    check(ftello(found) == static_cast<off_t>(expected->offset + blockHeaderSize), "found block not at its payload");
    // currentBlockHeader is shared state, so it is compared before another findBlock call can
    // change it.
    check(sameHeader(currentBlockHeader, expected->header), "current header is not the found block's");
    fclose(found);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly four bytes are accepted and give an empty program file.
    if (size < 4)
        return 0;
    const uint16_t code = static_cast<uint16_t>(data[0] | (data[1] << 8));
    const uint16_t mask = static_cast<uint16_t>(data[2] | (data[3] << 8));
    const uint8_t* file = data + 4;
    const size_t fileSize = size - 4;
    writeProgramFile(file, fileSize);
    const int freeFd = lowestFreeFd();

    FILE* f = openProgramFile(options.programPath.c_str());
    check(f != nullptr, "program file did not open");
    uint32_t end = 0;
    const bool haveEnd = imageEnd(f, end);
    // The size test keeps memcmp inside the input. The literal is split because E is a hex digit
    // and would otherwise join the \x7f escape.
    if (haveEnd && fileSize >= 4 &&
        std::memcmp(file,
                    "\x7f"
                    "ELF",
                    4) == 0)
        check(end <= fileSize, "ELF image end beyond the file");

    WalkLog walk{f, {}};
    uint64_t stop = 0;
    const int result = walkBlocks(f, noteBlock, &walk, &stop);
    // Relies on walkPayloadPastEnd being the lowest result and walkClean the highest; a new result
    // must lie between them.
    check(result >= walkPayloadPastEnd && result <= walkClean, "walk result out of range");
    check(haveEnd || result == walkNoImage, "walk went on without an image end");
    uint64_t next = end;
    for (const Seen& s : walk.blocks) {
        check(s.offset == next, "blocks not back to back from the image end");
        check(s.header.magic == blockMagic, "block without the tag offered");
        check(std::memchr(s.header.versionText, 0, versionTextSize) != nullptr, "version text not terminated");
        // The sum is 64-bit because offset is, so a payload length near 4 GiB does not wrap past
        // the check below.
        next = s.offset + blockHeaderSize + s.header.payloadLength;
        check(next <= fileSize, "block offered whose payload leaves the file");
    }
    if (result == walkClean)
        check(next == fileSize && stop == fileSize, "clean walk did not end with the file");
    else if (result != walkNoImage)
        check(stop == next && stop <= fileSize, "walk stopped somewhere else than after the last block");
    fclose(f);

    // The walk's file is closed by now; checkFind uses only the recorded blocks.
    checkFind(walk, code, mask);
    checkFind(walk, code, 0);
    if (!walk.blocks.empty()) {
        // Make sure the matching side is exercised, not only misses.
        const Seen& last = walk.blocks.back();
        checkFind(walk, last.header.code, 0);
        // Flips only bits that the mask ignores, so a match must remain: last code 0x4001 and
        // input code 0x9234 give 0xD001, and both keep 0x4001 under 0x4FFF. An earlier block may
        // still be the one found.
        checkFind(walk, static_cast<uint16_t>(last.header.code ^ (code & 0xB000)), 0xB000);
    }

    buildInventory(options.programPath);
    check(versions.size() <= 77, "versions line longer than 77");
    // The length test comes first, as size() - 8 would wrap on a shorter line.
    check(coverageLine.size() >= 8 && coverageLine.compare(coverageLine.size() - 8, 8, " modems.") == 0,
          "coverage line does not end the sentence");
    check(carriedFamily >= 0 && carriedFamily <= 3, "carried family out of range");

    check(lowestFreeFd() == freeFd, "a descriptor was left open");
    return 0;
}

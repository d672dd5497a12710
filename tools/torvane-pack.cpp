// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// Appends firmware blocks to an executable image, or lists the blocks a file
// carries, or the model catalogue.
//
//   torvane-pack --image IMAGE --out OUT [--force] --block CODE VERSION PAYLOAD [--block ...]
//   torvane-pack --list FILE
//   torvane-pack --models
//   torvane-pack --version

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/debuglog.h"
#include "control/startup.h"
#include "store/blocks.h"

namespace {

// The download draws one star per 1/68 of the payload and counts columns in
// 16 bits, which bounds the payload on both sides.
constexpr uint64_t minPayload = 68;
// This is 2228223 bytes, so a 68th of the largest payload, rounded down, is 32767; one more byte
// would make it 32768.
constexpr uint64_t maxPayload = 68ull * 32768 - 1;

// One --block option after parsing. The payload is the whole file held in memory; its length comes
// from the string, so zero bytes in it are ordinary data.
struct NewBlock {
    ModelCode code;
    std::string version;
    std::string payload;   // plain
};

// Declared apart from its definition because GCC does not take the attribute in this place on a
// definition. It returns 1, so a caller can report and set the exit status in one return
// statement.
int fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
int fail(const char* format, ...) {
    std::fputs("torvane-pack: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    return 1;
}

const char usageText[] =
    "usage: torvane-pack --image IMAGE --out OUT [--force] --block CODE VERSION PAYLOAD\n"
    "                    [--block CODE VERSION PAYLOAD]...\n"
    "       torvane-pack --list FILE\n"
    "       torvane-pack --models\n"
    "       torvane-pack --help | --version\n"
    "  --image IMAGE  the program to copy (torvane as built or installed), not changed\n"
    "  --out OUT      the packed copy to write: IMAGE's blocks, then the new ones\n"
    "  --block CODE VERSION PAYLOAD\n"
    "                 one firmware block:\n"
    "                 CODE the model code, decimal or 0x-prefixed hexadecimal;\n"
    "                 VERSION the start of the version the modem reports after the\n"
    "                 upgrade, up to its first blank (at most 47 characters);\n"
    "                 PAYLOAD the file of plain firmware bytes\n"
    "  --force        pack codes that no catalogue model has\n"
    "  --list FILE    the blocks FILE carries, and the versions and coverage it shows\n"
    "  --models       the model catalogue: code, name, family\n"
    "  --help         this text\n"
    "  --version      the name and version of this program\n";

// A command line that is not understood: what was wrong, then the usage.
int usage(const std::string& what) {
    std::fprintf(stderr, "torvane-pack: %s\n", what.c_str());
    std::fputs(usageText, stderr);
    // Status 2 sets a misunderstood command line apart from the 1 that fail() gives for work that
    // could not be done.
    return 2;
}

int help() {
    std::fputs(usageText, stdout);
    return 0;
}

// Only the third hexadecimal digit from the right decides: 0x0234 and 0x1234 both give 14.4k.
// Other digits give an empty text, which leaves the last column of the list blank.
const char* familyName(ModelCode code) {
    switch (code & 0x0F00) {
    case 0x0100: return "older T28";
    case 0x0200: return "14.4k";
    case 0x0300: return "newer T28";
    default: return "";
    }
}

int listModels() {
    // The table carries no count; a row with a null name ends it, here and in catalogued().
    for (const ModelEntry* row = modelCatalogue; row->name; ++row)
        std::printf("0x%04X  %-30s  %s\n", row->code, row->name, familyName(row->code));
    return 0;
}

bool catalogued(ModelCode code) {
    for (const ModelEntry* row = modelCatalogue; row->name; ++row)
        if (row->code == code)
            return true;
    return false;
}

// Digits in one base, 0 to 0xFFFF.
bool parseDigits(const char* text, int base, ModelCode& code) {
    // Without this, a bare "0x" would pass as code 0, since parseCode() hands over only what
    // follows the prefix.
    if (*text == 0)
        return false;
    uint32_t value = 0;
    for (; *text; ++text) {
        int digit;
        if (*text >= '0' && *text <= '9')
            digit = *text - '0';
        else if (base == 16 && *text >= 'a' && *text <= 'f')
            digit = *text - 'a' + 10;
        else if (base == 16 && *text >= 'A' && *text <= 'F')
            digit = *text - 'A' + 10;
        else
            return false;
        // The range is tested after each digit, so value is at most 0xFFFF before the
        // multiplication and cannot wrap in 32 bits however long the text is. "65536" reaches
        // 6553, then 65536, and is refused.
        value = value * base + digit;
        if (value > 0xFFFF)
            return false;
    }
    // The caller's code is written only on success; after a refusal it keeps its former value.
    code = static_cast<ModelCode>(value);
    return true;
}

bool hexPrefixed(const char* text) { return text[0] == '0' && (text[1] == 'x' || text[1] == 'X'); }

// 0x-prefixed hexadecimal or decimal, 0 to 0xFFFF.
bool parseCode(const char* text, ModelCode& code) {
    // A leading zero alone does not mean octal: "010" is 10, while "0x10" is 16.
    return hexPrefixed(text) ? parseDigits(text + 2, 16, code) : parseDigits(text, 10, code);
}

// A code that no model has is most often typed in the wrong base: the
// refusal offers the other reading of the same digits when a model has it.
int refuseUnknownCode(const char* text, ModelCode code) {
    const bool hex = hexPrefixed(text);
    ModelCode other = 0;
    // For "0300", read as decimal 300 (0x012C), the other reading is 0x0300. It can fail: "0x2F"
    // has no decimal reading, and "65535" taken as hexadecimal is above 0xFFFF.
    const bool otherFits = hex ? parseDigits(text + 2, 10, other) : parseDigits(text, 16, other);
    std::string suggestion;
    if (otherFits && catalogued(other)) {
        // The longest text, with 65535 and 0xFFFF filled in, takes 38 characters and the ending
        // zero, so it fits.
        char said[40];
        if (hex)
            std::snprintf(said, sizeof said, "; did you mean decimal %u (0x%04X)?", unsigned(other), other);
        else
            std::snprintf(said, sizeof said, "; did you mean 0x%04X?", other);
        suggestion = said;
    }
    return fail("%s is read as %s 0x%04X, which no model has%s (--models lists them; --force packs it as given)", text,
                hex ? "hexadecimal" : "decimal", code, suggestion.c_str());
}

// Opens a file to read, or says why it cannot be read.
FILE* openInput(const char* path, std::string& why) {
    // On success the caller owns the file and must close it, and why is left untouched. Everything
    // below only looks for the reason of a refusal.
    if (FILE* file = openProgramFile(path))
        return file;
    struct stat st;
    // The file type is settled before the plain fopen, because opening a pipe, for one, could
    // block. If that fopen succeeds where openProgramFile() did not, there is no system error to
    // quote and a general text is given.
    if (stat(path, &st) != 0)
        why = std::strerror(errno);
    else if (S_ISDIR(st.st_mode))
        why = "it is a directory";
    else if (!S_ISREG(st.st_mode))
        why = "it is not a regular file";
    else if (FILE* file = std::fopen(path, "rb"))
        std::fclose(file), why = "it cannot be opened";
    else
        why = std::strerror(errno);
    return nullptr;
}

bool readPayload(const char* path, std::string& data, std::string& error) {
    std::string why;
    FILE* file = openInput(path, why);
    if (!file) {
        error = std::string("cannot read payload ") + path + ": " + why;
        return false;
    }
    // The size is taken from the open file, not from the path, so it belongs to the file that is
    // read even if the name is given to another one meanwhile.
    struct stat st;
    fstat(fileno(file), &st);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Checked before the resize, so an oversized file is turned away without memory being set
    // aside for it.
    if (size < minPayload || size > maxPayload) {
        fclose(file);
        error = std::string("payload ") + path + " has " + std::to_string(size) + " bytes; it must have " +
                std::to_string(minPayload) + " to " + std::to_string(maxPayload);
        return false;
    }
    data.resize(size);
    const bool ok = fread(data.data(), 1, size, file) == size;
    // errno is saved before fclose can change it. Zero here with a short read means the file ended
    // early, which is no system error and has its own message.
    const int readError = ferror(file) ? errno : 0;
    fclose(file);
    if (!ok)
        error = std::string("cannot read payload ") + path + ": " +
                (readError ? std::strerror(readError) : "it became shorter while it was read");
    return ok;
}

// Version texts come from the file being listed: shown, never obeyed by
// the terminal.
bool printBlock(uint64_t offset, const BlockHeader& header, void* count) {
    // The walk passes its context as a bare pointer; listFile() gives the address of its int
    // counter, and the cast here must match that type.
    ++*static_cast<int*>(count);
    std::printf("%llu 0x%04X %u %s\n", static_cast<unsigned long long>(offset), header.code, header.payloadLength,
                visibleText(header.versionText).c_str());
    return false;
}

int listFile(const char* path) {
    std::string why;
    FILE* file = openInput(path, why);
    if (!file)
        return fail("cannot read %s: %s", path, why.c_str());
    uint64_t stop = 0;
    int blocks = 0;
    // Blocks are printed while the walk runs, so those found ahead of a damaged place are still
    // listed before the error is reported.
    const int result = walkBlocks(file, printBlock, &blocks, &stop);
    fclose(file);
    // One verdict on a file that is no program file at all.
    if (result == walkNoImage)
        return fail("%s is not a Torvane program file (%s)", path, blockWalkText(result));
    // If the walk stops with an error before the first block, neither branch prints and only the
    // failure below is shown.
    if (blocks == 0 && result == walkClean) {
        std::printf("%s carries no firmware blocks\n", path);
    } else if (blocks > 0) {
        buildInventory(path);
        std::printf("versions: %s\ncoverage: %s\n", visibleText(versions.c_str()).c_str(), coverageLine.c_str());
    }
    // The list goes to stdout and the verdict to stderr; flushing first keeps them in order when
    // both end in the same place.
    std::fflush(stdout);
    if (result != walkClean)
        return fail("%s: %s at offset %llu", path, blockWalkText(result), static_cast<unsigned long long>(stop));
    return 0;
}

bool writeAll(FILE* out, const void* data, size_t length) { return fwrite(data, 1, length, out) == length; }

bool writeImage(FILE* out, FILE* image, uint64_t size) {
    // pack() has already walked this file, so its position is no longer at the start.
    if (fseeko(image, 0, SEEK_SET) != 0)
        return false;
    std::vector<uint8_t> buffer(65536);
    while (size > 0) {
        // The last piece is cut to what remains: 150000 bytes go as 65536, 65536 and 18928. A
        // short read counts as failure, so an image that shrinks meanwhile is not packed in part.
        const size_t want = size < buffer.size() ? static_cast<size_t>(size) : buffer.size();
        if (fread(buffer.data(), 1, want, image) != want || !writeAll(out, buffer.data(), want))
            return false;
        size -= want;
    }
    return true;
}

bool writeBlock(FILE* out, const NewBlock& block) {
    const std::string stored = encodeBlock(block.code, block.version, block.payload);
    return writeAll(out, stored.data(), stored.size());
}

int pack(const char* imagePath, const char* outPath, const std::vector<NewBlock>& blocks) {
    std::string why;
    FILE* image = openInput(imagePath, why);
    if (!image)
        return fail("cannot read image %s: %s", imagePath, why.c_str());
    struct stat imageStat;
    fstat(fileno(image), &imageStat);
    uint64_t stop = 0;
    const int walk = walkBlocks(image, nullptr, nullptr, &stop);
    // As --list says it: where no image ends, an offset tells nothing.
    if (walk == walkNoImage) {
        fclose(image);
        return fail("image %s is not a Torvane program file (%s)", imagePath, blockWalkText(walk));
    }
    if (walk != walkClean) {
        fclose(image);
        return fail("image %s: %s at offset %llu", imagePath, blockWalkText(walk),
                    static_cast<unsigned long long>(stop));
    }
    struct stat outStat;
    if (stat(outPath, &outStat) == 0 && outStat.st_dev == imageStat.st_dev && outStat.st_ino == imageStat.st_ino) {
        fclose(image);
        return fail("output %s is the image itself", outPath);
    }

    // Written beside OUT and renamed over it, so OUT is never half a file.
    std::string out = outPath;
    const size_t slash = out.rfind('/');
    std::string temp = slash == std::string::npos ? std::string(".") : out.substr(0, slash == 0 ? 1 : slash);
    temp += "/.torvane-pack.XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        fclose(image);
        return fail("cannot create a file beside %s: %s", outPath, std::strerror(errno));
    }
    FILE* file = fdopen(fd, "wb");
    bool ok = file != nullptr && writeImage(file, image, static_cast<uint64_t>(imageStat.st_size));
    fclose(image);
    for (size_t i = 0; ok && i < blocks.size(); ++i)
        ok = writeBlock(file, blocks[i]);
    // The image's permissions plus the run bit, as chmod +x would add it.
    const mode_t mask = umask(0);
    umask(mask);
    const mode_t mode = (imageStat.st_mode & 0777) | (0111 & ~mask);
    ok = ok && fflush(file) == 0 && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    if (file) {
        ok = fclose(file) == 0 && ok;
    } else {
        close(fd);
    }
    if (!ok || rename(temp.c_str(), outPath) != 0) {
        const int error = errno;
        unlink(temp.c_str());
        return fail("cannot write %s: %s", outPath, std::strerror(error));
    }
    return 0;
}

bool versionIsComparable(const std::string& version) {
    if (version.empty())
        return false;
    // The bytes are taken as unsigned so that those from 0x80 up pass; as signed values they would
    // be negative and count as blanks.
    for (unsigned char c : version)
        if (c <= ' ' || c == 0x7F)
            return false;
    return true;
}

// The options that stand alone: --help, --models, --list FILE, --version.
// Returns -1 when the first word is none of them.
int singleWordCommand(int argc, char** argv) {
    const std::string first = argc > 1 ? argv[1] : "";
    // The counts include the program's own name, so argv[wanted] is the first surplus word. With
    // no words at all, first is empty, -1 is returned and main() reports what is missing.
    const int wanted = first == "--list" ? 3 : 2;
    if (first != "--help" && first != "-h" && first != "--models" && first != "--version" && first != "--list")
        return -1;
    if (argc < wanted)
        return usage(first + " needs a FILE");
    if (argc > wanted)
        return usage(first + " takes nothing after " + (wanted == 3 ? "its FILE" : "it") + ", not " + argv[wanted]);
    if (first == "--models")
        return listModels();
    if (first == "--list")
        return listFile(argv[2]);
    if (first == "--version") {
        std::printf("torvane-pack %s\n", programVersion);
        return 0;
    }
    return help();
}

}   // namespace

int main(int argc, char** argv) {
    const int single = singleWordCommand(argc, argv);
    // Exit statuses are 0 or more, so -1 cannot be mistaken for one.
    if (single >= 0)
        return single;

    const char* imagePath = nullptr;
    const char* outPath = nullptr;
    bool force = false;
    std::vector<NewBlock> blocks;
    // Runs parallel to blocks and keeps each code as typed, which refuseUnknownCode() needs to
    // read the digits in the other base.
    std::vector<const char*> codeTexts;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--image" || word == "--out") {
            // A reference to the chosen pointer, so the test for a repeat and the assignment serve
            // both options.
            const char*& into = word == "--image" ? imagePath : outPath;
            if (into)
                return usage(word + " given twice");
            if (i + 1 >= argc)
                return usage(word + " needs a file");
            into = argv[++i];
        } else if (word == "--force") {
            force = true;
        } else if (word == "--block" && i + 3 >= argc) {
            // Counts the words left after --block: "torvane-pack --block 0x100 1.0" has argc 4 and
            // i 1, so 2 are given.
            return usage("--block needs CODE VERSION PAYLOAD, " + std::to_string(argc - 1 - i) + " of them given");
        } else if (word == "--block") {
            NewBlock block;
            if (!parseCode(argv[i + 1], block.code))
                return fail("block code %s is not 0 to 0xFFFF (decimal or 0x-prefixed hexadecimal)", argv[i + 1]);
            block.version = argv[i + 2];
            if (block.version.size() > versionTextSize - 1)
                return fail("block version \"%s\" has more than %d characters", argv[i + 2], versionTextSize - 1);
            // The check after a download compares the modem's version up to
            // its first blank with this text: a blank could never match, and
            // an empty text would match any modem, upgraded or not.
            if (!versionIsComparable(block.version))
                return fail("block %s: the version must be 1 to %d printable characters without blanks", argv[i + 1],
                            versionTextSize - 1);
            // Payloads are read during parsing, so an unreadable one ends the run before any
            // output file is created.
            std::string error;
            if (!readPayload(argv[i + 3], block.payload, error))
                return fail("%s", error.c_str());
            codeTexts.push_back(argv[i + 1]);
            blocks.push_back(std::move(block));
            // Steps over the three operands; the loop's own increment then moves past --block.
            i += 3;
        } else if (word == "--help" || word == "--models" || word == "--list" || word == "--version") {
            return usage(word + " stands alone, without --image, --out or --block");
        } else if (word.rfind("-", 0) == 0) {
            return usage("unknown option " + word);
        } else {
            return usage("unexpected " + word + " (a block is --block CODE VERSION PAYLOAD)");
        }
    }
    // Options may come in any order, so what is missing is known only once all words are read.
    if (!imagePath)
        return usage("no --image given: the program to copy");
    if (!outPath)
        return usage("no --out given: the packed copy to write");
    if (blocks.empty())
        return usage("no --block given: nothing to pack");
    // --force may stand after the blocks, so the codes are judged here.
    for (size_t i = 0; i < blocks.size() && !force; ++i)
        if (!catalogued(blocks[i].code))
            return refuseUnknownCode(codeTexts[i], blocks[i].code);
    return pack(imagePath, outPath, blocks);
}

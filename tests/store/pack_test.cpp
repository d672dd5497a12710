// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "store_fixture.h"

namespace {

using ::testing::HasSubstr;

using Pack = StoreTest;

// Runs the packer's command line through pack(), which returns exit status, output and error text,
// and reads the files it writes back with findBlock, buildInventory and --list. A bad file or an
// unknown code ends with status 1 and a one-line message, a command line that is not understood
// with status 2 and the usage text. leftovers looks for names that start with .torvane-pack. in a
// directory; neither a finished nor a refused run may leave one there.
bool leftovers(const std::string& dir) {
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().rfind(".torvane-pack.", 0) == 0)
            return true;
    return false;
}

TEST_F(Pack, PackedBlocksReadBackThroughFindBlockAndTheInventory) {
    const std::string image = write("image.exe", mzImage(300, 3));
    chmod(image.c_str(), 0640);
    const Bytes ext = samplePayload(68, 5), inter = samplePayload(4000, 6);
    write("ext.bin", ext);
    write("int.bin", inter);
    // The mode of the output depends on the umask, so the test sets a known one. It is put back
    // before the first ASSERT, which could leave the test early and pass the changed umask on to
    // later tests.
    const mode_t saved = umask(022);
    // Codes may be given in either base: 769 is 0x0301.
    RunResult r = pack({"--image", image, "--out", path("out.exe"), "--block", "0x0300", "R1.00-EXTERNAL-A",
                        path("ext.bin"), "--block", "769", "R1.00-INTERNAL-B", path("int.bin")});
    umask(saved);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    struct stat st;
    ASSERT_EQ(stat(path("out.exe").c_str(), &st), 0);
    // The copy has the image's 0640 plus the execute bits, none of which umask 022 takes away:
    // 0640 | 0111 = 0751.
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    Bytes out = readBytes(path("out.exe"));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 1324, mzImage(300, 3).begin()));
    // The image, then for each block a 56-byte header and its payload, with no padding between
    // them: 5504 bytes.
    EXPECT_EQ(out.size(), 1324u + 56 + 68 + 56 + 4000);

    options.programPath = path("out.exe");
    EXPECT_EQ(foundCode(0x0300, 0, &ext), 0x0300);
    EXPECT_EQ(foundCode(0x0301, 0, &inter), 0x0301);
    EXPECT_STREQ(currentBlockHeader.versionText, "R1.00-INTERNAL-B");

    ASSERT_EQ(debugLogOpen(path("torvane.log").c_str()), 1);
    buildInventory(options.programPath);
    debugLogClose();
    EXPECT_EQ(versions, "T28 External: R1.00-EXTERNAL-A         T28 Internal: R1.00-INTERNAL-B");
    // 14 + 16 characters for the first block, nine spaces because 30 is not past 33, then 14 + 16
    // again: 69.
    EXPECT_EQ(versions.size(), 69u);
    EXPECT_EQ(carriedFamily, 3);
    EXPECT_EQ(coverageLine, "Only for HalvoFax T28 modems.");
    // Read without dropping the CRs, since the log is meant to end its lines with CR LF.
    EXPECT_EQ(readFileText(path("torvane.log")),
              "T28 External: R1.00-EXTERNAL-A\r\nT28 Internal: R1.00-INTERNAL-B\r\n");

    // Packing onto a packed file keeps the blocks it carries.
    r = pack({"--image", path("out.exe"), "--out", path("more.exe"), "--block", "0x8200", "V", path("ext.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = pack({"--list", path("more.exe")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "1324 0x0300 68 R1.00-EXTERNAL-A\n"
              "1448 0x0301 4000 R1.00-INTERNAL-B\n"
              "5504 0x8200 68 V\n"
              // 89 characters, cut at the 77th.
              "versions: T28 External: R1.00-EXTERNAL-A         T28 Internal: R1.00-INTERNAL-B  V.32bi\n"
              "coverage: Only for HalvoFax V.32bis and T14c Voice modems.\n");
    EXPECT_FALSE(leftovers(dir));
}

TEST_F(Pack, AcceptedCodesVersionsAndPayloadSizes) {
    const std::string image = write("image.exe", mzImage(0, 2));
    write("min.bin", samplePayload(68));
    // One byte less than 68 * 32768 = 2228224 is the largest payload taken, and 68 bytes the
    // smallest. RefusalsLeaveNoOutput tries the sizes just outside, 67 and 2228224.
    write("max.bin", samplePayload(68 * 32768 - 1));
    const std::string v47(47, 'v');
    // None of these codes has a catalogue row, so --force is needed, and the list ends with empty
    // versions and a coverage line without a model. 0X12ab shows that prefix and digits may be in
    // either case.
    RunResult r = pack({"--image",       image,     "--out",  path("out.exe"),
                        "--force",       "--block", "0",      "zero",
                        path("min.bin"), "--block", "65535",  v47,
                        path("min.bin"), "--block", "0X12ab", "hex",
                        path("max.bin"), "--block", "0xffff", "!",
                        path("min.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = pack({"--list", path("out.exe")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "1024 0x0000 68 zero\n"
              "1148 0xFFFF 68 " +
                  v47 +
                  "\n"
                  "1272 0x12AB 2228223 hex\n"
                  "2229551 0xFFFF 68 !\n"
                  "versions: \ncoverage:  modems.\n");
    options.programPath = path("out.exe");
    // Two blocks have the code 0xFFFF, once given as 65535; the look-up must return the first,
    // with the 47-character version. That is the longest one, as the 48-byte field also needs room
    // for a NUL.
    EXPECT_EQ(foundCode(0xFFFF, 0), 0xFFFF);
    EXPECT_EQ(std::string(currentBlockHeader.versionText), v47);
}

TEST_F(Pack, RefusalsLeaveNoOutput) {
    const std::string image = write("image.exe", mzImage(300, 3));
    write("ok.bin", samplePayload(100));
    write("short.bin", samplePayload(67));
    write("long.bin", samplePayload(68 * 32768));
    Bytes broken = mzImage(300, 3);
    appendTo(broken, blockBytes(0x0300, "v", samplePayload(70)));
    // A single byte behind the last block is too short for a header, which breaks the chain. A
    // block appended after it could not be reached, so the image must be refused.
    broken.push_back(0);
    write("broken.exe", broken);
    // A hard link is the same file under a second name, so comparing the two paths as text would
    // not notice that the output is the image.
    ASSERT_EQ(link(image.c_str(), path("same.exe").c_str()), 0);
    const std::string out = path("out.exe");

    // output is the path that must not exist after the refusal. It is empty in the two cases where
    // the output is the image itself, which has to survive.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {"missing image", {"--image", path("none.exe"), "--out", out, "--block", "1", "v", path("ok.bin")}, out},
        {"directory as image", {"--image", dir, "--out", out, "--block", "1", "v", path("ok.bin")}, out},
        {"missing payload", {"--image", image, "--out", out, "--block", "1", "v", path("none.bin")}, out},
        {"code too large", {"--image", image, "--out", out, "--block", "0x10000", "v", path("ok.bin")}, out},
        {"decimal code too large", {"--image", image, "--out", out, "--block", "65536", "v", path("ok.bin")}, out},
        {"code not a number", {"--image", image, "--out", out, "--block", "12z", "v", path("ok.bin")}, out},
        {"negative code", {"--image", image, "--out", out, "--block", "-1", "v", path("ok.bin")}, out},
        {"bare 0x", {"--image", image, "--out", out, "--block", "0x", "v", path("ok.bin")}, out},
        {"version of 48", {"--image", image, "--out", out, "--block", "1", std::string(48, 'v'), path("ok.bin")}, out},
        {"empty version", {"--image", image, "--out", out, "--block", "1", "", path("ok.bin")}, out},
        {"version with a blank", {"--image", image, "--out", out, "--block", "1", "V3.20 beta", path("ok.bin")}, out},
        {"version with a control character",
         {"--image", image, "--out", out, "--block", "1", "V3.20\x1b[2J", path("ok.bin")},
         out},
        {"version with a line end", {"--image", image, "--out", out, "--block", "1", "V3\n", path("ok.bin")}, out},
        {"payload of 67", {"--image", image, "--out", out, "--block", "1", "v", path("short.bin")}, out},
        {"payload of 68 x 32768", {"--image", image, "--out", out, "--block", "1", "v", path("long.bin")}, out},
        {"bad second block",
         {"--image", image, "--out", out, "--block", "1", "v", path("ok.bin"), "--block", "2", "v", path("short.bin")},
         out},
        {"image with a broken chain",
         {"--image", path("broken.exe"), "--out", out, "--block", "1", "v", path("ok.bin")},
         out},
        {"output is the image", {"--image", image, "--out", image, "--block", "1", "v", path("ok.bin")}, ""},
        {"output is a link to the image",
         {"--image", image, "--out", path("same.exe"), "--block", "1", "v", path("ok.bin")},
         ""},
        {"output directory missing",
         {"--image", image, "--out", path("no/out.exe"), "--block", "1", "v", path("ok.bin")},
         path("no/out.exe")},
    };
    // Read once before the cases, so that each of them is compared with the untouched image and a
    // change made by an earlier case shows up too.
    const Bytes imageBytes = readBytes(image);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Codes outside the catalogue are not what these cases refuse.
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--force");
        RunResult r = pack(args);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, "");
        ASSERT_FALSE(r.err.empty());
        // The first line end is also the last character, so the message is exactly one line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        if (!c.output.empty()) {
            EXPECT_FALSE(std::filesystem::exists(c.output));
        }
        EXPECT_EQ(readBytes(image), imageBytes);
        EXPECT_FALSE(leftovers(dir));
    }
}

// A code without a catalogue row is refused unless --force is given. The message offers the same
// digits in the other base when that reading has a row: 1301 is 0x0515 in decimal, but 0x1301
// exists. For 1302 neither reading has a row, so nothing is offered.
TEST_F(Pack, CodesNoModelHasNeedForceAndTheRefusalOffersTheOtherBase) {
    const std::string image = write("image.exe", mzImage(300, 3));
    write("ok.bin", samplePayload(100));
    const std::string hint = " (--models lists them; --force packs it as given)\n";
    struct Case {
        const char* code;
        std::string refusal;
    } cases[] = {
        {"1301", "1301 is read as decimal 0x0515, which no model has; did you mean 0x1301?"},
        {"0x769", "0x769 is read as hexadecimal 0x0769, which no model has; did you mean decimal 769 (0x0301)?"},
        {"1302", "1302 is read as decimal 0x0516, which no model has"},
        {"0xFFFF", "0xFFFF is read as hexadecimal 0xFFFF, which no model has"},
        {"0", "0 is read as decimal 0x0000, which no model has"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The 0x0300 block in front is fine; the unknown code behind it must still stop the whole
        // run before any output appears.
        RunResult r = pack({"--image", image, "--out", path("out.exe"), "--block", "0x0300", "v", path("ok.bin"),
                            "--block", c.code, "v", path("ok.bin")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "torvane-pack: " + c.refusal + hint);
        EXPECT_FALSE(std::filesystem::exists(path("out.exe")));

        // --force comes last here and still applies to the block named before it.
        r = pack({"--image", image, "--out", path("out.exe"), "--block", c.code, "v", path("ok.bin"), "--force"});
        EXPECT_EQ(r.status, 0) << r.err;
        // The next case expects that its refusal leaves no out.exe, so the one packed here has to
        // go.
        std::filesystem::remove(path("out.exe"));
    }
}

TEST_F(Pack, HelpModelsAndAFileWithoutBlocks) {
    RunResult help = pack({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // The line break and two blanks in front tie each option to the start of its own help line, so
    // a mention inside another text does not count.
    for (const char* option : {"--image", "--out", "--block", "--force", "--list", "--models", "--help"})
        EXPECT_THAT(help.out, HasSubstr(std::string("\n  ") + option + " ")) << option;

    RunResult version = pack({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "torvane-pack v1.28\n");

    RunResult models = pack({"--models"});
    EXPECT_EQ(models.status, 0);
    std::istringstream lines(models.out);
    std::string line;
    // The output must have one line per catalogue row, in the same order; the getline after the
    // loop makes sure that nothing follows.
    for (const ModelEntry* row = modelCatalogue; row->name; ++row) {
        ASSERT_TRUE(std::getline(lines, line));
        // 0x and four digits take 7 bytes with the NUL.
        char code[8];
        std::snprintf(code, sizeof code, "0x%04X", row->code);
        // The blank behind the name matters: without it the line of HalvoFax T28n would also pass
        // for HalvoFax T28.
        EXPECT_EQ(line.rfind(std::string(code) + "  " + row->name + " ", 0), 0u) << line;
    }
    EXPECT_FALSE(std::getline(lines, line)) << line;
    EXPECT_THAT(models.out, HasSubstr("0x0100  HalvoFax T28                    older T28\n"));
    EXPECT_THAT(models.out, HasSubstr("0x2201  HalvoFax T14c German            14.4k\n"));

    const std::string image = write("image.exe", mzImage(300, 3));
    // A program without blocks is a valid answer to --list, so the text goes to the output and the
    // status is 0.
    RunResult list = pack({"--list", image});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, image + " carries no firmware blocks\n");
}

// A command line that is not understood says what was wrong, then the usage.
TEST_F(Pack, UsageErrorsSayWhatWasWrong) {
    // Taken from --help itself, so the cases below do not repeat the usage and a change to its
    // wording needs no change here.
    const std::string usage = pack({"--help"}).out;
    // The test makes no files a or b. The command line has to be judged before a file is opened,
    // or these cases would end with status 1 and a read error.
    struct Case {
        std::vector<std::string> args;
        const char* what;
    } cases[] = {
        {{"--lst", "x"}, "unknown option --lst"},
        {{"--list"}, "--list needs a FILE"},
        {{"--list", "a", "b"}, "--list takes nothing after its FILE, not b"},
        {{"--models", "x"}, "--models takes nothing after it, not x"},
        {{"--image"}, "--image needs a file"},
        {{"--image", "a", "--image", "b"}, "--image given twice"},
        {{"--image", "a", "--out", "b", "--block", "0x1301", "V3"},
         "--block needs CODE VERSION PAYLOAD, 2 of them given"},
        {{"--image", "a", "--out", "b"}, "no --block given: nothing to pack"},
        {{"--out", "b"}, "no --image given: the program to copy"},
        {{"--image", "a", "stray"}, "unexpected stray (a block is --block CODE VERSION PAYLOAD)"},
        {{"--image", "a", "--models"}, "--models stands alone, without --image, --out or --block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = pack(c.args);
        EXPECT_EQ(r.status, 2);
        // The usage goes to the error text here, while --help writes the same text to the output.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("torvane-pack: ") + c.what + "\n" + usage);
    }
}

// Files that cannot be used are refused with the reason, in one line.
TEST_F(Pack, FileErrorsGiveTheReason) {
    const std::string image = write("image.exe", mzImage(300, 3));
    const std::string text = write("passwd", Bytes{'r', 'o', 'o', 't', ':', 'x', ':', '0', ':', '0', '\n'});
    write("locked.bin", samplePayload(100));
    chmod(path("locked.bin").c_str(), 0);
    // Mode 0 does not keep root from reading, so for root the locked payload gives no error. Its
    // case then has an empty text, which the loop skips.
    const bool root = geteuid() == 0;
    // Each command line has one fault. 0x1301 has a catalogue row, and the image serves as payload
    // in the last two cases because its 1324 bytes are an accepted size, so the bad image is what
    // gets reported.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--list", path("none")}, "cannot read " + path("none") + ": No such file or directory"},
        {{"--list", dir}, "cannot read " + dir + ": it is a directory"},
        {{"--list", "/dev/null"}, "cannot read /dev/null: it is not a regular file"},
        {{"--list", text}, text + " is not a Torvane program file (no executable image end within the file)"},
        {{"--image", image, "--out", path("o"), "--block", "0x1301", "V3", path("none.bin")},
         "cannot read payload " + path("none.bin") + ": No such file or directory"},
        {{"--image", image, "--out", path("o"), "--block", "0x1301", "V3", path("locked.bin")},
         root ? std::string() : "cannot read payload " + path("locked.bin") + ": Permission denied"},
        {{"--image", path("none"), "--out", path("o"), "--block", "0x1301", "V3", image},
         "cannot read image " + path("none") + ": No such file or directory"},
        {{"--image", text, "--out", path("o"), "--block", "0x1301", "V3", image},
         "image " + text + " is not a Torvane program file (no executable image end within the file)"},
    };
    for (const Case& c : cases) {
        if (c.err.empty())
            continue;   // root reads any file
        SCOPED_TRACE(c.err);
        RunResult r = pack(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "torvane-pack: " + c.err + "\n");
    }
}

TEST_F(Pack, ListReportsABrokenChain) {
    Bytes file = mzImage(300, 3);
    appendTo(file, blockBytes(0x0201, "T1", samplePayload(70)));
    // 10 bytes cannot hold a 56-byte header. They start at 1324 + 56 + 70 = 1450, the offset in
    // the message.
    file.resize(file.size() + 10, 0x11);
    write("broken.exe", file);
    RunResult r = pack({"--list", path("broken.exe")});
    EXPECT_NE(r.status, 0);
    // The blocks before the break are still listed and summed up; the break shows in the error
    // text and the status.
    EXPECT_EQ(r.out,
              "1324 0x0201 70 T1\nversions: T14 Internal: T1\n"
              "coverage: Only for HalvoFax V.32bis and T14c modems.\n");
    EXPECT_EQ(r.err, "torvane-pack: " + path("broken.exe") + ": block header cut short at offset 1450\n");
}

// A version text from an older or foreign file is shown, never obeyed by
// the terminal.
TEST_F(Pack, ListShowsControlBytesOfVersionsEscaped) {
    Bytes file = mzImage(300, 3);
    // Kept apart because a hex escape takes in every hex digit that follows: written in one
    // literal, "\x9b0m" would read 9b0 as a single value.
    const std::string csi = "\x9b";   // the 8-bit CSI
    // The version mixes an escape sequence, a bell, the 8-bit CSI and one letter above 0xA0. The
    // list line and the versions line must both show the first three as \x and two hex digits and
    // pass the letter through.
    appendTo(file, blockBytes(0x0201, "T1\x1b]0;x\x07" + csi + "0m\xe1", samplePayload(70)));
    write("odd.exe", file);
    RunResult r = pack({"--list", path("odd.exe")});
    EXPECT_EQ(r.status, 0) << r.err;
    // C1 bytes too (0x9B, the 8-bit CSI); code page 437 letters from 0xA0 stay.
    EXPECT_EQ(r.out,
              "1324 0x0201 70 T1\\x1B]0;x\\x07\\x9B0m\xe1\nversions: T14 Internal: T1\\x1B]0;x\\x07\\x9B0m\xe1\n"
              "coverage: Only for HalvoFax V.32bis and T14c modems.\n");
}

TEST_F(Pack, PackedCopyOfARealElfProgram) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const uint64_t size = std::filesystem::file_size(self);
    // 70000 does not fit in 16 bits, so the stored length must use its upper bytes as well.
    const Bytes first = samplePayload(300, 1), second = samplePayload(70000, 2);
    write("a.bin", first);
    write("b.bin", second);
    RunResult r = pack({"--image", self, "--out", path("self"), "--block", "0x2301", "G2.0", path("a.bin"), "--block",
                        "0x1301", "I2.0", path("b.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The copy of a program has to stay a program that can be run.
    EXPECT_TRUE(access(path("self").c_str(), X_OK) == 0);

    options.programPath = path("self");
    // With the 0xB000 bits left out, 0x1301 and 0x2301 are the same, so the German block, first in
    // the file, is the one found. The exact look-up below gets the second one.
    FILE* file = findBlock(options.programPath, 0x1301, 0xB000);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(currentBlockHeader.code, 0x2301);
    // The first block starts where the original program ended, and the file stands behind its
    // header.
    EXPECT_EQ(static_cast<uint64_t>(ftello(file)), size + blockHeaderSize);
    fclose(file);
    EXPECT_EQ(foundCode(0x1301, 0, &second), 0x1301);
    buildInventory(options.programPath);
    // The list follows the catalogue, where 0x1301 stands before 0x2301, although the file has
    // them the other way round.
    EXPECT_EQ(versions, "T28 Internal: I2.0         T28 Internal: G2.0");
    EXPECT_EQ(coverageLine, "Only for HalvoFax T28 German International modems.");
}

}   // namespace

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "control/debuglog.h"
#include "control/options.h"
#include "control/startup.h"
#include "tests/lib/text_files.h"

namespace fs = std::filesystem;

namespace {

int startWith(std::vector<std::string> words) {
    words.insert(words.begin(), "/usr/bin/torvane");
    std::vector<const char*> argv;
    for (auto& w : words)
        argv.push_back(w.c_str());
    return startProgram(static_cast<int>(argv.size()), argv.data());
}

// Each test runs in a directory of its own, since the log goes to the
// current directory.
class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        old = fs::current_path();
        dir = fs::temp_directory_path() / ("torvane-startup-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::current_path(dir);
    }
    void TearDown() override {
        debugLogClose();
        fs::current_path(old);
        fs::remove_all(dir);
    }
    fs::path old, dir;
};

}  // namespace

TEST(CommandLine, WordsSetOptions) {
    struct Case {
        std::vector<std::string> words;
        uint8_t textMode;
        bool directVideo;
        uint32_t downloadSpeed;
        bool overwrite, r34, vfc, debug;
    } cases[] = {
        {{}, 3, true, 57600, false, false, false, false},
        {{"MONO", "Bios"}, 7, false, 57600, false, false, false, false},
        {{"slow", "fast"}, 3, true, 115200, false, false, false, false},
        {{"fast", "slow"}, 3, true, 9600, false, false, false, false},
        {{"overwrite", "R34", "vfc", "Debug"}, 3, true, 57600, true, true, true, true},
        {{"/?", "-help", "monochrome", "xdebug"}, 3, true, 57600, false, false, false, false},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"torvane"};
        for (auto& w : c.words)
            argv.push_back(w.c_str());
        ASSERT_EQ(parseCommandLine(static_cast<int>(argv.size()), argv.data()), parseRun);
        EXPECT_EQ(options.textMode, c.textMode);
        EXPECT_EQ(options.directVideo, c.directVideo);
        EXPECT_EQ(options.downloadSpeed, c.downloadSpeed);
        EXPECT_EQ(options.commandSpeed, 9600u);
        EXPECT_EQ(options.overwrite, c.overwrite);
        EXPECT_EQ(options.crossToR34, c.r34);
        EXPECT_EQ(options.crossToVfc, c.vfc);
        EXPECT_EQ(options.debug, c.debug);
        EXPECT_EQ(options.programPath, "torvane");
    }
}

TEST(CommandLine, HelpWordsStopAtOnce) {
    for (const char* word : {"help", "HELP", "-?", "?", "-h", "h", "--help"}) {
        const char* argv[] = {"torvane", "mono", word, "debug"};
        EXPECT_EQ(parseCommandLine(4, argv), parseUsage) << word;
        EXPECT_FALSE(options.debug) << "words after a help word are not looked at";
    }
}

TEST(CommandLine, LineWords) {
    const char* argv[] = {"torvane", "COM2=/dev/ttyUSB0", "com4=/tmp/x=y", "com5=/dev/null", "SIM", "Direct"};
    ASSERT_EQ(parseCommandLine(6, argv), parseRun);
    EXPECT_EQ(lineOptions.comPath[0], "");
    EXPECT_EQ(lineOptions.comPath[1], "/dev/ttyUSB0");
    EXPECT_EQ(lineOptions.comPath[3], "/tmp/x=y");
    EXPECT_TRUE(lineOptions.sim);
    EXPECT_TRUE(lineOptions.direct);
}

TEST_F(StartupTest, UsageTextAndNoLog) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(startWith({"debug", "help"}), 0);
    std::string out = testing::internal::GetCapturedStdout();
    std::string expected = std::string("Halvo FLASH Downloader v1.28\n") + copyrightNotice + "\n\n" +
        "Only for HalvoFax T14 and T28 modems with FLASH memory.\n"
        "Usage:  TORVANE <options>\nOptions: bios = use BIOS calls for screen\n"
        "\t debug= save debug information in torvane.log\n"
        "\t fast = talk to modem at 115.2Kbps\n"
        "\t help = this message\n"
        "\t mono = use monochrome graphics\n"
        "\t slow = talk to modem at 9600bps\n";
    EXPECT_EQ(out.substr(0, expected.size()), expected);
    EXPECT_FALSE(fs::exists("torvane.log"));
    EXPECT_FALSE(debugLogIsOpen());
}

TEST_F(StartupTest, VersionWord) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(startWith({"--version"}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Halvo FLASH Downloader v1.28\n");
}

TEST_F(StartupTest, LogHeader) {
    struct Case {
        std::vector<std::string> words;
        std::string header;
    } cases[] = {
        {{"debug"}, ""},
        {{"debug", "overwrite", "bios", "mono", "slow"},
         "Running in slow mode\r\nRunning in mono mode\r\nUsing BIOS video\r\nOverwrite mode enabled\r\n"},
        {{"r34", "vfc", "debug", "fast"}, ""},
        {{"slow", "fast", "debug"}, ""},
        {{"fast", "slow", "debug"}, "Running in slow mode\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(startWith(c.words), -1);
        debugLogClose();
        EXPECT_EQ(readFileText("torvane.log"), "Torvane v1.28 debug log\r\n\r\n" + c.header);
    }
}

TEST_F(StartupTest, NoLogWithoutDebug) {
    EXPECT_EQ(startWith({"mono"}), -1);
    EXPECT_FALSE(fs::exists("torvane.log"));
}

TEST_F(StartupTest, LogLinesAreDosText) {
    ASSERT_EQ(debugLogOpen("torvane.log"), 1);
    debugLog("T>%s\r\n", "AT&F");
    debugLog("*** Modem in FLASH mode");
    debugLog("R>%s\r\n", "OK");
    // Reaches the file at once, without a close.
    EXPECT_EQ(readFileText("torvane.log"), "T>AT&F\r\r\n*** Modem in FLASH modeR>OK\r\r\n");
}

TEST_F(StartupTest, LogThatCannotBeOpened) {
    // A directory in the way, and a planted link (never followed, even as root).
    fs::create_directory("torvane.log");
    testing::internal::CaptureStdout();
    EXPECT_EQ(startWith({"debug"}), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: unable to open \"TORVANE.LOG\"\n");
    fs::remove("torvane.log");

    std::ofstream("victim") << "keep";
    fs::create_symlink("victim", "torvane.log");
    testing::internal::CaptureStdout();
    EXPECT_EQ(startWith({"DEBUG"}), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: unable to open \"TORVANE.LOG\"\n");
    EXPECT_EQ(readFileText("victim"), "keep");
}

TEST_F(StartupTest, ProgramPathFromArgumentZero) {
    EXPECT_EQ(startWith({}), -1);
    EXPECT_EQ(options.programPath, "/usr/bin/torvane");
    const char* argv[] = {"torvane"};
    EXPECT_EQ(startProgram(1, argv), -1);
    EXPECT_EQ(options.programPath, fs::read_symlink("/proc/self/exe").string());
}

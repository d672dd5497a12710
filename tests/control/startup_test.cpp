// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "platform/debuglog.h"
#include "platform/options.h"
#include "control/startup.h"
#include "port/sysnodes.h"
#include "tests/lib/text_files.h"
#include "tests/lib/pty.h"

namespace fs = std::filesystem;

namespace {

// Runs `startProgram` with a full path in front of the given words. The words are taken by value
// and the insert comes first, because `argv` only borrows pointers into these strings and an
// insert could move them. In these tests a result of -1 means the run goes on, 0 that help or
// version was printed, 1 that the terminal or the log was refused, and 2 that a port word was
// refused.
int startWith(std::vector<std::string> words) {
    words.insert(words.begin(), "/usr/bin/torvane");
    std::vector<const char*> argv;
    for (auto& w : words)
        argv.push_back(w.c_str());
    return startProgram(static_cast<int>(argv.size()), argv.data());
}

bool terminalWillDo(std::string&) { return true; }
bool terminalTooSmall(std::string& why) {
    why = "Torvane needs a terminal of at least 80x25 characters (this one is 80x24)";
    return false;
}

// Each test runs in a directory of its own, since the log goes to the
// current directory. The tests have no terminal: the check passes.
class StartupTest : public ::testing::Test {
protected:
    // The process number keeps test processes that run side by side apart, and the first
    // `remove_all` clears what an earlier process of the same number may have left. `old` has to
    // be read before the directory changes.
    void SetUp() override {
        startupTerminalCheck = terminalWillDo;
        old = fs::current_path();
        dir = fs::temp_directory_path() / ("torvane-startup-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::current_path(dir);
    }
    // The log and the terminal check are shared by the whole process, so both are put back for the
    // next test. The directory is left before it is removed; otherwise the next `SetUp` would ask
    // for a current directory that no longer exists.
    void TearDown() override {
        debugLogClose();
        startupTerminalCheck = terminalWillDo;
        fs::current_path(old);
        fs::remove_all(dir);
    }
    fs::path old, dir;
};

}   // namespace

TEST(CommandLine, WordsSetOptions) {
    // One row is the words and the options they must give. Words match whole and in any case, the
    // later of two speed words wins, and unknown words such as "monochrome" are passed over.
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
    // `options` is global and is not reset here, so the rows also show that each parse starts from
    // the defaults: the second row sets mode 7, and the third expects 3 again.
    for (const auto& c : cases) {
        std::vector<const char*> argv{"torvane"};
        for (auto& w : c.words)
            argv.push_back(w.c_str());
        ASSERT_EQ(parseCommandLine(static_cast<int>(argv.size()), argv.data()), parseRun);
        EXPECT_EQ(options.textMode, c.textMode);
        EXPECT_EQ(options.directVideo, c.directVideo);
        EXPECT_EQ(options.downloadSpeed, c.downloadSpeed);
        // The speed words move the download speed only; commands stay at 9600 even after "fast".
        EXPECT_EQ(options.commandSpeed, 9600u);
        EXPECT_EQ(options.overwrite, c.overwrite);
        EXPECT_EQ(options.crossToR34, c.r34);
        EXPECT_EQ(options.crossToVfc, c.vfc);
        EXPECT_EQ(options.debug, c.debug);
        // The parser keeps argument zero as given. Finding the real path of a bare name is left to
        // `startProgram`, see `ProgramPathFromArgumentZero`.
        EXPECT_EQ(options.programPath, "torvane");
    }
}

TEST(CommandLine, HelpWordsStopAtOnce) {
    // "-help" with a single dash is not among these words: `WordsSetOptions` has it passed over.
    for (const char* word : {"help", "HELP", "-?", "?", "-h", "h", "--help"}) {
        const char* argv[] = {"torvane", "mono", word, "debug"};
        EXPECT_EQ(parseCommandLine(4, argv), parseUsage) << word;
        EXPECT_FALSE(options.debug) << "words after a help word are not looked at";
    }
}

TEST(CommandLine, LineWords) {
    // The word is split at its first "=", so "com4=/tmp/x=y" gives the path "/tmp/x=y", stored at
    // index 4 - 1 = 3. "compact" and "com" only begin like a port word and are passed over without
    // an error.
    const char* argv[] = {"torvane", "COM2=/dev/ttyUSB0", "com4=/tmp/x=y", "compact", "com", "SIM", "Direct"};
    ASSERT_EQ(parseCommandLine(7, argv), parseRun);
    EXPECT_EQ(lineOptions.comPath[0], "");
    EXPECT_EQ(lineOptions.comPath[1], "/dev/ttyUSB0");
    EXPECT_EQ(lineOptions.comPath[2], "");
    EXPECT_EQ(lineOptions.comPath[3], "/tmp/x=y");
    EXPECT_TRUE(lineOptions.sim);
    EXPECT_TRUE(lineOptions.direct);
}

// A port word that is almost right would leave COM1 on the machine's own
// serial port: refused before anything is opened or written.
TEST_F(StartupTest, PortWordsThatAreNotComNPathAreRefused) {
    // Each word goes wrong in its own way: no path, no "=", another separator, leading dashes, a
    // number outside 1 to 4, two digits, a blank before the "=", or a doubled "=".
    for (const char* word : {"com1=", "COM1", "com1:/dev/x", "--com1=/dev/x", "--COM", "com5=/dev/x", "com0=/dev/x",
                             "com12=/dev/x", "Com3 =/dev/x", "com1==/dev/x"}) {
        SCOPED_TRACE(word);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        // The bad word stands between "debug" and "help" to show that it wins over both: no log is
        // created and no usage text is printed.
        EXPECT_EQ(startWith({"debug", word, "help"}), 2);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("torvane: ") + word +
                      ": expected comN=PATH with N from 1 to 4 and the device's path, e.g. com1=/dev/ttyUSB0\n");
        EXPECT_FALSE(fs::exists("torvane.log"));
        EXPECT_FALSE(debugLogIsOpen());
    }
}

// gettywait=SECONDS: the getty's time to let go of the line, 60 unless
// given; a value that is no number of seconds is refused.
TEST_F(StartupTest, GettyWaitWord) {
    const char* none[] = {"torvane"};
    ASSERT_EQ(parseCommandLine(1, none), parseRun);
    EXPECT_EQ(lineOptions.gettyWaitSeconds, 60u);
    const char* given[] = {"torvane", "GettyWait=0"};
    ASSERT_EQ(parseCommandLine(2, given), parseRun);
    EXPECT_EQ(lineOptions.gettyWaitSeconds, 0u);
    for (const char* word : {"gettywait=", "gettywait=1m", "gettywait=-1", "gettywait=86401", "gettywait= 5"}) {
        SCOPED_TRACE(word);
        testing::internal::CaptureStderr();
        EXPECT_EQ(startWith({word, "help"}), 2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("torvane: ") + word + ": expected gettywait=SECONDS, a whole number from 0 to 86400\n");
    }
}

TEST_F(StartupTest, AMalformedNetworkPortIsRefused) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(startWith({"com2=rfc2217://ts:99999", "help"}), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "torvane: com2=rfc2217://ts:99999: the port must be a number from 1 to 65535\n");
    // Only the parser runs here, so nothing is connected. The scheme is accepted in capitals, and
    // the address is stored as typed, with its "?nocts" ending.
    const char* argv[] = {"torvane", "com2=RFC2217://ts:4001?nocts"};
    ASSERT_EQ(parseCommandLine(2, argv), parseRun);
    EXPECT_EQ(lineOptions.comPath[1], "RFC2217://ts:4001?nocts");
}

// A path alone names no COM choice: refused with the word that would.
// DOS-style switches of one slash ("/?") are still passed over.
TEST_F(StartupTest, PathWordsAreRefused) {
    for (const char* word : {"/dev/ttyUSB0", "./ttyUSB0", "../dev/ttyS1", "/tmp", "rfc2217://ts:4001"}) {
        SCOPED_TRACE(word);
        testing::internal::CaptureStderr();
        EXPECT_EQ(startWith({"debug", word}), 2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("torvane: ") + word +
                                                              ": a path alone names no port; to put it behind COM1: "
                                                              "com1=" +
                                                              word + "\n");
        EXPECT_FALSE(fs::exists("torvane.log"));
    }
    for (const char* word : {"/?", "/mono", "-help", "compact", "devices"}) {
        SCOPED_TRACE(word);
        const char* argv[] = {"torvane", word};
        EXPECT_EQ(parseCommandLine(2, argv), parseRun);
    }
}

// A near miss of a port word, passed over, would leave COM1 on the machine's
// own serial port; each is refused with the form it meant.
TEST_F(StartupTest, NearMissPortWordsAreRefused) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    fs::create_symlink(pty.slavePath, "modem");
    struct Case {
        const char* word;
        const char* says;
    } cases[] = {
        {"comm1=/dev/pts/26", "no such word; a port is named as comN=PATH with N from 1 to 4, e.g. com1=/dev/pts/26"},
        {"port=fast", "no such word; a port is named as comN=PATH with N from 1 to 4, e.g. com1=/dev/ttyUSB0"},
        {"ttyUSB0", "a device alone names no port; to put it behind COM1: com1=/dev/ttyUSB0"},
        {"dev/ttyUSB0", "a device alone names no port; to put it behind COM1: com1=/dev/ttyUSB0"},
        {"null", "a device alone names no port; to put it behind COM1: com1=/dev/null"},
        {"modem", "a device alone names no port; to put it behind COM1: com1=modem"},
        {"telnet://host:4711", "a network port is named as comN=rfc2217://HOST:PORT, e.g. com1=rfc2217://host:4711"},
        {"com1=rfc2217:/host:4711", "expected rfc2217://HOST:PORT, e.g. com1=rfc2217://host:4711"},
        {"COM3=telnet://host:4711", "expected rfc2217://HOST:PORT, e.g. COM3=rfc2217://host:4711"},
        {"com2=RFC2217:host:4711", "expected rfc2217://HOST:PORT, e.g. com2=rfc2217://host:4711"},
        {"com4=tcp://", "expected rfc2217://HOST:PORT, e.g. com4=rfc2217://HOST:PORT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(startWith({"debug", c.word, "help"}), 2);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("torvane: ") + c.word + ": " + c.says + "\n");
        EXPECT_FALSE(fs::exists("torvane.log"));
    }
}

// A system console named as a port is refused like the own terminal: here
// a pty that an injected consoles list names by its device number.
TEST_F(StartupTest, ConsoleIsRefusedAsAPort) {
    PtyPair pty;
    struct stat st;
    ASSERT_EQ(stat(pty.slavePath.c_str(), &st), 0);
    fs::create_directories(dir / "proc");
    // The line has the layout of /proc/consoles, but its name is ttyS0 while its numbers are those
    // of the pty, so only a comparison by device number can find it. The unnamed stream is closed
    // at the end of the statement, before the program reads the file.
    std::ofstream(dir / "proc/consoles") << "ttyS0                -W- (EC  p a)    " << major(st.st_rdev) << ":"
                                         << minor(st.st_rdev) << "\n";
    portmapSetProcRoot((dir / "proc").string());
    testing::internal::CaptureStderr();
    int code = startWith({"debug", "com2=" + pty.slavePath});
    std::string err = testing::internal::GetCapturedStderr();
    // The root is a setting of the whole process; left as it is, later tests would look into a
    // directory that `TearDown` has removed.
    portmapSetProcRoot("/proc");
    EXPECT_EQ(code, 2);
    EXPECT_EQ(err, "torvane: com2=" + pty.slavePath + ": that is a system console, not the modem's serial device\n");
    EXPECT_FALSE(fs::exists("torvane.log"));
}

TEST_F(StartupTest, OwnTerminalIsRefusedAsAPort) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    // `O_NOCTTY` keeps the pty from becoming the controlling terminal of the test process; only
    // standard input is to point at it.
    int terminal = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY);
    int savedInput = ::dup(STDIN_FILENO);
    ::dup2(terminal, STDIN_FILENO);   // the program's terminal, as when it runs in that pty
    struct Case {
        std::string word, path;
    } cases[] = {{"com1=/dev/tty", "/dev/tty"}, {"COM3=" + pty.slavePath, pty.slavePath}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        testing::internal::CaptureStderr();
        int code = startWith({"debug", c.word});
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, 2);
        // The message writes the port in lower case, however it was typed: for "COM3=..." the
        // character at index 3 is "3", which gives "com3=".
        EXPECT_EQ(err, "torvane: com" + c.word.substr(3, 1) + "=" + c.path +
                           ": that is this program's own terminal, not the modem's serial device\n");
        EXPECT_FALSE(fs::exists("torvane.log"));
    }
    ::dup2(savedInput, STDIN_FILENO);
    ::close(savedInput);
    // Another pty is some modem's line, not ours.
    PtyPair other;
    EXPECT_EQ(startWith({"com1=" + other.slavePath}), -1);
    ::close(terminal);
}

TEST_F(StartupTest, RefusedTerminalKeepsAnExistingLog) {
    std::ofstream("torvane.log") << "the last run's log";
    // The check must come before the log is opened, since opening empties the file and the last
    // run's log would be lost for a run that never started.
    startupTerminalCheck = terminalTooSmall;
    testing::internal::CaptureStderr();
    EXPECT_EQ(startWith({"debug"}), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Torvane needs a terminal of at least 80x25 characters (this one is 80x24)\n");
    EXPECT_EQ(readFileText("torvane.log"), "the last run's log");
}

TEST_F(StartupTest, UsageTextAndNoLog) {
    testing::internal::CaptureStdout();
    // "debug" is already parsed when "help" ends the run, so this also shows that the log is
    // opened only after the whole command line is accepted.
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
    // Only the beginning is compared; further text may follow these lines.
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
    // The header lines come in a fixed order, not in that of the words: "overwrite bios mono slow"
    // is logged as slow, mono, BIOS, overwrite. "r34", "vfc" and "fast" leave no line, and "slow
    // fast" leaves none because the later word won.
    for (const auto& c : cases) {
        EXPECT_EQ(startWith(c.words), -1);
        debugLogClose();
        // The comparison is of the whole file, so it also shows that each start replaces the log
        // of the one before instead of adding to it.
        EXPECT_EQ(readFileText("torvane.log"), "Torvane v1.28 debug log\r\n\r\n" + c.header);
    }
}

TEST_F(StartupTest, NoLogWithoutDebug) {
    EXPECT_EQ(startWith({"mono"}), -1);
    EXPECT_FALSE(fs::exists("torvane.log"));
}

TEST_F(StartupTest, LogLinesAreDosText) {
    // Opened directly, the log has no header; that is written by `startProgram`.
    ASSERT_EQ(debugLogOpen("torvane.log"), 1);
    // Each "\n" is written as "\r\n", so a text that already ends in "\r\n" ends in "\r\r\n" in
    // the file. A text without a line end gets none, and the next one follows on the same line.
    debugLog("T>%s\r\n", "AT&F");
    debugLog("*** Modem in FLASH mode");
    debugLog("R>%s\r\n", "OK");
    // Reaches the file at once, without a close.
    EXPECT_EQ(readFileText("torvane.log"), "T>AT&F\r\r\n*** Modem in FLASH modeR>OK\r\r\n");
}

// Nothing but a plain file of one name is opened, emptied or written: each
// refusal keeps the message and says why on a second line, and leaves what
// stood there as it was.
TEST_F(StartupTest, LogThatCannotBeOpened) {
    std::ofstream("precious") << "keep";
    struct Case {
        const char* name;
        // Puts the obstacle in place of the log, in the test's current directory.
        std::function<void()> plant;
        const char* why;
    } cases[] = {
        {"a directory", [] { fs::create_directory("torvane.log"); }, "not a regular file, left untouched"},
        {"a symbolic link", [] { fs::create_symlink("precious", "torvane.log"); }, "a symbolic link, left untouched"},
        {"a hard link", [] { fs::create_hard_link("precious", "torvane.log"); },
         "a file with 2 hard links, left untouched"},
        // A FIFO would hold the open until a reader came; it is not even opened.
        {"a FIFO", [] { ASSERT_EQ(mkfifo("torvane.log", 0644), 0); }, "not a regular file, left untouched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        testing::internal::CaptureStdout();
        EXPECT_EQ(startWith({"DEBUG"}), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string("ERROR: unable to open \"TORVANE.LOG\"\ntorvane.log: ") + c.why + "\n");
        EXPECT_EQ(readFileText("precious"), "keep");
        // Removes the link itself and not the file it points to, so "precious" serves the next
        // case too.
        fs::remove("torvane.log");
    }
    EXPECT_EQ(fs::hard_link_count("precious"), 1u);

    // The system's own reason, where it refuses (root may write anywhere).
    if (geteuid() != 0) {
        fs::create_directory("locked");
        // Without the write right no file can be created in the directory, but the right to search
        // it is needed to enter it.
        fs::permissions("locked", fs::perms::owner_read | fs::perms::owner_exec);
        fs::current_path("locked");
        testing::internal::CaptureStdout();
        EXPECT_EQ(startWith({"debug"}), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "ERROR: unable to open \"TORVANE.LOG\"\ntorvane.log: Permission denied\n");
        fs::current_path("..");
        fs::permissions("locked", fs::perms::owner_all);
    }
}

// A full disk or a size limit must not stop the run, but the user hears of
// it once at the end.
TEST_F(StartupTest, LogWriteErrorIsReportedOnce) {
    ASSERT_EQ(debugLogOpen("torvane.log"), 1);
    rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limit = saved;
    // Only the soft limit is lowered, so that it can be raised again without privileges.
    limit.rlim_cur = 64;
    // By default SIGXFSZ ends the process; ignored, it lets the write fail with `EFBIG` instead.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limit);
    // Each line takes 2 + 28 + 3 = 33 bytes, so the second would end at 66 and is cut at 64; the
    // rest find no room.
    for (int i = 0; i < 10; ++i)
        debugLog("R>%s\r\n", "a line of the modem's answer");
    // Must come before the capture below, because the limit holds for every file the process
    // writes, the capture's own included.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(debugLogWriteError(), EFBIG);
    testing::internal::CaptureStderr();
    debugLogReportError();
    debugLogReportError();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "torvane: the debug log torvane.log is incomplete: File too large\n");
    EXPECT_EQ(readFileText("torvane.log").size(), 64u);
}

TEST(VisibleText, EscapesControlBytesOnly) {
    struct Case {
        const char* text;
        const char* shown;
    } cases[] = {
        {"V3.10 R34", "V3.10 R34"},
        {"tab\tcr\rlf\n", "tab\tcr\rlf\n"},
        {"V3.10\x1b]0;owned\x07", "V3.10\\x1B]0;owned\\x07"},
        // C1 bytes too (0x9B is the 8-bit CSI); CP437 letters and lines from 0xA0 stay.
        {"\x01\x1a\x7f\x9b\xb0", "\\x01\\x1A\\x7F\\x9B\xb0"},
        {"\x80\x9f\xa0\xe1\xff", "\\x80\\x9F\xa0\xe1\xff"},
        {"back\\slash", "back\\slash"},
    };
    // Tab, CR and LF stay as they are; an escaped byte becomes "\x" and two capital hex digits, so
    // 0x1B is shown as "\x1B". A backslash is not doubled, so the result can't be turned back into
    // the original bytes with certainty.
    for (const Case& c : cases)
        EXPECT_EQ(visibleText(c.text), c.shown) << c.text;
}

TEST_F(StartupTest, ProgramPathFromArgumentZero) {
    EXPECT_EQ(startWith({}), -1);
    EXPECT_EQ(options.programPath, "/usr/bin/torvane");
    const char* argv[] = {"torvane"};
    EXPECT_EQ(startProgram(1, argv), -1);
    // A bare name says nothing of where the program lies, so the path comes from the running
    // executable, which here is the test program itself.
    EXPECT_EQ(options.programPath, fs::read_symlink("/proc/self/exe").string());
}

// NO_COLOR (no-color.org) gives the monochrome screen when it is set and
// not empty, whatever its value, as the word "mono" does.
TEST_F(StartupTest, NoColorInTheEnvironmentMeansMono) {
    struct Case {
        const char* value;   // nullptr: unset
        uint8_t textMode;
    } cases[] = {{nullptr, 3}, {"", 3}, {"1", 7}, {"0", 7}};
    // The variable is set before each start, since it is the start that reads it. "0" counts as
    // set, and the empty string as unset.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value)
            setenv("NO_COLOR", c.value, 1);
        else
            unsetenv("NO_COLOR");
        EXPECT_EQ(startWith({"debug"}), -1);
        EXPECT_EQ(options.textMode, c.textMode);
        debugLogClose();
        EXPECT_EQ(readFileText("torvane.log"),
                  std::string("Torvane v1.28 debug log\r\n\r\n") + (c.textMode == 7 ? "Running in mono mode\r\n" : ""));
    }
    // The environment outlives the test, and a value left in it would turn later starts
    // monochrome.
    unsetenv("NO_COLOR");
}

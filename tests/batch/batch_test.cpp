// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "batch/batch.h"
#include "port/sysnodes.h"
#include "port/uucplock.h"
#include "tests/lib/pty.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the parser as main would, with a program name in front of the words. The folder passed as
// the third argument is what args.firmware holds when no --firmware is given.
bool parse(std::vector<std::string> words, BatchArgs& args, std::string& error) {
    // The pointers lead into the strings of words, which is taken by value and so outlives the
    // call to the parser. The vector must not change once they have been collected.
    std::vector<const char*> argv{"torvane-batch"};
    for (const std::string& w : words)
        argv.push_back(w.c_str());
    return parseBatchArgs(int(argv.size()), argv.data(), "/opt/torvane", args, error);
}

// The error is a part of the expected message, not all of it, so a case can leave out the help
// that follows in brackets.
struct UsageCase {
    std::vector<std::string> words;
    const char* error;
};

TEST(BatchArgs, UsageErrors) {
    const UsageCase cases[] = {
        {{}, "no port given"},
        {{"slow", "--force"}, "no port given"},
        {{"--jobs"}, "--jobs needs a value"},
        {{"sim:1", "--firmware"}, "--firmware needs a value"},
        {{"--log-dir", "", "sim:1"}, "--log-dir needs a value"},
        {{"--jobs", "0", "sim:1"}, "--jobs needs a whole number"},
        {{"--jobs", "2x", "sim:1"}, "--jobs needs a whole number"},
        {{"--jobs", "-1", "sim:1"}, "--jobs needs a whole number"},
        {{"--getty-wait", "1m", "sim:1"}, "--getty-wait needs a whole number of seconds from 0 to 86400"},
        {{"--getty-wait", "86401", "sim:1"}, "--getty-wait needs a whole number of seconds from 0 to 86400"},
        {{"--bogus", "sim:1"}, "unknown option --bogus"},
        {{"sim:0"}, "not a port: sim:0"},
        {{"sim:4"}, "not a port: sim:4"},
        {{"sim:1x"}, "not a port: sim:1x"},
        {{"direct:"}, "not a port: direct:"},
        {{"direct:0x"}, "not a port: direct:0x"},
        {{"direct:0xFFFF"}, "not a port: direct:0xFFFF"},
        {{"direct:0"}, "not a port: direct:0"},
        {{"direct:3F8g"}, "not a port: direct:3F8g"},
        {{"COM1"}, "not a port: COM1"},
        {{"mono", "sim:1"}, "not a port: mono"},
        {{"sim:1", "sim:1"}, "the same port twice: sim:1"},
        {{"direct:0x3F8", "direct:3f8"}, "the same port twice: direct:3f8"},
        {{"ts:4001"},
         "not a port: ts:4001 (a serial device path, rfc2217://HOST:PORT[?nocts], direct:ADDRESS (hex, as root) or "
         "sim:1 to sim:3)"},
        {{"rfc2217://ts"}, "not a port: rfc2217://ts"},
        {{"telnet://ts:4001"}, "not a port: telnet://ts:4001"},
        {{"rfc2217:/ts:4001"}, "not a port: rfc2217:/ts:4001"},
        {{"rfc2217://TS:4001?nocts", "rfc2217://ts:04001"}, "the same port twice: rfc2217://ts:04001"},
        // One server port by the address it resolves to, however spelt.
        {{"rfc2217://127.0.0.1:4001", "rfc2217://localhost:4001"}, "the same port twice: rfc2217://localhost:4001"},
        {{"rfc2217://127.0.0.1:4001", "rfc2217://127.000.000.001:4001"},
         "the same port twice: rfc2217://127.000.000.001:4001"},
        {{"rfc2217://[::1]:4001", "rfc2217://[0:0::1]:4001?nocts"}, "the same port twice: rfc2217://[0:0::1]:4001"},
        {{"--list", "sim:1"}, "--list takes nothing else"},
    };
    for (const UsageCase& c : cases) {
        BatchArgs args;
        std::string error;
        std::string line;
        for (const std::string& w : c.words)
            line += "'" + w + "' ";
        EXPECT_FALSE(parse(c.words, args, error)) << line;
        EXPECT_THAT(error, HasSubstr(c.error)) << line;
    }
}

TEST(BatchArgs, ReadsOptionsWordsAndPortsInOrder) {
    BatchArgs args;
    std::string error;
    ASSERT_TRUE(parse({"--jobs", "4", "FAST", "--force", "/dev/ttyUSB0", "overwrite", "--dry-run", "sim:3",
                       "direct:0x2f8", "--log-dir", "logs", "--json", "out.json", "slow", "--getty-wait", "0"},
                      args, error))
        << error;
    EXPECT_EQ(args.firmware, "/opt/torvane");
    EXPECT_EQ(args.jobs, 4u);
    EXPECT_TRUE(args.force);
    EXPECT_TRUE(args.dryRun);
    EXPECT_EQ(args.logDir, "logs");
    EXPECT_EQ(args.jsonPath, "out.json");
    EXPECT_EQ(args.words, (std::vector<std::string>{"FAST", "overwrite", "slow", "gettywait=0"}));
    ASSERT_EQ(args.ports.size(), 3u);
    EXPECT_EQ(args.ports[0].kind, PortKind::tty);
    EXPECT_EQ(args.ports[0].path, "/dev/ttyUSB0");
    EXPECT_EQ(args.ports[1].kind, PortKind::sim);
    EXPECT_EQ(args.ports[1].com, 3);
    EXPECT_EQ(args.ports[2].kind, PortKind::direct);
    EXPECT_EQ(args.ports[2].address, 0x2F8);

    ASSERT_TRUE(parse({"--list"}, args, error));
    EXPECT_TRUE(args.list);
}

TEST(BatchArgs, OneDeviceUnderTwoNamesIsTheSamePort) {
    char name[] = "/tmp/batch-args-XXXXXX";
    fs::path dir = mkdtemp(name);
    std::ofstream(dir / "ttyX").put('\n');
    fs::create_directories(dir / "by-id");
    fs::create_symlink("../ttyX", dir / "by-id/usb-adapter");
    BatchArgs args;
    std::string error;
    EXPECT_FALSE(parse({(dir / "ttyX").string(), (dir / "by-id/usb-adapter").string()}, args, error));
    EXPECT_THAT(error, HasSubstr("the same port twice"));
    fs::remove_all(dir);
}

// The expected names show the rule: a leading /dev/ is dropped, or else just the leading slash;
// each further slash turns into an underscore and a colon into a dash. Thus /dev/pts/7 gives
// pts_7.log, and sim:2 gives sim-2.log.
TEST(BatchArgs, LogFilesAreNamedAfterThePort) {
    const std::pair<const char*, const char*> cases[] = {
        {"/dev/ttyUSB0", "ttyUSB0.log"},
        {"/dev/pts/7", "pts_7.log"},
        {"/dev/serial/by-id/usb-FTDI_A1-if00-port0", "serial_by-id_usb-FTDI_A1-if00-port0.log"},
        {"/tmp/lab/modem", "tmp_lab_modem.log"},
        {"sim:2", "sim-2.log"},
        {"direct:0x3F8", "direct-0x3F8.log"},
    };
    for (const auto& [word, file] : cases) {
        BatchPort port;
        ASSERT_TRUE(parsePort(word, port)) << word;
        EXPECT_EQ(logFileName(port), file) << word;
    }
}

// A report from a modem's text can neither end the line early nor carry
// terminal controls to the parent's screen.
TEST(BatchReport, ModemTextArrivesAsOnePrintableLine) {
    // One process can hold both ends, because the short report fits in the pipe's buffer and the
    // write does not wait for a reader.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The escape byte, the newline and the byte 0xE9 each come out as one question mark. The [2J
    // after the escape is printable and stays, harmless without it.
    sendReport(fds[1], "model", "Halvo\x1b[2J\nFax\xe9");
    char buffer[128] = {};
    ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
    close(fds[0]);
    close(fds[1]);
    // A failed read returns -1, which as a size_t would be a huge length. Taking 0 instead makes
    // the comparison fail in the ordinary way.
    EXPECT_EQ(std::string(buffer, size_t(n > 0 ? n : 0)), "model Halvo?[2J?Fax?\n");
}

TEST(BatchReport, TableAndJsonSayWhatHappenedToEachPort) {
    std::vector<PortOutcome> outcomes = {
        {"/dev/pts/3", "HalvoFax T28c", "V3.10", "V3.20", PortResult::upgraded, "", 12.34},
        {"sim:2", "Say \"hi\"", "flash mode", "", PortResult::failed, "Flash command failed", 3.0},
        {"sim:3", "", "", "", PortResult::noModem, "", 0.1},
        {"sim:1", "HalvoFax T28c", "V3.20", "V3.20", PortResult::upgraded, "version unchanged", 1.0, true},
    };
    std::string table = formatTable(outcomes);
    EXPECT_EQ(table,
              "PORT        MODEL          BEFORE      AFTER  RESULT      TIME  REASON\n"
              "/dev/pts/3  HalvoFax T28c  V3.10       V3.20  upgraded  12.3 s\n"
              "sim:2       Say \"hi\"       flash mode         failed     3.0 s  Flash command failed\n"
              "sim:3                                         no-modem   0.1 s\n"
              "sim:1       HalvoFax T28c  V3.20       V3.20  upgraded   1.0 s  version unchanged\n");
    std::string json = formatJson(outcomes, 1);
    EXPECT_THAT(json, HasSubstr("{\"port\": \"sim:2\", \"model\": \"Say \\\"hi\\\"\", \"version_before\": "
                                "\"flash mode\", \"version_after\": \"\", \"result\": \"failed\", \"reason\": "
                                "\"Flash command failed\", \"version_unchanged\": false, \"seconds\": 3.0}"));
    EXPECT_THAT(json, HasSubstr("\"result\": \"no-modem\""));
    EXPECT_THAT(json, HasSubstr("\"reason\": \"version unchanged\", \"version_unchanged\": true"));
    EXPECT_THAT(json, HasSubstr("\"exit_status\": 1\n}"));
}

// Every result word reads back as itself; only the finished ones succeed.
TEST(BatchReport, ResultWordsAreOneFixedSet) {
    // Lists the results with whether each counts as success. The two would-do results of a dry run
    // succeed, while a busy port or absent firmware does not. A new result needs a row here to be
    // covered.
    const std::pair<PortResult, bool> results[] = {
        {PortResult::upgraded, true},     {PortResult::reflashed, true},    {PortResult::current, true},
        {PortResult::wouldUpgrade, true}, {PortResult::wouldReflash, true}, {PortResult::noModem, false},
        {PortResult::noFirmware, false},  {PortResult::busy, false},        {PortResult::failed, false},
    };
    for (const auto& [result, succeeds] : results) {
        EXPECT_EQ(resultFromWord(resultWord(result)), result) << resultWord(result);
        EXPECT_EQ(resultSucceeded(result), succeeds) << resultWord(result);
    }
    // Only an exact word is accepted. Text after a known word, or a blank inside one, gives none
    // rather than the nearest result.
    EXPECT_EQ(resultFromWord("failed: stopped"), PortResult::none);
    EXPECT_EQ(resultFromWord("would upgrade"), PortResult::none);
}

// On a narrow terminal a reason wraps inside its column, or goes under its
// row when the column would be too narrow; the other columns never move.
TEST(BatchReport, ReasonsWrapWithinTheWidth) {
    std::vector<PortOutcome> outcomes = {
        {"/dev/pts/3", "HalvoFax T28c", "V3.10", "", PortResult::failed,
         "no answer after the download (still in its boot loader?)", 9.0},
    };
    // The second newline must be the last character: one heading line and one row, with nothing
    // wrapped at 200 columns.
    std::string wide = formatTable(outcomes, 200);
    EXPECT_EQ(wide.find('\n', wide.find('\n') + 1) + 1, wide.size()) << wide;
    // The columns before REASON take 57, which leaves 23 of the 80. The first piece, "no answer
    // after the", has 19 characters, and the next word would bring it to 28, so the text breaks
    // there.
    std::string within = formatTable(outcomes, 80);
    EXPECT_EQ(within,
              "PORT        MODEL          BEFORE  AFTER  RESULT   TIME  REASON\n"
              "/dev/pts/3  HalvoFax T28c  V3.10          failed  9.0 s  no answer after the\n"
              "                                                         download (still in its\n"
              "                                                         boot loader?)\n");
    // At 60 only 3 columns would be left for the reason. The REASON heading goes, and the text
    // stands under its row with an indent of four: 4 + 56 characters fill the width exactly.
    std::string under = formatTable(outcomes, 60);
    EXPECT_EQ(under,
              "PORT        MODEL          BEFORE  AFTER  RESULT   TIME\n"
              "/dev/pts/3  HalvoFax T28c  V3.10          failed  9.0 s\n"
              "    no answer after the download (still in its boot loader?)\n");
    for (size_t width : {80, 60}) {
        std::string text = formatTable(outcomes, width);
        // Steps from newline to newline, so end - at is the length of a line without its newline.
        // The text is plain ASCII, so bytes and columns are the same here.
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            EXPECT_LE(end - at, width) << text;
    }
}

// Terminal servers' names make rows wider than the terminal: the names are
// shortened in the middle, the result word and time stay whole, and the
// JSON keeps the full names.
TEST(BatchReport, LongPortNamesAreShortenedToTheWidth) {
    std::vector<PortOutcome> outcomes = {
        {"rfc2217://terminal-server-1.example.org:4001", "HalvoFax T28c International", "V3.10", "V3.20",
         PortResult::upgraded, "", 61.2},
        {"rfc2217://terminal-server-1.example.org:4002", "HalvoFax T28c International", "V3.10", "",
         PortResult::wouldUpgrade, "", 2.0},
    };
    std::string table = formatTable(outcomes, 80);
    EXPECT_EQ(table,
              "PORT           MODEL                        BEFORE  AFTER  RESULT           TIME\n"
              "rfc22...:4001  HalvoFax T28c International  V3.10   V3.20  upgraded       61.2 s\n"
              "rfc22...:4002  HalvoFax T28c International  V3.10          would-upgrade   2.0 s\n");
    std::string json = formatJson(outcomes, 0);
    EXPECT_THAT(json, HasSubstr("\"port\": \"rfc2217://terminal-server-1.example.org:4002\""));
    // Wide enough: nothing is shortened.
    EXPECT_THAT(formatTable(outcomes, 120), HasSubstr(outcomes[1].port + "  "));
}

TEST(BatchReport, ShortenedInTheMiddleKeepsTheEnd) {
    EXPECT_EQ(shortenedInTheMiddle("/dev/ttyUSB12", 20), "/dev/ttyUSB12");
    EXPECT_EQ(shortenedInTheMiddle("/dev/serial/by-id/usb-FTDI_A1-if00-port0", 16), "/dev/s...0-port0");
    EXPECT_EQ(shortenedInTheMiddle("\xc3\xa4\xc3\xa4\xc3\xa4-m\xc3\xb6"
                                   "dem-12",
                                   9),
              "\xc3\xa4\xc3\xa4\xc3\xa4...-12");
    EXPECT_EQ(textColumns(shortenedInTheMiddle("\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4", 6)), 6u);
}

// A live line at 79 columns (an 80-column terminal) keeps a recognisable
// name and the whole result word; a reason gives way from its end.
TEST(BatchReport, LiveLinesFitAndKeepTheirName) {
    const std::string usb9 = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:9:1.0-port0";
    struct Case {
        std::string name;
        size_t nameWidth;
        std::string model;
        size_t modelWidth;
        std::string state;
        size_t whole;
        std::string line;
    } cases[] = {
        // Fits: as it always was.
        {"sim:1", 12, "HalvoFax T28c", 13, "testing the port", 16, "sim:1         HalvoFax T28c  testing the port"},
        {usb9, usb9.size(), "", 0, "failed: cannot open " + usb9 + ": No such file or directory", 6,
         "/dev/seria...9:1.0-port0  failed: cannot open /dev/serial/by-path/pci-0000:0..."},
        {usb9, usb9.size(), "", 0, "would-upgrade", 13,
         "/dev/serial/by-path/pci-0000:00:14.0-usb-0:9:1.0-port0  would-upgrade"},
        {usb9 + usb9, 2 * usb9.size(), "", 0, "upgraded", 8,
         "/dev/serial/by-path/pci-0000:00:1...ci-0000:00:14.0-usb-0:9:1.0-port0  upgraded"},
        {usb9, usb9.size(), "", 0, "failed: " + std::string(90, 'x'), 6,
         "/dev/seria...9:1.0-port0  failed: xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx..."},
    };
    for (const Case& c : cases) {
        std::string line = fitLiveLine(c.name, c.nameWidth, c.model, c.modelWidth, c.state, c.whole, 79);
        EXPECT_EQ(line, c.line);
        EXPECT_LE(textColumns(line), 79u) << line;
    }
}

// UTF-8 goes through as it is; any other byte becomes \udcXX, which no
// valid text gives, so the bytes can be had back.
TEST(BatchReport, JsonStringsAreUtf8WithOtherBytesEscaped) {
    const std::pair<std::string, std::string> cases[] = {
        {"/dev/serial/by-id/usb-Caf\xc3\xa9", "\"/dev/serial/by-id/usb-Caf\xc3\xa9\""},
        {"a\xe9z", "\"a\\udce9z\""},
        {"\xc3", "\"\\udcc3\""},
        {"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},   // a surrogate in UTF-8 form
        {"\xc0\xaf", "\"\\udcc0\\udcaf\""},              // overlong
        {"tab\there \"q\" \\", "\"tab\\u0009here \\\"q\\\" \\\\\""},
        {"\xf0\x9f\x93\xa0", "\"\xf0\x9f\x93\xa0\""},
    };
    for (const auto& [text, json] : cases)
        EXPECT_EQ(jsonString(text), json);
    // The accented letter is two bytes but one column, so the nine bytes count as 8. Padding a
    // table by bytes would push the later columns out of line.
    EXPECT_EQ(textColumns("usb-Caf\xc3\xa9"), 8u);
}

TEST(BatchFiles, LogNamesThatWouldClashAreFound) {
    auto ports = [](std::vector<std::string> words) {
        std::vector<BatchPort> list;
        for (const std::string& w : words) {
            BatchPort port;
            EXPECT_TRUE(parsePort(w, port)) << w;
            list.push_back(port);
        }
        return list;
    };
    EXPECT_EQ(logNameClash(ports({"/dev/ttyUSB0", "/dev/ttyUSB1", "sim:1"})), "");
    const std::vector<std::string> clashes[] = {
        {"./a/b", "./a_b"},
        {"/tmp/x:1", "/tmp/x-1"},
        {"/dev/ttyUSB0", "/ttyUSB0"},
    };
    for (const auto& words : clashes)
        EXPECT_THAT(logNameClash(ports(words)), HasSubstr("would share the log")) << words[0];
}

// --json: refused before any port is touched when the report could not
// safely land there; written through a file beside it.
TEST(BatchFiles, JsonTargetsAreCheckedAndReplacedWhole) {
    char name[] = "/tmp/batch-json-XXXXXX";
    fs::path dir = mkdtemp(name);
    std::ofstream(dir / "fw") << "firmware";
    std::ofstream(dir / "old.json") << "old";
    fs::create_symlink(dir / "old.json", dir / "link.json");
    fs::create_hard_link(dir / "fw", dir / "fw-too");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::string fw = (dir / "fw").string();
    const std::pair<std::string, const char*> refused[] = {
        {(dir / "missing/out.json").string(), "no folder"},
        {(dir / "fifo").string(), "not a regular file"},
        {"/dev/null", "not a regular file"},
        {dir.string(), "not a regular file"},
        {(dir / "link.json").string(), "symbolic link"},
        {fw, "the firmware file"},
        {(dir / "fw-too").string(), "the firmware file"},
    };
    for (const auto& [path, why] : refused)
        EXPECT_THAT(jsonTargetProblem(path, fw), HasSubstr(why)) << path;
    EXPECT_EQ(jsonTargetProblem((dir / "old.json").string(), fw), "");
    EXPECT_EQ(jsonTargetProblem((dir / "new.json").string(), fw), "");
    EXPECT_EQ(jsonTargetProblem("-", fw), "");

    ASSERT_TRUE(replaceFile((dir / "old.json").string(), "{}\n"));
    std::ifstream in(dir / "old.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "{}\n");
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir))
        files += entry.path().filename().string().rfind("old.json.", 0) == 0;
    EXPECT_EQ(files, 0u) << "a temporary file was left behind";
    fs::remove_all(dir);
}

// A fake machine: two legacy ports with a UART (ttyS0, ttyS10), one without
// (ttyS1), a virtual terminal, and a USB adapter that a process holds twice.
// ttyUSB0 is locked by a live process, ttyS0 by one that has ended.
TEST(BatchList, ShowsTheSerialDevicesOfAnInjectedSysfsTree) {
    char name[] = "/tmp/batch-list-XXXXXX";
    fs::path root = mkdtemp(name);
    auto file = [&](const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    };
    auto link = [&](const std::string& target, const fs::path& at) {
        fs::create_directories(at.parent_path());
        fs::create_symlink(target, at);
    };
    fs::path sys = root / "sys", tty = sys / "class/tty";
    fs::create_directories(sys / "bus/platform/drivers/serial8250");
    fs::create_directories(sys / "bus/usb-serial/drivers/ftdi_sio");
    for (const char* port : {"ttyS0", "ttyS1", "ttyS10"}) {
        fs::path dev = sys / "devices/platform/serial8250" / port;
        link((sys / "bus/platform/drivers/serial8250").string(), dev / "driver");
        file(tty / port / "type", std::string(port) == "ttyS1" ? "0\n" : "4\n");
        link(dev.string(), tty / port / "device");
    }
    fs::create_directories(tty / "tty0");
    fs::path usb = sys / "devices/pci0000:00/usb1/1-2";
    file(usb / "idVendor", "0403\n");
    file(usb / "idProduct", "6001\n");
    fs::path iface = usb / "1-2:1.0/ttyUSB0";
    link((sys / "bus/usb-serial/drivers/ftdi_sio").string(), iface / "driver");
    link(iface.string(), tty / "ttyUSB0/device");
    link("../../ttyUSB0", root / "dev/serial/by-id/usb-FTDI_A1-if00-port0");
    link("/dev/ttyUSB0", root / "proc/4711/fd/3");
    link("/dev/ttyUSB0", root / "proc/4711/fd/5");
    link("/dev/ttyS10", root / "proc/88/fd/0");
    link("/dev/pts/1", root / "proc/99/fd/1");
    link("/dev/ttyUSB0", root / "proc/self/fd/7");
    file(root / "proc/4711/comm", "minicom\n");
    const pid_t live = getppid();
    const pid_t ended = endedPid();
    file(root / "proc" / std::to_string(live) / "comm", "cu\n");
    file(root / "lock/LCK..ttyUSB0", lockText(live));
    file(root / "lock/LCK..ttyS0", lockText(ended));
    uucpLockSetDir((root / "lock").string());

    portmapSetSysfsRoot(sys.string());
    portmapSetDevRoot((root / "dev").string());
    portmapSetProcRoot((root / "proc").string());
    std::vector<SerialDeviceInfo> devices = listSerialDevices();
    portmapSetSysfsRoot("/sys");
    portmapSetDevRoot("/dev");
    portmapSetProcRoot("/proc");
    uucpLockSetDir("/var/lock");
    ASSERT_EQ(devices.size(), 3u);
    std::string dev = (root / "dev").string();
    EXPECT_EQ(devices[0].path, dev + "/ttyS0");
    EXPECT_EQ(devices[1].path, dev + "/ttyS10");
    EXPECT_EQ(devices[2].path, dev + "/ttyUSB0");
    EXPECT_EQ(devices[0].driver, "serial8250");
    EXPECT_EQ(devices[0].usbId, "");
    EXPECT_EQ(devices[0].byId, "");
    EXPECT_EQ(holderNames(devices[1].openBy), "pid 88");
    EXPECT_EQ(devices[0].lock, "stale (pid " + std::to_string(ended) + ")");
    EXPECT_EQ(devices[1].lock, "");
    EXPECT_EQ(devices[2].driver, "ftdi_sio");
    EXPECT_EQ(devices[2].usbId, "0403:6001");
    EXPECT_EQ(devices[2].byId, dev + "/serial/by-id/usb-FTDI_A1-if00-port0");
    EXPECT_EQ(holderNames(devices[2].openBy), "minicom (pid 4711)");
    const std::string lockedBy = "cu (pid " + std::to_string(live) + ")";
    EXPECT_EQ(devices[2].lock, lockedBy);

    std::string list = formatDeviceList(devices);
    EXPECT_THAT(list.substr(0, list.find('\n')), StartsWith("DEVICE"));
    // The columns' widths follow the pids: the row, then its cells.
    const std::string usbRow = list.substr(list.find(dev + "/ttyUSB0 "));
    EXPECT_THAT(usbRow, HasSubstr("ftdi_sio    0403:6001  " + lockedBy + "  ")) << list;
    EXPECT_EQ(usbRow.substr(usbRow.size() - 21), "  minicom (pid 4711)\n") << list;
    EXPECT_EQ(formatDeviceList({}), "no serial devices\n");
    fs::remove_all(root);
}

}   // namespace

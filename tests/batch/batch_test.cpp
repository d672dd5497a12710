#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "batch/batch.h"
#include "platform/sysnodes.h"

namespace {

namespace fs = std::filesystem;

bool parse(std::vector<std::string> words, BatchArgs& args, std::string& error) {
    std::vector<const char*> argv{"torvane-batch"};
    for (const std::string& w : words)
        argv.push_back(w.c_str());
    return parseBatchArgs(int(argv.size()), argv.data(), "/opt/torvane", args, error);
}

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
        {{"rfc2217://TS:4001?nocts", "rfc2217://ts:04001"}, "the same port twice: rfc2217://ts:04001"},
        {{"--list", "sim:1"}, "--list takes nothing else"},
    };
    for (const UsageCase& c : cases) {
        BatchArgs args;
        std::string error;
        std::string line;
        for (const std::string& w : c.words)
            line += "'" + w + "' ";
        EXPECT_FALSE(parse(c.words, args, error)) << line;
        EXPECT_NE(error.find(c.error), std::string::npos) << line << "gave: " << error;
    }
}

TEST(BatchArgs, ReadsOptionsWordsAndPortsInOrder) {
    BatchArgs args;
    std::string error;
    ASSERT_TRUE(parse({"--jobs", "4", "FAST", "--force", "/dev/ttyUSB0", "overwrite", "--dry-run", "sim:3",
                       "direct:0x2f8", "--log-dir", "logs", "--json", "out.json", "slow"},
                      args, error))
        << error;
    EXPECT_EQ(args.firmware, "/opt/torvane");
    EXPECT_EQ(args.jobs, 4u);
    EXPECT_TRUE(args.force);
    EXPECT_TRUE(args.dryRun);
    EXPECT_EQ(args.logDir, "logs");
    EXPECT_EQ(args.jsonPath, "out.json");
    EXPECT_EQ(args.words, (std::vector<std::string>{"FAST", "overwrite", "slow"}));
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
    EXPECT_NE(error.find("the same port twice"), std::string::npos) << error;
    fs::remove_all(dir);
}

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
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    sendReport(fds[1], "model", "Halvo\x1b[2J\nFax\xe9");
    char buffer[128] = {};
    ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(std::string(buffer, size_t(n > 0 ? n : 0)), "model Halvo?[2J?Fax?\n");
}

TEST(BatchReport, TableAndJsonSayWhatHappenedToEachPort) {
    std::vector<PortOutcome> outcomes = {
        {"/dev/pts/3", "HalvoFax T28c", "V3.10", "V3.20", "upgraded", "", 12.34},
        {"sim:2", "Say \"hi\"", "flash mode", "", "failed", "Flash command failed", 3.0},
        {"sim:3", "", "", "", "no modem", "", 0.1},
    };
    std::string table = formatTable(outcomes);
    EXPECT_EQ(table,
              "PORT        MODEL          BEFORE      AFTER  RESULT                          TIME\n"
              "/dev/pts/3  HalvoFax T28c  V3.10       V3.20  upgraded                      12.3 s\n"
              "sim:2       Say \"hi\"       flash mode         failed: Flash command failed   3.0 s\n"
              "sim:3                                         no modem                       0.1 s\n");
    std::string json = formatJson(outcomes, 1);
    EXPECT_NE(json.find("{\"port\": \"sim:2\", \"model\": \"Say \\\"hi\\\"\", \"version_before\": "
                        "\"flash mode\", \"version_after\": \"\", \"result\": \"failed\", \"reason\": "
                        "\"Flash command failed\", \"seconds\": 3.0}"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"exit_status\": 1\n}"), std::string::npos) << json;

    EXPECT_TRUE(outcomeSucceeded(outcomes[0]));
    EXPECT_FALSE(outcomeSucceeded(outcomes[1]));
    EXPECT_FALSE(outcomeSucceeded(outcomes[2]));
}

// A fake machine: two legacy ports with a UART (ttyS0, ttyS10), one without
// (ttyS1), a virtual terminal, and a USB adapter that a process holds twice.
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

    portmapSetSysfsRoot(sys.string());
    portmapSetDevRoot((root / "dev").string());
    portmapSetProcRoot((root / "proc").string());
    std::vector<SerialDeviceInfo> devices = listSerialDevices();
    portmapSetSysfsRoot("/sys");
    portmapSetDevRoot("/dev");
    portmapSetProcRoot("/proc");
    ASSERT_EQ(devices.size(), 3u);
    std::string dev = (root / "dev").string();
    EXPECT_EQ(devices[0].path, dev + "/ttyS0");
    EXPECT_EQ(devices[1].path, dev + "/ttyS10");
    EXPECT_EQ(devices[2].path, dev + "/ttyUSB0");
    EXPECT_EQ(devices[0].driver, "serial8250");
    EXPECT_EQ(devices[0].usbId, "");
    EXPECT_EQ(devices[0].byId, "");
    EXPECT_EQ(devices[1].openBy, std::vector<int>{88});
    EXPECT_EQ(devices[2].driver, "ftdi_sio");
    EXPECT_EQ(devices[2].usbId, "0403:6001");
    EXPECT_EQ(devices[2].byId, dev + "/serial/by-id/usb-FTDI_A1-if00-port0");
    EXPECT_EQ(devices[2].openBy, std::vector<int>{4711});

    std::string text = formatDeviceList(devices);
    EXPECT_EQ(text.substr(0, text.find('\n')).find("DEVICE"), 0u);
    EXPECT_NE(text.find("ftdi_sio    0403:6001  pid 4711\n"), std::string::npos) << text;
    EXPECT_EQ(formatDeviceList({}), "no serial devices\n");
    fs::remove_all(root);
}

}   // namespace

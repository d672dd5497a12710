#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// torvane-batch: the port check of torvane on many ports at once, each in a
// process of its own, without a screen.

enum class PortKind { tty, sim, direct };

struct BatchPort {
    std::string word;   // as given on the command line
    PortKind kind = PortKind::tty;
    std::string path;       // tty: the device path
    int com = 0;            // sim: 1 to 3
    uint16_t address = 0;   // direct: the UART's I/O address
};

struct BatchArgs {
    std::string firmware;
    unsigned jobs = 0;   // 0: all ports at once
    bool force = false;
    bool dryRun = false;
    bool list = false;
    std::string logDir;
    std::string jsonPath;
    std::vector<std::string> words;   // slow, fast, overwrite, r34, vfc, in order
    std::vector<BatchPort> ports;
};

// Reads the command line; on a usage error returns false with a one-line
// reason. `defaultFirmware` is used when --firmware is not given.
bool parseBatchArgs(int argc, const char* const* argv, const std::string& defaultFirmware, BatchArgs& args,
                    std::string& error);
// Reads one PORT word; false when it is none.
bool parsePort(const std::string& word, BatchPort& port);
// The same device under two names counts as the same port.
std::string portIdentity(const BatchPort& port);
// The port's debug log's file name inside --log-dir.
std::string logFileName(const BatchPort& port);

// What a port's process tells the parent: one line per event, "KEY VALUE\n".
// Values are single-line printable ASCII (see reportText).
void sendReport(int fd, const char* key, const std::string& value);
std::string reportText(const char* text);

// The child's whole run on one port; returns its exit status.
int runPortProcess(const BatchArgs& args, const BatchPort& port, int reportFd);

// How one port ended, as the parent saw it.
struct PortOutcome {
    std::string port;
    std::string model;
    std::string before;
    std::string after;
    std::string result;   // upgraded, current, reflashed, failed, no modem, no firmware for this model, ...
    std::string reason;   // for failed, and for no firmware when the file is the cause
    double seconds = 0;
};
bool outcomeSucceeded(const PortOutcome& outcome);
std::string resultText(const PortOutcome& outcome);   // "failed: reason" or the result
std::string formatTable(const std::vector<PortOutcome>& outcomes);
std::string formatJson(const std::vector<PortOutcome>& outcomes, int exitStatus);

// Runs every port and prints the table; returns the exit status.
int runBatch(const BatchArgs& args);

// --list: the machine's serial devices as sysfs shows them. Opens no device.
struct SerialDeviceInfo {
    std::string path;
    std::string byId;   // /dev/serial/by-id/... or ""
    std::string driver;
    std::string usbId;         // "vvvv:pppp" or ""
    std::vector<int> openBy;   // pids that have it open
};
struct SystemRoots {
    std::string sys = "/sys";
    std::string dev = "/dev";
    std::string proc = "/proc";
};
std::vector<SerialDeviceInfo> listSerialDevices(const SystemRoots& roots);
std::string formatDeviceList(const std::vector<SerialDeviceInfo>& devices);

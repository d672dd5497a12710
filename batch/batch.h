// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

#include "port/portmap.h"
#include "port/sysnodes.h"

// torvane-batch: the port check of torvane on many ports at once, each in a
// process of its own, without a screen.

// A port as its backend read the word (port/portmap.h).
using BatchPort = PortWord;

struct BatchArgs {
    std::string firmware;
    unsigned jobs = 0;   // 0: as many at once as the limits allow
    bool force = false;
    bool dryRun = false;
    bool list = false;
    std::string logDir;
    std::string jsonPath;             // "-": standard output
    std::vector<std::string> words;   // slow, fast, overwrite, r34, vfc, gettywait=N, in order
    std::vector<BatchPort> ports;
};

// Reads the command line; on a usage error returns false with a one-line
// reason. `defaultFirmware` is used when --firmware is not given.
bool parseBatchArgs(int argc, const char* const* argv, const std::string& defaultFirmware, BatchArgs& args,
                    std::string& why);
// Reads one PORT word; false when it is none.
bool parsePort(const std::string& word, BatchPort& port);
// The same device under two names counts as the same port.
std::string portIdentity(const BatchPort& port);
// The port's debug log's file name inside --log-dir.
std::string logFileName(const BatchPort& port);
// Two ports whose logs would be one file: "" when none, else why.
std::string logNameClash(const std::vector<BatchPort>& ports);
// Why --json PATH cannot take the report ("" when it can): it must be a
// regular file or a new name in an existing folder, not a link, and not
// the firmware file.
std::string jsonTargetProblem(const std::string& path, const std::string& firmware);
// Writes `text` to a file beside `path` and renames it over `path`; false
// with errno set when that failed.
bool replaceFile(const std::string& path, const std::string& text);

// How a port ended: one word each, the same in the report pipe, the
// table, the JSON and the exit status.
enum class PortResult {
    none,
    upgraded,
    reflashed,
    current,
    wouldUpgrade,
    wouldReflash,
    noModem,
    noFirmware,
    busy,
    failed
};
const char* resultWord(PortResult result);
PortResult resultFromWord(const std::string& word);   // none when it is no result word
bool resultSucceeded(PortResult result);

// What a port's process tells the parent: one line per event, "KEY VALUE\n".
// Values are single-line printable ASCII (see reportText). A result is
// "result WORD REASON".
void sendReport(int fd, const char* key, const std::string& value);
std::string reportText(const char* text);

// The child's whole run on one port; returns its exit status. `parent` is
// the batch's pid: once it is gone, no flash command is sent.
int runPortProcess(const BatchArgs& args, const BatchPort& port, int reportFd, pid_t parent);

// How one port ended, as the parent saw it.
struct PortOutcome {
    std::string port;
    std::string model;
    std::string before;
    std::string after;   // only a version read after the download
    PortResult result = PortResult::none;
    std::string reason;
    double seconds = 0;
    // Upgraded, yet it reports the version it ran before.
    bool sameVersion = false;
};
// The result word, with ": reason" when there is one.
std::string resultText(const PortOutcome& outcome);
// `width` 0: no limit; else the reason column wraps within it, or goes on
// lines of its own under its row when too narrow there.
std::string formatTable(const std::vector<PortOutcome>& outcomes, size_t width = 0);
std::string formatJson(const std::vector<PortOutcome>& outcomes, int exitStatus);
// A JSON string: UTF-8 as it is; a byte that is no part of valid UTF-8 as
// the escape \udcXX (XX the byte), which no valid text gives.
std::string jsonString(const std::string& text);
// Columns on a terminal: UTF-8 sequences count as one.
size_t textColumns(const std::string& text);
// `text` in at most `width` columns: its start and end with "..." between.
std::string shortenedInTheMiddle(const std::string& text, size_t width);
// A live line: the port's name padded to `nameWidth`, the model cut to
// `modelWidth` (0: none), then `state`, in at most `limit` columns. A name
// too long is shortened in the middle, and the state's end after its first
// `stateWhole` columns (the result word) gives way.
std::string fitLiveLine(std::string name, size_t nameWidth, const std::string& model, size_t modelWidth,
                        const std::string& state, size_t stateWhole, size_t limit);

// How many ports may run at once under the process's limits, and why fewer
// than `wanted` ("" when not); 0 when not one can, with the limit that would
// do in `why`.
unsigned jobsAllowed(unsigned wanted, std::string& why);

// Standard output was closed when the batch started (/dev/null stands in,
// so that no pipe takes its number): the table counts as not written.
extern bool standardOutputClosed;

// Runs every port and prints the table; returns the exit status.
int runBatch(const BatchArgs& args);

// --list: the machine's serial devices as sysfs shows them, who holds each
// and its lock. Opens no device; the port map's dev and proc roots are
// left at `roots`.
struct SerialDeviceInfo {
    std::string path;
    std::string byId;   // /dev/serial/by-id/... or ""
    std::string driver;
    std::string usbId;                // "vvvv:pppp" or ""
    std::vector<PortHolder> openBy;   // the processes that have it open
    std::string lock;                 // its UUCP lock: "" none, else who holds it
};
// From the roots of port/sysnodes.h (tests point them at a fake tree).
std::vector<SerialDeviceInfo> listSerialDevices();
std::string formatDeviceList(const std::vector<SerialDeviceInfo>& devices);

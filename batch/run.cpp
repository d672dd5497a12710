// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "batch/batch.h"
#include "platform/clock.h"

bool standardOutputClosed = false;

namespace {

// The strongest stop asked for: SIGTERM outranks the others, which stop only
// the ports before their flash command.
volatile sig_atomic_t stopSignal = 0;
volatile sig_atomic_t lastSignal = 0;
volatile sig_atomic_t signalCount = 0;
sigset_t unblockedMask;   // the mask the batch was started with

extern "C" void onStopSignal(int sig) {
    signalCount = signalCount + 1;
    lastSignal = sig;
    if (stopSignal == 0 || sig == SIGTERM)
        stopSignal = sig;
}

constexpr int stopSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

struct PortRun {
    BatchPort port;
    PortOutcome outcome;
    pid_t pid = -1;
    int fd = -1;
    std::string pending;   // a report line not yet complete
    std::string phase = "waiting";
    uint32_t sent = 0, total = 0;
    uint64_t startNanos = 0;
    bool pastFlashCommand = false;
    bool done = false;
    int forwarded = 0;   // the last signal passed on to the process
};

struct Display {
    FILE* out = stdout;   // live lines, events and the table
    bool live = false;
    bool drawn = false;
    uint64_t lastDraw = 0;
    size_t nameWidth = 4;
    size_t modelWidth = 30;   // the longest catalogue name fits
};

// The whole run, as one record.
struct Batch {
    const BatchArgs* args = nullptr;
    std::vector<PortRun> runs;
    Display display;
    size_t jobs = 0;
    size_t next = 0, running = 0, finished = 0;
    bool dirty = true;
    int acknowledged = 0;   // signals told about on the terminal
    termios terminal{};
    bool terminalChanged = false;
};

Batch batch;

// A terminal's width, 80 where it gives none; 0 (no limit) for a file or a
// pipe, where the table keeps whole lines for whoever reads it.
size_t columnsOf(FILE* out) {
    winsize ws{};
    if (ioctl(fileno(out), TIOCGWINSZ, &ws) != 0)
        return 0;
    return ws.ws_col > 0 ? ws.ws_col : 80;
}

// "downloading [####....]  42%", with the bar `cells` wide (0: no bar).
std::string barText(const PortRun& run, int cells) {
    unsigned percent = unsigned(uint64_t(run.sent) * 100 / run.total);
    char text[96];
    if (cells <= 0) {
        snprintf(text, sizeof text, "downloading %3u%%", percent);
        return text;
    }
    int filled = int(uint64_t(run.sent) * unsigned(cells) / run.total);
    snprintf(text, sizeof text, "downloading [%s%s] %3u%%", std::string(size_t(filled), '#').c_str(),
             std::string(size_t(cells - filled), '.').c_str(), percent);
    return text;
}

// The port's line, fitted to `columns` (0: no limit): the model gives way
// first, then the bar, then the port's name in its middle and a result's
// reason at its end; the percentage and the result word stay.
std::string liveLine(const PortRun& run, const Display& display, size_t columns) {
    const bool bar = !run.done && run.phase == "downloading" && run.total != 0;
    std::string state = run.done ? resultText(run.outcome) : bar ? barText(run, 20) : run.phase;
    std::string name = run.outcome.port;
    size_t nameWidth = display.nameWidth;
    size_t modelWidth = display.modelWidth;
    size_t limit = columns == 0 ? SIZE_MAX : columns - 1;   // the last column would wrap
    auto width = [&] { return nameWidth + 2 + (modelWidth ? modelWidth + 2 : 0) + textColumns(state); };
    // One port's long name would push every line's model and bar out: when
    // a whole bar does not fit, the names' column gives way first, alike on
    // every line, to the width a name shortened in the middle still reads in.
    constexpr size_t barColumns = 39, readableName = 24;   // "downloading [" 20 "] 100%"
    if (limit != SIZE_MAX && nameWidth + 2 + modelWidth + 2 + barColumns > limit)
        nameWidth = std::min(nameWidth, readableName);
    if (width() > limit)
        modelWidth -= std::min(modelWidth, width() - limit);
    for (int cells = 19; bar && cells >= 0 && width() > limit; --cells)
        state = barText(run, cells);
    if (bar && width() > limit)
        state = state.substr(state.size() - 4);   // " 42%"
    const size_t whole = run.done ? std::string(resultWord(run.outcome.result)).size() : textColumns(state);
    return fitLiveLine(name, nameWidth, run.outcome.model, modelWidth, state, whole, limit);
}

void drawLive() {
    Display& display = batch.display;
    size_t columns = columnsOf(display.out);
    std::string out;
    if (display.drawn)
        out += "\033[" + std::to_string(batch.runs.size()) + "A";
    for (const PortRun& run : batch.runs)
        out += "\r\033[K" + liveLine(run, display, columns == 0 ? 80 : columns) + "\n";
    fputs(out.c_str(), display.out);
    fflush(display.out);
    display.drawn = true;
    display.lastDraw = monotonicNanos();
}

void printEvent(const PortRun& run, const std::string& text) {
    if (batch.display.live)
        return;
    fprintf(batch.display.out, "%s: %s\n", run.outcome.port.c_str(), text.c_str());
    fflush(batch.display.out);
}

void markFailed(PortRun& run, const std::string& reason) {
    run.done = true;
    run.outcome.result = PortResult::failed;
    run.outcome.reason = reason;
}

// One report line from a port's process; returns what the plain output says.
std::string takeReport(PortRun& run, const std::string& line) {
    size_t blank = line.find(' ');
    std::string key = line.substr(0, blank);
    std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
    PortOutcome& o = run.outcome;
    if (key == "phase") {
        run.phase = value;
        if (value == "flash command")
            run.pastFlashCommand = true;
        return value;
    }
    if (key == "model")
        o.model = value;
    else if (key == "before") {
        o.before = value;
        return "found " + (o.model.empty() ? std::string("a modem") : o.model) + ", " + value;
    } else if (key == "offer")
        return "firmware " + value + " fits";
    else if (key == "after")
        o.after = value;
    else if (key == "progress")
        sscanf(value.c_str(), "%u %u", &run.sent, &run.total);
    else if (key == "result" && o.result == PortResult::none) {
        size_t gap = value.find(' ');
        o.result = resultFromWord(value.substr(0, gap));
        o.reason = gap == std::string::npos ? "" : value.substr(gap + 1);
        if (o.result == PortResult::none) {
            o.result = PortResult::failed;
            o.reason = "unknown result: " + value;
        }
        // Upgraded, as the version judged it, yet the same as before (a
        // block of that version, sent with --force).
        o.sameVersion = o.result == PortResult::upgraded && !o.after.empty() && o.after == o.before;
        if (o.sameVersion && o.reason.empty())
            o.reason = "version unchanged";
        return resultText(o);
    }
    return "";
}

// The port's own process, in a process group of its own: the terminal's
// keys reach the batch alone, which decides what each port is sent.
[[noreturn]] void runChild(PortRun& run, int reportFd, pid_t parent) {
    setpgid(0, 0);
    // Its parent's death is a hang-up: no flash command after it, and a
    // download already started finishes.
    prctl(PR_SET_PDEATHSIG, SIGHUP);
    for (const PortRun& other : batch.runs)
        if (other.fd >= 0)
            close(other.fd);
    for (int sig : stopSignals)
        signal(sig, SIG_DFL);
    // Nothing it writes may stop it, nor a stray Ctrl-Z.
    for (int sig : {SIGTSTP, SIGTTOU, SIGTTIN})
        signal(sig, SIG_IGN);
    sigprocmask(SIG_SETMASK, &unblockedMask, nullptr);
    int null = open("/dev/null", O_RDONLY);
    if (null > 0) {
        dup2(null, STDIN_FILENO);
        close(null);
    }
    // Standard output is the batch's (the table, or the JSON with --json -).
    dup2(STDERR_FILENO, STDOUT_FILENO);
    exit(runPortProcess(*batch.args, run.port, reportFd, parent));
}

// false when the machine has no room for one more now (the port waits).
bool startPort(PortRun& run) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        if ((errno == EMFILE || errno == ENFILE) && batch.running > 0)
            return false;
        markFailed(run, std::string("cannot start: ") + strerror(errno));
        return true;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        fcntl(fds[1], F_SETFD, 0);
        runChild(run, fds[1], parent);
    }
    close(fds[1]);
    if (pid < 0) {
        int error = errno;
        close(fds[0]);
        if ((error == EAGAIN || error == ENOMEM) && batch.running > 0)
            return false;
        markFailed(run, std::string("cannot start: ") + strerror(error));
        return true;
    }
    setpgid(pid, pid);   // also here, so no signal finds it in ours
    run.startNanos = monotonicNanos();
    run.phase = "starting";
    run.pid = pid;
    run.fd = fds[0];
    return true;
}

void finishPort(PortRun& run) {
    close(run.fd);
    run.fd = -1;
    int status = 0;
    while (waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.done = true;
    run.outcome.seconds = double(monotonicNanos() - run.startNanos) / 1e9;
    if (run.outcome.result != PortResult::none)
        return;
    if (run.forwarded)
        markFailed(run, "stopped");
    else if (WIFSIGNALED(status))
        markFailed(run, "its process ended on signal " + std::to_string(WTERMSIG(status)));
    else
        markFailed(run, "its process ended with status " + std::to_string(WEXITSTATUS(status)));
}

void setUpSignals() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : stopSignals) {
        sigaction(sig, &action, nullptr);
        sigaddset(&blocked, sig);
    }
    signal(SIGPIPE, SIG_IGN);
    // Stopping the batch would not stop the ports' processes: Ctrl-Z is
    // no pause here.
    signal(SIGTSTP, SIG_IGN);
    // Held off except inside ppoll, so none slips in between the loop's
    // look at stopSignal and the wait.
    sigprocmask(SIG_BLOCK, &blocked, &unblockedMask);

    // Ctrl-S would hold the batch's output, and with it the reading of
    // reports that downloads wait on.
    if (isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp() && tcgetattr(STDIN_FILENO, &batch.terminal) == 0) {
        termios raw = batch.terminal;
        raw.c_iflag &= ~tcflag_t(IXON);
        batch.terminalChanged = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
}

void restoreTerminal() {
    if (batch.terminalChanged)
        tcsetattr(STDIN_FILENO, TCSANOW, &batch.terminal);
}

// Who holds the devices of the ports about to start, found in one pass
// over /proc for them all and handed down to their processes, which would
// each make that pass for their own.
void scanDuePorts() {
    size_t due = std::min(batch.jobs - std::min(batch.jobs, batch.running), batch.runs.size() - batch.next);
    std::vector<std::string> paths;
    for (size_t i = batch.next; i < batch.next + due; ++i)
        if (portBackendOf(batch.runs[i].port.kind).deviceFile)
            paths.push_back(batch.runs[i].port.path);
    // A port alone makes its own pass, as late as it can.
    if (paths.size() < 2)
        paths.clear();
    portHoldersSeen(paths, portHoldersOfEach(paths));
}

void startDuePorts() {
    if (!stopSignal)
        scanDuePorts();
    while (!stopSignal && batch.running < batch.jobs && batch.next < batch.runs.size()) {
        PortRun& run = batch.runs[batch.next];
        if (!startPort(run))
            return;   // it waits for a port to end
        ++batch.next;
        if (run.done) {
            ++batch.finished;
            printEvent(run, resultText(run.outcome));
        } else {
            ++batch.running;
        }
    }
}

const char* keyName(int sig) {
    switch (sig) {
    case SIGINT: return "Ctrl-C";
    case SIGQUIT: return "Ctrl-\\";
    case SIGHUP: return "SIGHUP";
    default: return "SIGTERM";
    }
}

// Says on the terminal what a new signal does.
void acknowledge() {
    if (batch.acknowledged == signalCount)
        return;
    batch.acknowledged = signalCount;
    size_t downloads = 0;
    for (const PortRun& run : batch.runs)
        downloads += run.fd >= 0 && run.pastFlashCommand;
    // Two short lines, so that neither wraps on a narrow terminal; the "\r"
    // writes over the key's echo.
    char text[256];
    if (stopSignal == SIGTERM)
        snprintf(text, sizeof text,
                 "\rtorvane-batch: %s: every port stops now,\ntorvane-batch: %zu in its download too\n",
                 keyName(lastSignal), downloads);
    else
        snprintf(text, sizeof text,
                 "\rtorvane-batch: %s: stopping the ports before their flash command;\n"
                 "torvane-batch: %zu download%s in progress will finish\n",
                 keyName(lastSignal), downloads, downloads == 1 ? "" : "s");
    FILE* out = batch.display.live ? batch.display.out : stderr;
    fputs(text, out);
    fflush(out);
    // The live lines start afresh below the message.
    batch.display.drawn = false;
    batch.dirty = true;
}

void forwardStops() {
    if (!stopSignal)
        return;
    for (; batch.next < batch.runs.size(); ++batch.next) {
        markFailed(batch.runs[batch.next], "stopped before it started");
        ++batch.finished;
        batch.dirty = true;
    }
    // Past its flash command a port ignores SIGINT itself, so one that
    // got there since its last report is safe from this one.
    int sig = stopSignal == SIGTERM ? SIGTERM : SIGINT;
    for (PortRun& run : batch.runs)
        if (run.fd >= 0 && run.forwarded != sig && (sig == SIGTERM || !run.pastFlashCommand)) {
            kill(run.pid, sig);
            run.forwarded = sig;
        }
    acknowledge();
}

void readReport(PortRun& run) {
    char data[4096];
    ssize_t n = read(run.fd, data, sizeof data);
    if (n < 0 && errno == EINTR)
        return;
    batch.dirty = true;
    if (n <= 0) {
        bool hadResult = run.outcome.result != PortResult::none;
        finishPort(run);
        --batch.running;
        ++batch.finished;
        if (!hadResult)
            printEvent(run, resultText(run.outcome));
        return;
    }
    run.pending.append(data, size_t(n));
    size_t end;
    while ((end = run.pending.find('\n')) != std::string::npos) {
        std::string said = takeReport(run, run.pending.substr(0, end));
        run.pending.erase(0, end + 1);
        if (!said.empty())
            printEvent(run, said);
    }
}

void readReports() {
    std::vector<pollfd> fds;
    std::vector<PortRun*> owners;
    for (PortRun& run : batch.runs)
        if (run.fd >= 0) {
            fds.push_back({run.fd, POLLIN, 0});
            owners.push_back(&run);
        }
    Display& display = batch.display;
    if (display.live && batch.dirty && monotonicNanos() - display.lastDraw >= 100000000) {
        drawLive();
        batch.dirty = false;
    }
    if (fds.empty())
        return;
    timespec tick{0, 100000000};
    if (ppoll(fds.data(), fds.size(), display.live && batch.dirty ? &tick : nullptr, &unblockedMask) < 0)
        return;   // a signal: the loop acts on it
    for (size_t k = 0; k < fds.size(); ++k)
        if (fds[k].revents & (POLLIN | POLLHUP | POLLERR))
            readReport(*owners[k]);
}

// The table and the JSON; returns the exit status.
int writeOutputs() {
    std::vector<PortOutcome> outcomes;
    int status = 0;
    for (const PortRun& run : batch.runs) {
        outcomes.push_back(run.outcome);
        if (!resultSucceeded(run.outcome.result))
            status = 1;
    }
    if (stopSignal)
        status = 128 + stopSignal;
    FILE* out = batch.display.out;
    fputs(("\n" + formatTable(outcomes, columnsOf(out))).c_str(), out);
    bool tableLost = fflush(out) != 0 || ferror(out) || (out == stdout && standardOutputClosed);
    if (tableLost) {
        int error = standardOutputClosed && out == stdout ? EBADF : errno;
        fprintf(stderr, "torvane-batch: the table could not be written: %s\n", strerror(error));
        status = status == 0 ? 1 : status;
    }
    const std::string& path = batch.args->jsonPath;
    if (path.empty())
        return status;
    std::string json = formatJson(outcomes, status);
    bool written = path == "-" ? !standardOutputClosed && fputs(json.c_str(), stdout) >= 0 && fflush(stdout) == 0
                               : replaceFile(path, json);
    if (!written) {
        fprintf(stderr, "torvane-batch: cannot write %s: %s\n",
                path == "-" ? "the JSON to standard output" : path.c_str(),
                strerror(standardOutputClosed && path == "-" ? EBADF : errno));
        status = status == 0 ? 1 : status;
    }
    return status;
}

void setUpDisplay(const BatchArgs& args) {
    Display& display = batch.display;
    // With the JSON on standard output, all else goes to standard error.
    display.out = args.jsonPath == "-" ? stderr : stdout;
    // Live lines are redrawn by moving up over them: they must all fit.
    winsize ws{};
    display.live = isatty(fileno(display.out)) && ioctl(fileno(display.out), TIOCGWINSZ, &ws) == 0 &&
                   (ws.ws_row == 0 || ws.ws_row > args.ports.size());
    for (const BatchPort& port : args.ports)
        display.nameWidth = std::max(display.nameWidth, textColumns(port.word));
}

}   // namespace

int runBatch(const BatchArgs& args) {
    batch = Batch{};
    batch.args = &args;
    batch.runs.resize(args.ports.size());
    for (size_t i = 0; i < batch.runs.size(); ++i) {
        batch.runs[i].port = args.ports[i];
        batch.runs[i].outcome.port = args.ports[i].word;
    }
    setUpDisplay(args);
    unsigned wanted = args.jobs == 0 ? unsigned(args.ports.size()) : args.jobs;
    std::string why;
    batch.jobs = jobsAllowed(wanted, why);
    if (batch.jobs == 0) {
        // Each port is still tried, one at a time: the table says how each failed.
        fprintf(stderr, "torvane-batch: %s\n", why.c_str());
        batch.jobs = 1;
    } else if (batch.jobs < std::min<size_t>(wanted, args.ports.size())) {
        fprintf(stderr, "torvane-batch: %zu ports at once, not %u: %s\n", batch.jobs, wanted, why.c_str());
    }
    setUpSignals();

    while (batch.finished < batch.runs.size()) {
        startDuePorts();
        forwardStops();
        readReports();
    }
    if (batch.display.live)
        drawLive();
    restoreTerminal();
    return writeOutputs();
}

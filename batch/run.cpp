#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "batch/batch.h"
#include "platform/clock.h"

namespace {

volatile sig_atomic_t stopSignal = 0;
sigset_t unblockedMask;   // the mask the batch was started with

extern "C" void onStopSignal(int sig) {
    // SIGTERM or SIGHUP outrank a Ctrl-C already seen: they stop downloads too.
    if (stopSignal == 0 || sig != SIGINT)
        stopSignal = sig;
}

struct PortRun {
    BatchPort port;
    PortOutcome outcome;
    pid_t pid = -1;
    int fd = -1;
    std::string pending;   // a report line not yet complete
    std::string phase = "waiting";
    uint32_t sent = 0, total = 0;
    uint64_t startNanos = 0;
    bool done = false;
    int forwarded = 0;   // the last signal passed on to the process
};

struct Display {
    bool live = false;
    bool drawn = false;
    uint64_t lastDraw = 0;
    size_t nameWidth = 4;
    size_t modelWidth = 30;   // the longest catalogue name fits
};

std::string barText(const PortRun& run) {
    if (run.total == 0)
        return run.phase;
    constexpr int cells = 20;
    unsigned percent = unsigned(uint64_t(run.sent) * 100 / run.total);
    int filled = int(uint64_t(run.sent) * cells / run.total);
    char text[64];
    snprintf(text, sizeof text, "downloading [%s%s] %3u%%", std::string(size_t(filled), '#').c_str(),
             std::string(size_t(cells - filled), '.').c_str(), percent);
    return text;
}

std::string liveLine(const PortRun& run, const Display& display) {
    std::string state = run.done ? resultText(run.outcome) : run.phase == "downloading" ? barText(run) : run.phase;
    std::string line = run.outcome.port;
    line += std::string(display.nameWidth - run.outcome.port.size() + 2, ' ');
    std::string model = run.outcome.model.substr(0, display.modelWidth);
    line += model + std::string(display.modelWidth - model.size() + 2, ' ');
    return line + state;
}

void drawLive(std::vector<PortRun>& runs, Display& display) {
    winsize ws{};
    size_t columns = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
    std::string out;
    if (display.drawn)
        out += "\033[" + std::to_string(runs.size()) + "A";
    for (const PortRun& run : runs) {
        // A wrapped line would throw the redraw off by a row.
        std::string line = liveLine(run, display).substr(0, columns - 1);
        out += "\r\033[K" + line + "\n";
    }
    fputs(out.c_str(), stdout);
    fflush(stdout);
    display.drawn = true;
    display.lastDraw = monotonicNanos();
}

void printEvent(const PortRun& run, const std::string& text) {
    printf("%s: %s\n", run.outcome.port.c_str(), text.c_str());
    fflush(stdout);
}

// One report line from a port's process; returns what the plain output says.
std::string takeReport(PortRun& run, const std::string& line) {
    size_t blank = line.find(' ');
    std::string key = line.substr(0, blank);
    std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
    PortOutcome& o = run.outcome;
    if (key == "phase") {
        run.phase = value;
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
    else if (key == "result" && o.result.empty()) {
        // "RESULT" or "RESULT: reason"
        const size_t colon = value.find(": ");
        o.result = value.substr(0, colon);
        o.reason = colon == std::string::npos ? "" : value.substr(colon + 2);
        return resultText(o);
    }
    return "";
}

void startPort(const BatchArgs& args, std::vector<PortRun>& runs, size_t index) {
    PortRun& run = runs[index];
    run.startNanos = monotonicNanos();
    run.phase = "starting";
    int fds[2];
    if (pipe(fds) != 0) {
        run.done = true;
        run.outcome.result = "failed";
        run.outcome.reason = std::string("cannot start: ") + strerror(errno);
        return;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        for (const PortRun& other : runs)
            if (other.fd >= 0)
                close(other.fd);
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            signal(sig, SIG_DFL);
        sigprocmask(SIG_SETMASK, &unblockedMask, nullptr);
        exit(runPortProcess(args, run.port, fds[1]));
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        run.done = true;
        run.outcome.result = "failed";
        run.outcome.reason = std::string("cannot start: ") + strerror(errno);
        return;
    }
    run.pid = pid;
    run.fd = fds[0];
}

void finishPort(PortRun& run) {
    close(run.fd);
    run.fd = -1;
    int status = 0;
    while (waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.done = true;
    run.outcome.seconds = double(monotonicNanos() - run.startNanos) / 1e9;
    if (!run.outcome.result.empty())
        return;
    run.outcome.result = "failed";
    if (stopSignal)
        run.outcome.reason = "stopped";
    else if (WIFSIGNALED(status))
        run.outcome.reason = "its process ended on signal " + std::to_string(WTERMSIG(status));
    else
        run.outcome.reason = "its process ended with status " + std::to_string(WEXITSTATUS(status));
}

}   // namespace

int runBatch(const BatchArgs& args) {
    // --json -: the JSON alone on standard output, for a program to read;
    // everything else the batch shows goes to standard error.
    int jsonOut = -1;
    if (args.jsonPath == "-") {
        fflush(stdout);
        jsonOut = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    std::vector<PortRun> runs(args.ports.size());
    Display display;
    // Live lines are redrawn by moving up over them: they must all fit.
    winsize ws{};
    display.live = isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 &&
                   (ws.ws_row == 0 || ws.ws_row > args.ports.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        runs[i].port = args.ports[i];
        runs[i].outcome.port = args.ports[i].word;
        display.nameWidth = std::max(display.nameWidth, args.ports[i].word.size());
    }

    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(sig, &action, nullptr);
        sigaddset(&stopSignals, sig);
    }
    signal(SIGPIPE, SIG_IGN);
    // Held off except inside ppoll, so none slips in between the loop's
    // look at stopSignal and the wait.
    sigprocmask(SIG_BLOCK, &stopSignals, &unblockedMask);

    const size_t jobs = args.jobs == 0 ? runs.size() : args.jobs;
    size_t next = 0, running = 0, finished = 0;
    bool dirty = true;
    while (finished < runs.size()) {
        while (!stopSignal && running < jobs && next < runs.size()) {
            startPort(args, runs, next);
            if (runs[next].done) {
                ++finished;
                if (!display.live)
                    printEvent(runs[next], resultText(runs[next].outcome));
            } else {
                ++running;
            }
            ++next;
        }
        if (stopSignal) {
            for (; next < runs.size(); ++next) {
                runs[next].done = true;
                runs[next].outcome.result = "failed";
                runs[next].outcome.reason = "stopped before it started";
                ++finished;
                dirty = true;
            }
            // Ports at their flash command or later ignore Ctrl-C themselves.
            for (PortRun& run : runs)
                if (run.fd >= 0 && run.forwarded != stopSignal) {
                    kill(run.pid, stopSignal);
                    run.forwarded = stopSignal;
                }
        }

        std::vector<pollfd> fds;
        std::vector<size_t> owners;
        for (size_t i = 0; i < runs.size(); ++i)
            if (runs[i].fd >= 0) {
                fds.push_back({runs[i].fd, POLLIN, 0});
                owners.push_back(i);
            }
        if (display.live && dirty && monotonicNanos() - display.lastDraw >= 100000000) {
            drawLive(runs, display);
            dirty = false;
        }
        if (fds.empty())
            continue;
        timespec tick{0, 100000000};
        int ready = ppoll(fds.data(), fds.size(), display.live && dirty ? &tick : nullptr, &unblockedMask);
        if (ready < 0)
            continue;   // a signal: the loop acts on it
        for (size_t k = 0; k < fds.size(); ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            PortRun& run = runs[owners[k]];
            char data[4096];
            ssize_t n = read(run.fd, data, sizeof data);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                bool hadResult = !run.outcome.result.empty();
                finishPort(run);
                --running;
                ++finished;
                dirty = true;
                if (!display.live && !hadResult)
                    printEvent(run, resultText(run.outcome));
                continue;
            }
            run.pending.append(data, size_t(n));
            size_t end;
            while ((end = run.pending.find('\n')) != std::string::npos) {
                std::string said = takeReport(run, run.pending.substr(0, end));
                run.pending.erase(0, end + 1);
                dirty = true;
                if (!display.live && !said.empty())
                    printEvent(run, said);
            }
        }
    }
    if (display.live)
        drawLive(runs, display);

    std::vector<PortOutcome> outcomes;
    int status = 0;
    for (const PortRun& run : runs) {
        outcomes.push_back(run.outcome);
        if (!outcomeSucceeded(run.outcome))
            status = 1;
    }
    printf("\n%s", formatTable(outcomes).c_str());
    fflush(stdout);
    if (!args.jsonPath.empty()) {
        std::string text = formatJson(outcomes, status);
        FILE* json = jsonOut >= 0 ? fdopen(jsonOut, "w") : fopen(args.jsonPath.c_str(), "w");
        bool written = json && fputs(text.c_str(), json) >= 0;
        if (json && fclose(json) != 0)
            written = false;
        if (!written) {
            fprintf(stderr, "torvane-batch: cannot write %s: %s\n", args.jsonPath.c_str(), strerror(errno));
            return 1;
        }
    }
    return status;
}

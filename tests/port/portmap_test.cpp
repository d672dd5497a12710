// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>

#include "tests/lib/sim_line_fixture.h"
#include "platform/clock.h"
#include "port/directuart.h"
#include "port/portmap.h"
#include "port/sysnodes.h"
#include "port/ttyuart.h"
#include "port/uucplock.h"
#include "tests/lib/pty.h"
#include "tests/lib/text_files.h"

namespace {

namespace fs = std::filesystem;

// A fake /sys and /dev: ttyS0 at 0x3F8 (no node), ttyS1 at 0x2F8 (the pty),
// ttyS3 without a port, a USB adapter without a port file.
class PortMapTest : public ::testing::Test {
protected:
    PtyPair pty;
    fs::path root;
    std::string reason;
    PortLines lines;   // handed to the port map as start-up does

    PortMapTest() {
        char name[] = "/tmp/serial-portmap-XXXXXX";
        root = mkdtemp(name);
        port("ttyS0", "0x3F8\n");
        port("ttyS1", "0x2F8\n");
        port("ttyS3", "0x0\n");
        fs::create_directories(root / "sys/class/tty/ttyUSB0");
        fs::create_directories(root / "dev");
        fs::create_symlink(pty.slavePath, root / "dev/ttyS1");
        portmapSetSysfsRoot((root / "sys").string());
        portmapSetDevRoot((root / "dev").string());
        fs::create_directories(root / "lock");
        uucpLockSetDir((root / "lock").string());
        lines = PortLines{};
        portmapSetLines(lines);
        portDetachAll();
    }
    ~PortMapTest() override {
        portRelease();
        portDetachAll();
        lines = PortLines{};
        portmapSetLines(lines);
        // Nothing later may reach the machine's own devices by accident.
        portmapSetSysfsRoot("/nonexistent");
        portmapSetDevRoot("/nonexistent");
        portmapSetProcRoot("/proc");
        uucpLockSetDir("/nonexistent");
        fs::remove_all(root);
    }
    void port(const char* tty, const char* text) {
        fs::create_directories(root / "sys/class/tty" / tty);
        std::ofstream(root / "sys/class/tty" / tty / "port") << text;
    }
};

TEST_F(PortMapTest, FindsTheDeviceByItsIoPort) {
    EXPECT_EQ(serialDeviceForPort(0x3F8), (root / "dev/ttyS0").string());
    EXPECT_EQ(serialDeviceForPort(0x2F8), (root / "dev/ttyS1").string());
    EXPECT_EQ(serialDeviceForPort(0x2E8), "");
    portmapSetSysfsRoot((root / "missing").string());
    EXPECT_EQ(serialDeviceForPort(0x3F8), "");
}

// The serial core's ports carry uartclk; a USB adapter's node does not.
TEST_F(PortMapTest, TellsTheSerialCoreFromOtherDrivers) {
    fs::create_directories(root / "sys/dev/char/4:64");
    std::ofstream(root / "sys/dev/char/4:64/uartclk") << "1843200\n";
    fs::create_directories(root / "sys/dev/char/188:0");
    std::ofstream(root / "sys/dev/char/188:0/dev") << "188:0\n";
    EXPECT_TRUE(serialCoreDevice(makedev(4, 64)));
    EXPECT_FALSE(serialCoreDevice(makedev(188, 0)));
    EXPECT_FALSE(serialCoreDevice(makedev(4, 65)));
}

TEST_F(PortMapTest, AcquiresTheSerialDeviceAndReleasesIt) {
    ASSERT_EQ(portAcquire(0x2F8, reason), 1) << reason;
    portOut(0x2F8 + 7, 0x5A);
    EXPECT_EQ(portIn(0x2F8 + 7), 0x5A);
    portOut(0x2F8, 'k');
    portIdle(0x2F8, 1);   // the sender waits: what it wrote goes out
    EXPECT_EQ(pty.receive(1), "k");
    portRelease();
    EXPECT_EQ(portIn(0x2F8 + 7), 0xFF);
}

TEST_F(PortMapTest, NoDeviceLeavesTheAddressEmpty) {
    EXPECT_EQ(portAcquire(0x2E8, reason), 0);
    EXPECT_EQ(reason, "no serial device at I/O port 0x2e8");
    EXPECT_EQ(portAcquire(0x3F8, reason), 0);   // in sysfs, but no node
    EXPECT_EQ(reason, "cannot open " + (root / "dev/ttyS0").string() + ": No such file or directory");
    EXPECT_EQ(portIn(0x3F8 + 7), 0xFF);
    EXPECT_EQ(testUart(1), 0);
}

TEST_F(PortMapTest, ComPathOverridesTheLookupForItsPortOnly) {
    lines.comPath[0] = pty.slavePath;
    portmapSetLines(lines);
    ASSERT_EQ(portAcquire(0x3F8, reason), 1) << reason;
    EXPECT_EQ(testUart(1), 1);
    // Were its CTS off, the check would say so of this device.
    std::string cts;
    ASSERT_EQ(portCtsOffText(cts), 1);
    EXPECT_EQ(cts.rfind("CTS is off on " + pty.slavePath + ": the modem does not raise it", 0), 0u) << cts;
    portRelease();
    lines.comPath[3] = "/nonexistent/ttyQ";
    portmapSetLines(lines);
    EXPECT_EQ(portAcquire(0x2E8, reason), 0);
    EXPECT_EQ(reason, "cannot open /nonexistent/ttyQ: No such file or directory");
}

// A device that is there but cannot be opened as a serial line leaves no
// lock behind under any name, while the program runs on.
TEST_F(PortMapTest, AFailedOpenLeavesNoLock) {
    int lockedMaster = posix_openpt(O_RDWR | O_NOCTTY);   // never unlocked: its slave gives EIO
    ASSERT_GE(lockedMaster, 0);
    ASSERT_EQ(grantpt(lockedMaster), 0);
    fs::create_directories(root / "dev/ttyS9");
    std::ofstream(root / "dev/ttyS8") << "";
    struct Case {
        std::string path, reason;
    } cases[] = {
        {ptsname(lockedMaster), "cannot open " + std::string(ptsname(lockedMaster)) + ": Input/output error"},
        {(root / "dev/ttyS9").string(), "cannot open " + (root / "dev/ttyS9").string() + ": Is a directory"},
        {(root / "dev/ttyS8").string(), (root / "dev/ttyS8").string() + " is not a serial device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        lines.comPath[0] = c.path;
        portmapSetLines(lines);
        EXPECT_EQ(portAcquire(0x3F8, reason), 0);
        EXPECT_EQ(reason, c.reason);
        EXPECT_TRUE(fs::is_empty(root / "lock"));
    }
    ::close(lockedMaster);
}

TEST_F(PortMapTest, DeviceLockedByAnotherProgramIsEmpty) {
    int holder = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(portAcquire(0x2F8, reason), 0);
    EXPECT_EQ(reason, (root / "dev/ttyS1").string() + " is in use by another program");
    EXPECT_EQ(portIn(0x2F8 + 7), 0xFF);
    ::close(holder);
    EXPECT_EQ(portAcquire(0x2F8, reason), 1) << reason;
}

TEST_F(PortMapTest, SimulatedLineAttachesNothing) {
    lines.sim = true;
    portmapSetLines(lines);
    SimUart uart;
    portAttach(0x2F8, &uart);   // laid out by the simulator itself
    EXPECT_EQ(portAcquire(0x2F8, reason), 1);
    std::string cts;
    EXPECT_EQ(portCtsOffText(cts), 0) << "the simulated line's notices stay as they are";
    portRelease();
    portOut(0x2F8 + 7, 0x33);
    EXPECT_EQ(uart.readRegister(7), 0x33);   // still the simulator's
    EXPECT_EQ(portAcquire(0x2E8, reason), 1);
    EXPECT_EQ(portIn(0x2E8 + 7), 0xFF);
}

// Another program's line is left alone, and every program holding it is
// named. The far end of the pty (master and slave held, as a modem emulator
// does) and the program itself are no competitors.
TEST_F(PortMapTest, DeviceHeldByOtherProgramsIsRefusedAndTheyAreNamed) {
    DeviceHolder farEnd(pty.slavePath, false, pty.master);
    ASSERT_EQ(portAcquire(0x2F8, reason), 1) << reason;
    EXPECT_TRUE(portFindings().busy.empty());
    portRelease();

    DeviceHolder first(pty.slavePath, false), second(pty.slavePath, false);
    auto holder = [](pid_t pid) { return "port_tests (pid " + std::to_string(pid) + ")"; };
    const std::string names = first.pid < second.pid ? holder(first.pid) + ", " + holder(second.pid)
                                                     : holder(second.pid) + ", " + holder(first.pid);
    EXPECT_EQ(portAcquire(0x2F8, reason), 0);
    EXPECT_EQ(reason,
              (root / "dev/ttyS1").string() + " is in use by " + names + ": end those programs, then try again");
    EXPECT_EQ(portFindings().busy, names);
    EXPECT_EQ(portIn(0x2F8 + 7), 0xFF);
    EXPECT_TRUE(fs::is_empty(root / "lock")) << "no lock taken for a refused port";
}

// The holders as /proc tells them: a pty's master descriptor names the
// index of its pty in fdinfo, and only the process holding this pty's
// master is its far end. ModemManager gets advice of its own.
TEST_F(PortMapTest, HoldersFromProcLeaveOutTheFarEnd) {
    const std::string slave = pty.slavePath;
    const long index = std::stol(slave.substr(slave.rfind('/') + 1));
    auto process = [&](int pid, const char* name, std::vector<std::pair<int, std::string>> fds, long ptmxIndex = -1) {
        fs::path dir = root / "proc" / std::to_string(pid);
        fs::create_directories(dir / "fd");
        fs::create_directories(dir / "fdinfo");
        std::ofstream(dir / "comm") << name << "\n";
        for (const auto& [fd, target] : fds) {
            fs::create_symlink(target, dir / "fd" / std::to_string(fd));
            if (target == "/dev/ptmx")
                std::ofstream(dir / "fdinfo" / std::to_string(fd)) << "pos:\t0\nflags:\t02\nmnt_id:\t29\nino:\t2\n"
                                                                   << "tty-index:\t" << ptmxIndex << "\n";
        }
    };
    process(900, "torvane-modem", {{4, "/dev/ptmx"}, {5, slave}}, index);
    process(812, "ModemManager", {{3, slave}});
    process(901, "emulator", {{4, "/dev/ptmx"}, {5, slave}}, index + 1);   // another pty's far end
    process(902, "bystander", {{0, "/dev/null"}});
    portmapSetProcRoot((root / "proc").string());
    std::vector<PortHolder> holders = portHolders(slave);
    EXPECT_EQ(holderNames(holders), "ModemManager (pid 812), emulator (pid 901)");
    EXPECT_EQ(portAcquire(0x2F8, reason), 0);
    EXPECT_EQ(reason, (root / "dev/ttyS1").string() +
                          " is in use by ModemManager (pid 812), emulator (pid 901): stop ModemManager (systemctl "
                          "stop ModemManager) or mark the device ID_MM_DEVICE_IGNORE in udev, end the others, then "
                          "try again");

    // A scan for several devices finds each one's holders in one pass: by
    // the name a process opened it by, or by device number where the
    // device was given by another name (a link); a process may hold both.
    PtyPair other;
    const long otherIndex = std::stol(other.slavePath.substr(other.slavePath.rfind('/') + 1));
    fs::create_symlink(other.slavePath, root / "modem-link");
    process(920, "minicom", {{3, other.slavePath}});
    process(921, "both", {{3, slave}, {7, other.slavePath}, {8, "/dev/null"}});
    process(922, "other-modem", {{4, "/dev/ptmx"}, {5, other.slavePath}}, otherIndex);
    const std::vector<std::string> paths = {slave, (root / "modem-link").string()};
    std::vector<std::vector<PortHolder>> each = portHoldersOfEach(paths);
    ASSERT_EQ(each.size(), 2u);
    EXPECT_EQ(holderNames(each[0]), "ModemManager (pid 812), emulator (pid 901), both (pid 921)");
    EXPECT_EQ(holderNames(each[1]), "minicom (pid 920), both (pid 921)");
    // What a scan found is handed to the next look at the device, once.
    portHoldersSeen({paths[1]}, {{{4242, "seen"}}});
    EXPECT_EQ(holderNames(portHolders(paths[1])), "seen (pid 4242)");
    EXPECT_EQ(holderNames(portHolders(paths[1])), "minicom (pid 920), both (pid 921)");
    // The kernel's threads, kthreadd's children, are left out; where pid 2
    // is no kernel thread (a container's pid namespace), its children count.
    process(2, "kthreadd", {});
    process(930, "kworker/0:1", {{3, other.slavePath}});
    fs::create_directories(root / "proc/2/task/2");
    std::ofstream(root / "proc/2/task/2/children") << "930 ";
    for (const char* flags : {"2129984", "4194560"}) {
        std::ofstream(root / "proc/2/stat") << "2 (kthreadd) S 0 0 0 0 -1 " << flags << " 0 0 0 0 0 0\n";
        EXPECT_EQ(holderNames(portHolders(paths[1])),
                  std::string("minicom (pid 920), both (pid 921)") +
                      (std::string(flags) == "2129984" ? "" : ", kworker/0:1 (pid 930)"))
            << flags;
    }

    struct Case {
        std::vector<PortHolder> holders;
        std::string reason;
    } cases[] = {
        {{}, "/dev/x is in use by another program"},
        {{{42, "minicom"}}, "/dev/x is in use by minicom (pid 42): end that program, then try again"},
        {{{7, ""}, {42, "cu"}}, "/dev/x is in use by pid 7, cu (pid 42): end those programs, then try again"},
        {{{812, "ModemManager"}},
         "/dev/x is in use by ModemManager (pid 812): stop ModemManager (systemctl stop ModemManager) or mark "
         "the device ID_MM_DEVICE_IGNORE in udev, then try again"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(portInUseReason("/dev/x", c.holders), c.reason);
}

// A getty that honours UUCP locks holds the line: its lock is taken, the
// line is polled on the platform clock (a virtual one here) and left
// unopened until the getty lets go; past the time, or given up, the port is
// busy and no lock is left. A getty holding its own lock is waited out too;
// any other holder beside a getty is refused at once.
TEST_F(PortMapTest, AGettyStepsBack) {
    const std::string slave = pty.slavePath, device = (root / "dev/ttyS1").string();
    const std::string index = slave.substr(slave.rfind('/') + 1);
    const fs::path lockDir = root / "lock";
    auto process = [&](pid_t pid, const char* name) {
        fs::path dir = root / "proc" / std::to_string(pid);
        fs::create_directories(dir / "fd");
        std::ofstream(dir / "comm") << name << "\n";
        fs::create_symlink(slave, dir / "fd/3");
    };
    fs::create_directories(root / "proc");
    portmapSetProcRoot((root / "proc").string());
    DeviceHolder live("/dev/null", false);   // a live pid for a getty's own lock

    static struct Clock : ClockSource {
        int64_t time = 1000;
        int pauses = 0;
        std::function<void(int)> onPause;
        int64_t now() override { return time; }
        void pause(unsigned seconds) override {
            time += seconds;
            if (onPause)
                onPause(++pauses);
        }
    } clock;
    static std::vector<std::string> told;
    static int waitedCalls, giveUpAt;
    static fs::path lockToCheck;
    static bool lockedWhileWaiting;
    portmapSetWaitHooks({[](const std::string& what) -> int {
                             told.push_back(what);
                             lockedWhileWaiting = lockedWhileWaiting && fs::exists(lockToCheck);
                             return int(told.size()) != giveUpAt;
                         },
                         [] { ++waitedCalls; }});
    setClockSource(&clock);
    const std::string waitText = "waiting for mgetty (pid 950) to let go of " + device;
    const std::string busyText = device + " is in use by mgetty (pid 950): end that program, then try again";

    struct Case {
        const char* name;
        unsigned seconds;
        std::vector<std::pair<pid_t, const char*>> holders;
        int leavesAt;   // pause after which the holders end (0: never)
        int giveUp;     // the hook's call that gives up (0: never)
        bool gettyLock = false;
        int acquired;
        std::string reason;
        int pauses;
    } cases[] = {
        {"lets go", 60, {{950, "mgetty"}}, 3, 0, false, 1, "", 3},
        {"keeps the line", 5, {{950, "mgetty"}}, 0, 0, false, 0, busyText, 5},
        {"given up", 60, {{950, "mgetty"}}, 0, 2, false, 0, busyText, 1},
        {"not waited for", 0, {{950, "mgetty"}}, 0, 0, false, 0, busyText, 0},
        {"beside another program",
         60,
         {{950, "mgetty"}, {951, "minicom"}},
         1,
         0,
         false,
         0,
         device + " is in use by mgetty (pid 950), minicom (pid 951): end those programs, then try again",
         0},
        {"holds its own lock", 60, {{live.pid, "faxgetty"}}, 4, 0, true, 1, "", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lines.gettyWaitSeconds = c.seconds;
        portmapSetLines(lines);
        fs::remove_all(root / "proc");
        fs::create_directories(root / "proc");
        for (const auto& [pid, name] : c.holders)
            process(pid, name);
        const fs::path gettyLock = lockDir / ("LCK..pts_" + index);
        if (c.gettyLock)
            std::ofstream(gettyLock) << lockText(live.pid);
        told.clear();
        reason.clear();
        waitedCalls = 0;
        giveUpAt = c.giveUp;
        lockToCheck = lockDir / ("LCK.." + index);
        lockedWhileWaiting = !c.gettyLock;
        clock.pauses = 0;
        clock.onPause = [&](int pauses) {
            if (c.gettyLock && pauses == 2)
                fs::remove(gettyLock);   // its call ended: it drops its lock, then lets go of the line
            if (pauses == c.leavesAt)
                for (const auto& [pid, name] : c.holders)
                    fs::remove_all(root / "proc" / std::to_string(pid));
        };
        EXPECT_EQ(portAcquire(0x2F8, reason), c.acquired);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(clock.pauses, c.pauses);
        EXPECT_EQ(waitedCalls, c.pauses > 0 || c.giveUp ? 1 : 0);
        if (c.pauses > 0 || c.giveUp) {
            std::string text = c.gettyLock ? "waiting for faxgetty (pid " + std::to_string(live.pid) +
                                                 ") to let go of " + device
                                           : waitText;
            ASSERT_FALSE(told.empty());
            EXPECT_EQ(told.front(), text);
        } else {
            EXPECT_TRUE(told.empty());
        }
        if (!c.gettyLock) {
            EXPECT_TRUE(lockedWhileWaiting) << "the lock is ours while the getty lets go";
        }
        if (c.acquired) {
            EXPECT_TRUE(fs::exists(lockToCheck));
            EXPECT_EQ(readFileText(lockToCheck.string()), lockText(getpid()));
            portRelease();
        } else {
            EXPECT_EQ(pty.receive(1, 50), "") << "nothing reaches the line";
        }
        EXPECT_TRUE(fs::is_empty(lockDir));
        clock.onPause = nullptr;
    }
    setClockSource(nullptr);
    portmapSetWaitHooks({});
}

// A system console is no modem port: /dev/console, the virtual consoles,
// and whatever the consoles list names (here the pty, by its device
// number). Device nodes are only looked at, never opened.
TEST_F(PortMapTest, ConsolesAreNoPorts) {
    struct stat st;
    ASSERT_EQ(stat(pty.slavePath.c_str(), &st), 0);
    EXPECT_EQ(portIsConsole(pty.slavePath), 0);
    fs::create_directories(root / "proc");
    std::ofstream(root / "proc/consoles")
        << "tty0                 -WU (EC  p  )    4:1\n"
        << "ttyS1                -W- (E   p a)    " << major(st.st_rdev) << ":" << minor(st.st_rdev) << "\n";
    portmapSetProcRoot((root / "proc").string());
    EXPECT_EQ(portIsConsole(pty.slavePath), 1);
    EXPECT_EQ(portAcquire(0x2F8, reason), 0);
    EXPECT_EQ(reason, (root / "dev/ttyS1").string() + " is a system console, not the modem's serial device");
    EXPECT_EQ(portIn(0x2F8 + 7), 0xFF);

    struct Node {
        const char* name;
        unsigned major, minor;
        int console;
    } nodes[] = {{"console", 5, 1, 1}, {"tty0", 4, 0, 1}, {"tty7", 4, 7, 1}, {"ttyS0", 4, 64, 0}, {"tty", 5, 2, 0}};
    for (const Node& n : nodes) {
        std::string node = (root / n.name).string();
        if (mknod(node.c_str(), S_IFCHR | 0600, makedev(n.major, n.minor)) != 0)
            GTEST_SKIP() << "cannot make device nodes here";
        EXPECT_EQ(portIsConsole(node), n.console) << n.name;
    }
}

// COM2 falls back to the serial device at 0x2F8, which here is the very
// terminal the program runs on: refused before it is opened.
TEST_F(PortMapTest, OwnTerminalIsNoPort) {
    int terminal = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY);
    int savedOutput = ::dup(STDOUT_FILENO);
    ::dup2(terminal, STDOUT_FILENO);
    int acquired = portAcquire(0x2F8, reason);
    ::dup2(savedOutput, STDOUT_FILENO);
    ::close(savedOutput);
    ::close(terminal);
    EXPECT_EQ(acquired, 0);
    EXPECT_EQ(reason, (root / "dev/ttyS1").string() + " is this program's own terminal, not the modem's serial device");
    EXPECT_EQ(portIn(0x2F8 + 7), 0xFF);
    EXPECT_EQ(portIsOwnTerminal("/dev/tty"), 1);
    EXPECT_EQ(portIsOwnTerminal(pty.slavePath), 0);
}

// A device the user may not open: the reason names its group and how to
// join it. Tried as an ordinary user (a child that gives up root if it has it).
TEST_F(PortMapTest, PermissionRefusalNamesTheDevicesGroup) {
    const std::string device = (root / "ttyUSB7").string();
    std::ofstream(device) << "";
    chmod(device.c_str(), 0000);
    chmod(root.c_str(), 0755);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    if (child == 0) {
        if (geteuid() == 0 && setuid(65534) != 0)
            _exit(1);
        TtyUart tty;
        std::string why;
        tty.open(device, why);
        ssize_t n = write(out[1], why.data(), why.size());
        _exit(n >= 0 ? 0 : 1);
    }
    close(out[1]);
    std::string why = readToEnd(out[0]);
    close(out[0]);
    waitpid(child, nullptr, 0);
    struct stat st;
    ASSERT_EQ(stat(device.c_str(), &st), 0);
    const group* g = getgrgid(st.st_gid);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(why, "cannot open " + device + ": Permission denied; it belongs to group " + g->gr_name +
                       ": add your user to that group, then log in again");
}

// For direct port I/O, the kernel's driver must not be using the UART: not
// open in any process, not a console. Registered and idle is fine.
TEST_F(PortMapTest, DirectRefusesAUartTheSerialDriverHolds) {
    port("ttyS2", "0x3E8\n");
    fs::create_directories(root / "proc/4242/fd");
    fs::create_directories(root / "proc/77/fd");
    fs::create_symlink(root / "dev/ttyS1", root / "proc/4242/fd/3");
    fs::create_symlink("/dev/null", root / "proc/77/fd/0");
    std::ofstream(root / "proc/4242/comm") << "agetty\n";
    std::ofstream(root / "proc/consoles") << "tty0                 -WU (EC  p  )    4:1\n"
                                             "ttyS0                -W- (E   p a)    4:64\n";
    portmapSetProcRoot((root / "proc").string());
    const std::string dev = (root / "dev").string();
    struct Case {
        uint32_t base;
        std::string reason;   // empty: free for direct use
    } cases[] = {
        {0x3F8, "I/O ports 0x3f8-0x3ff are " + dev +
                    "/ttyS0 of the kernel's serial driver, a system console: "
                    "remove console=ttyS0 from the kernel command line and restart, then try again"},
        {0x2F8, "I/O ports 0x2f8-0x2ff are " + dev +
                    "/ttyS1 of the kernel's serial driver, open in agetty "
                    "(pid 4242): end that program (a login prompt on it: systemctl stop serial-getty@ttyS1), "
                    "then try again"},
        {0x3E8, ""},
        {0x2E8, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        std::string why;
        EXPECT_EQ(serialDriverHolds(c.base, why), c.reason.empty() ? 0 : 1);
        EXPECT_EQ(why, c.reason);
    }
    // The refusal comes before any port is touched.
    lines.direct = true;
    portmapSetLines(lines);
    EXPECT_EQ(portAcquire(0x3F8, reason), 0);
    EXPECT_EQ(reason, cases[0].reason);
}

TEST(IoPorts, ConflictsAreDevicesOtherThanSerialPorts) {
    const std::string ioports =
        "0000-0cf7 : PCI Bus 0000:00\n"
        "  0000-001f : dma1\n"
        "  0060-0060 : keyboard\n"
        "  0170-0177 : 0000:00:01.1\n"
        "    0170-0177 : ata_piix\n"
        "  02f8-02ff : serial\n"
        "  0378-037a : parport0\n"
        "  03f8-03ff : serial\n"
        "0cf8-0cff : PCI conf1\n"
        "c000-c01f : 0000:00:03.0\n";
    struct Case {
        uint32_t base;
        const char* owner;   // nullptr: free
    };
    for (Case c :
         {Case{0x3F8, nullptr}, Case{0x2F8, nullptr}, Case{0x2E8, nullptr}, Case{0x0018, "dma1"},
          Case{0x0170, "ata_piix"}, Case{0x0374, "parport0"}, Case{0x005C, "keyboard"}, Case{0xC010, "0000:00:03.0"}}) {
        SCOPED_TRACE(c.base);
        std::string owner;
        EXPECT_EQ(ioportsConflict(ioports, c.base, owner), c.owner ? 1 : 0);
        EXPECT_EQ(owner, c.owner ? c.owner : "");
    }
}

}   // namespace

/*
 * Checks how an I/O port address is turned into a serial device, and when that device may be
 * taken. The fixture builds a small sysfs and dev tree in a temporary directory and points the
 * lookup at it; portAcquire then opens the device found, and portIn and portOut reach a
 * pseudo-terminal through it. The roots, lineOptions and the attached ports are global, so the
 * fixture resets them before and after each case. The last test needs none of this: it passes
 * ioports text straight to ioportsConflict.
 */
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fixture.h"
#include "platform/direct_uart.h"
#include "pty.h"

namespace {

namespace fs = std::filesystem;

// A fake /sys and /dev: ttyS0 at 0x3F8 (no node), ttyS1 at 0x2F8 (the pty),
// ttyS3 without a port, a USB adapter without a port file.
class PortMapTest : public ::testing::Test {
protected:
    PtyPair pty;
    fs::path root;
    // Receives the explanation when portAcquire returns 0.
    std::string reason;

    PortMapTest() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char name[] = "/tmp/serial-portmap-XXXXXX";
        root = mkdtemp(name);
        port("ttyS0", "0x3F8\n");
        port("ttyS1", "0x2F8\n");
        port("ttyS3", "0x0\n");
        fs::create_directories(root / "sys/class/tty/ttyUSB0");
        fs::create_directories(root / "dev");
        // Only ttyS1 gets a node, a link to the pseudo-terminal, so 0x2F8 is the one address that
        // can be opened through the lookup.
        fs::create_symlink(pty.slavePath, root / "dev/ttyS1");
        portmapSetSysfsRoot((root / "sys").string());
        portmapSetDevRoot((root / "dev").string());
        lineOptions = LineOptions{};
        portDetachAll();
    }
    ~PortMapTest() override {
        // The device is let go before the tree that holds its node is removed.
        portRelease();
        portDetachAll();
        lineOptions = LineOptions{};
        // Nothing later may reach the machine's own devices by accident.
        portmapSetSysfsRoot("/nonexistent");
        portmapSetDevRoot("/nonexistent");
        fs::remove_all(root);
    }
    void port(const char* tty, const char* text) {
        fs::create_directories(root / "sys/class/tty" / tty);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a lookup reads it.
        std::ofstream(root / "sys/class/tty" / tty / "port") << text;
    }
};

TEST_F(PortMapTest, FindsTheDeviceByItsIoPort) {
    // The lookup goes by sysfs alone: ttyS0 is named although it has no node under dev.
    EXPECT_EQ(serialDeviceForPort(0x3F8), (root / "dev/ttyS0").string());
    EXPECT_EQ(serialDeviceForPort(0x2F8), (root / "dev/ttyS1").string());
    EXPECT_EQ(serialDeviceForPort(0x2E8), "");
    portmapSetSysfsRoot((root / "missing").string());
    EXPECT_EQ(serialDeviceForPort(0x3F8), "");
}

TEST_F(PortMapTest, AcquiresTheSerialDeviceAndReleasesIt) {
    ASSERT_EQ(portAcquire(0x2F8, reason), 1) << reason;
    portOut(0x2F8 + 7, 0x5A);
    EXPECT_EQ(portIn(0x2F8 + 7), 0x5A);
    portOut(0x2F8, 'k');
    portIdle(0x2F8, 1);   // the sender waits: what it wrote goes out
    EXPECT_EQ(pty.receive(1), "k");
    portRelease();
    // After the release nothing answers at the address, and an empty address reads as 0xFF.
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
    // The index is the COM number less one: entry 0 serves COM1 at 0x3F8, entry 3 COM4 at 0x2E8.
    lineOptions.comPath[0] = pty.slavePath;
    ASSERT_EQ(portAcquire(0x3F8, reason), 1) << reason;
    EXPECT_EQ(testUart(1), 1);
    portRelease();
    lineOptions.comPath[3] = "/nonexistent/ttyQ";
    EXPECT_EQ(portAcquire(0x2E8, reason), 0);
    EXPECT_EQ(reason, "cannot open /nonexistent/ttyQ: No such file or directory");
}

TEST_F(PortMapTest, DeviceLockedByAnotherProgramIsEmpty) {
    // flock locks belong to the open file, so a second open in the same process conflicts just as
    // one in another program would.
    int holder = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(portAcquire(0x2F8, reason), 0);
    EXPECT_EQ(reason, (root / "dev/ttyS1").string() + " is in use by another program");
    EXPECT_EQ(portIn(0x2F8 + 7), 0xFF);
    ::close(holder);
    // Closing the holder's descriptor dropped its lock, so the same call now succeeds.
    EXPECT_EQ(portAcquire(0x2F8, reason), 1) << reason;
}

TEST_F(PortMapTest, SimulatedLineAttachesNothing) {
    lineOptions.sim = true;
    SimUart uart;
    portAttach(0x2F8, &uart);   // laid out by the simulator itself
    EXPECT_EQ(portAcquire(0x2F8, reason), 1);
    portRelease();
    portOut(0x2F8 + 7, 0x33);
    EXPECT_EQ(uart.readRegister(7), 0x33);   // still the simulator's
    // With sim set, portAcquire reports success even for an address where nothing is attached; the
    // reads there still give 0xFF.
    EXPECT_EQ(portAcquire(0x2E8, reason), 1);
    EXPECT_EQ(portIn(0x2E8 + 7), 0xFF);
}

TEST(IoPorts, ConflictsAreDevicesOtherThanSerialPorts) {
    // Ranges nest by indentation. The PCI bus range covers every port below 0x0CF8, yet 0x2E8 must
    // count as free, so that outer range is no conflict.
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
    // A UART takes eight ports from its base, so 0x0374 reaches up to 0x037B and meets parport0 at
    // 0x0378. For 0x0170 the owner is the inner ata_piix, not the PCI device around it.
    for (Case c : {Case{0x3F8, nullptr}, Case{0x2F8, nullptr}, Case{0x2E8, nullptr},
                   Case{0x0018, "dma1"}, Case{0x0170, "ata_piix"}, Case{0x0374, "parport0"},
                   Case{0x005C, "keyboard"}, Case{0xC010, "0000:00:03.0"}}) {
        SCOPED_TRACE(c.base);
        std::string owner;
        EXPECT_EQ(ioportsConflict(ioports, c.base, owner), c.owner ? 1 : 0);
        EXPECT_EQ(owner, c.owner ? c.owner : "");
    }
}

}  // namespace

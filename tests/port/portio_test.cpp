// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "tests/lib/sim_line_fixture.h"

namespace {

// Records what the port layer hands it, by offset.
struct RecordingDevice : UartDevice {
    std::vector<std::pair<unsigned, int>> seen;   // offset, value written (-1 read)
    uint8_t readRegister(unsigned offset) override {
        seen.push_back({offset, -1});
        // The value carries the offset, so a read shows which register it reached: 0x47 can only
        // be offset 7.
        return uint8_t(0x40 + offset);
    }
    void writeRegister(unsigned offset, uint8_t value) override { seen.push_back({offset, value}); }
};

class PortIoTest : public ::testing::Test {
protected:
    PortIoTest() { portDetachAll(); }
    // The devices and the trace are locals of the test body, already gone here, so the port layer
    // must drop its pointers before the next access.
    ~PortIoTest() override {
        portSetTrace(nullptr);
        portDetachAll();
    }
};

TEST_F(PortIoTest, EmptyAddressReadsAllOnesAndSwallowsWrites) {
    RecordingDevice dev;
    portAttach(0x2F8, &dev);
    portOut(0x3F8 + 7, 0x55);
    EXPECT_EQ(portIn(0x3F8 + 7), 0xFF);
    // One below the window 0x2F8..0x2FF, then one past its end.
    EXPECT_EQ(portIn(0x2F7), 0xFF);
    EXPECT_EQ(portIn(0x300), 0xFF);
    EXPECT_TRUE(dev.seen.empty());
}

TEST_F(PortIoTest, DispatchesTheEightOffsetsOfTheWindow) {
    RecordingDevice dev;
    portAttach(0x2E9, &dev);   // any base, not only multiples of 8
    for (uint32_t a = 0x2E9; a < 0x2E9 + 8; ++a)
        EXPECT_EQ(portIn(a), 0x40 + (a - 0x2E9));
    portOut(0x2E9 + 4, 0x0B);
    // Eight reads and the one write.
    ASSERT_EQ(dev.seen.size(), 9u);
    EXPECT_EQ(dev.seen.back(), (std::pair<unsigned, int>{4, 0x0B}));
}

TEST_F(PortIoTest, NoWrapPastTheTopOfThePortSpace) {
    RecordingDevice low, top;
    portAttach(0x0000, &low);
    portAttach(0xFFFF, &top);   // would pass 0xFFFF: stays empty
    portAttach(0xFFF8, &top);   // the last whole window is fine
    // 0xFFFF is offset 7 of the window at 0xFFF8, hence 0x47. The next address, 0x10000, would
    // read 0x40 from `low` if it were cut to 16 bits.
    for (uint32_t offset = 0; offset < 8; ++offset)
        EXPECT_EQ(portIn(0xFFFFu + offset), offset == 0 ? 0x47 : 0xFF);
    EXPECT_TRUE(low.seen.empty());
    EXPECT_EQ(top.seen.size(), 1u);
}

TEST_F(PortIoTest, OverlappingAttachReplacesAndNullDetaches) {
    RecordingDevice a, b;
    portAttach(0x3F8, &a);
    portAttach(0x3FC, &b);   // overlaps 0x3F8..0x3FF
    // `b` does not cover this address: `a` lost its whole window, not just the shared half.
    EXPECT_EQ(portIn(0x3F8), 0xFF);
    EXPECT_EQ(portIn(0x3FC), 0x40);
    portAttach(0x3FC, nullptr);
    EXPECT_EQ(portIn(0x3FC), 0xFF);
    EXPECT_TRUE(a.seen.empty());
}

TEST_F(PortIoTest, TraceRecordsEveryAccessInOrder) {
    RecordingDevice dev;
    portAttach(0x3F8, &dev);
    std::vector<PortAccess> trace;
    // The count runs on across tests, so only the difference is compared.
    uint64_t before = portAccessCount();
    portSetTrace(&trace);
    portOut(0x3FB, 0x83);
    (void)portIn(0x3F9);
    (void)portIn(0x100);
    // The read after this is counted but not traced: four accesses, three records.
    portSetTrace(nullptr);
    (void)portIn(0x3F8);
    // Address, value, then true for a write. 0x41 is the device's offset 1, 0xFF an empty address,
    // which is traced too.
    std::vector<PortAccess> expected = {{0x3FB, 0x83, true}, {0x3F9, 0x41, false}, {0x100, 0xFF, false}};
    EXPECT_EQ(trace, expected);
    EXPECT_EQ(portAccessCount() - before, 4u);
}

}   // namespace

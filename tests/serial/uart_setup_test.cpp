// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "tests/lib/sim_line_fixture.h"

namespace {

class UartSetupTest : public SimLineTest {
protected:
    std::vector<PortAccess> trace;
    void record() {
        trace.clear();
        portSetTrace(&trace);
    }
};

// The divisor bytes that went to DLL and DLM while DLAB was set.
std::pair<int, int> divisorWritten(const std::vector<PortAccess>& trace, uint16_t base) {
    bool dlab = false;
    // -1 marks a byte that was not written. Offsets 0 and 1 count only while DLAB is set, since
    // otherwise they are the data and interrupt enable registers. If a divisor is written twice,
    // the last one is reported.
    int dll = -1, dlm = -1;
    for (const PortAccess& a : trace) {
        if (!a.write)
            continue;
        if (a.address == base + 3u)
            dlab = a.value & 0x80;
        else if (dlab && a.address == base + 0u)
            dll = a.value;
        else if (dlab && a.address == base + 1u)
            dlm = a.value;
    }
    return {dll, dlm};
}

TEST_F(UartSetupTest, DivisorTableAndFallback) {
    openPort(1);
    struct Case {
        uint32_t rate;
        uint16_t divisor;
    };
    // The standard rates give 115200 / rate, so 9600 gives 12. 115000 is taken as 115200, and
    // other rates outside the table, such as 110, 0 or 9601, fall back to 384, which is 300 baud.
    const Case cases[] = {
        {1200, 96},  {2400, 48},  {4800, 24}, {9600, 12}, {19200, 6}, {38400, 3},  {57600, 2},
        {115000, 1}, {115200, 1}, {300, 384}, {110, 384}, {0, 384},   {9601, 384}, {0xFFFFFFFF, 384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        record();
        setBaudRate(c.rate);
        portSetTrace(nullptr);
        // 384 is 0x0180, so DLL gets 0x80 and DLM 0x01.
        EXPECT_EQ(divisorWritten(trace, base), (std::pair<int, int>{c.divisor & 0xFF, c.divisor >> 8}));
        // The requested rate is what is remembered, even when the divisor is the fallback.
        EXPECT_EQ(serialPort.baudRate, c.rate);
        EXPECT_EQ(uart.divisor(), c.divisor);
        EXPECT_EQ(readDivisor(base), c.divisor);
    }
}

TEST_F(UartSetupTest, DivisorFramingRestoresLcrExactly) {
    // 0x83 already has DLAB set, so restoring has to write back the value found and not simply
    // clear the bit.
    for (uint8_t found : {uint8_t(0x03), uint8_t(0x83), uint8_t(0x1F), uint8_t(0x00)}) {
        SCOPED_TRACE(int(found));
        portOut(base + 3, found);
        record();
        writeDivisor(base, 0x0180);
        uint16_t read = readDivisor(base);
        portSetTrace(nullptr);
        EXPECT_EQ(read, 0x0180);
        EXPECT_EQ(uart.lcr(), found);
        // The first five accesses are the write and the last five the read. Each saves LCR, sets
        // DLAB, handles the low byte before the high one and puts LCR back.
        std::vector<PortAccess> expected = {
            {base + 3u, found, false},
            {base + 3u, uint8_t(found | 0x80), true},
            {base + 0u, 0x80, true},
            {base + 1u, 0x01, true},
            {base + 3u, found, true},
            {base + 3u, found, false},
            {base + 3u, uint8_t(found | 0x80), true},
            {base + 0u, 0x80, false},
            {base + 1u, 0x01, false},
            {base + 3u, found, true},
        };
        EXPECT_EQ(trace, expected);
    }
}

TEST_F(UartSetupTest, OpenPortProgramsTheLineInOrder) {
    peer.setStatus(true, false, true);
    record();
    openPort(1);
    portSetTrace(nullptr);
    ASSERT_GE(trace.size(), 5u);
    // Interrupts are switched off before anything else is touched. The two status reads follow,
    // and their values must end up in lastMsr and lastLsr.
    EXPECT_EQ(trace[0], (PortAccess{base + 1u, 0x00, true}));
    EXPECT_EQ(trace[1].address, base + 6u);
    EXPECT_FALSE(trace[1].write);
    EXPECT_EQ(trace[2].address, base + 5u);
    EXPECT_FALSE(trace[2].write);
    EXPECT_EQ(trace[3], (PortAccess{base + 3u, 0x03, true}));
    // 0x0B raises DTR, RTS and OUT2.
    EXPECT_EQ(trace[4], (PortAccess{base + 4u, 0x0B, true}));
    EXPECT_EQ(divisorWritten(trace, base), (std::pair<int, int>{0x80, 0x01}));
    EXPECT_EQ(serialPort.lastMsr, trace[1].value);
    EXPECT_EQ(serialPort.lastLsr, trace[2].value);
    EXPECT_EQ(serialPort.mcrValue, 0x0B);
    EXPECT_EQ(serialPort.baudRate, 300u);
    EXPECT_EQ(uart.lcr(), 0x03);
    EXPECT_EQ(uart.mcr(), 0x0B);
    EXPECT_TRUE(accessesTo(trace, base + 0u, false).empty());   // RBR left alone
    EXPECT_EQ(uart.fcrWrites(), 0u);
}

TEST_F(UartSetupTest, ClosePortDropsTheLinesAndReadsSixRegisters) {
    openPort(1);
    setBaudRate(9600);
    record();
    closePort();
    portSetTrace(nullptr);
    ASSERT_EQ(trace.size(), 8u);
    EXPECT_EQ(trace[0], (PortAccess{base + 4u, 0x00, true}));
    EXPECT_EQ(trace[1], (PortAccess{base + 1u, 0x00, true}));
    // After the two writes, offsets 0 to 5 are read once each in rising order, which makes eight
    // accesses in all.
    for (unsigned i = 0; i < 6; ++i) {
        EXPECT_EQ(trace[2 + i].address, base + i);
        EXPECT_FALSE(trace[2 + i].write);
    }
    EXPECT_EQ(serialPort.mcrValue, 0x00);
    EXPECT_EQ(portIn(base + 4), 0x00);
    EXPECT_EQ(portIn(base + 1), 0x00);
    EXPECT_FALSE(peer.dtr || peer.rts);
    EXPECT_EQ(serialPort.baudRate, 9600u);   // the rest stays as it was
    EXPECT_EQ(uart.fcrWrites(), 0u);
}

TEST_F(UartSetupTest, PortChoiceSelectsTheAddress) {
    SimUart com3;
    portAttach(0x3E8, &com3);
    openPort(3);
    EXPECT_EQ(serialPort.base, 0x3E8);
    EXPECT_EQ(com3.mcr(), 0x0B);
    // Opening the third port must leave the first one's modem lines alone.
    EXPECT_EQ(uart.mcr(), 0x00);

    SimUart other;
    portAttach(0x1238, &other);
    otherAddress = 0x1238;
    // Both 0 and -1 select the address in otherAddress.
    for (int16_t choice : {int16_t(0), int16_t(-1)}) {
        openPort(choice);
        EXPECT_EQ(serialPort.base, 0x1238);
    }
    EXPECT_EQ(other.mcr(), 0x0B);
    EXPECT_EQ(portAddress(2), 0x2F8);
    EXPECT_EQ(portAddress(4), 0x2E8);
    // The local UARTs are detached before they go out of scope.
    portAttach(0x3E8, nullptr);
    portAttach(0x1238, nullptr);
}

TEST_F(UartSetupTest, TypedFFFFReachesNoLowPort) {
    // A UART at address 0 would notice any register address that wrapped around.
    SimUart zero;
    portAttach(0x0000, &zero);
    otherAddress = 0xFFFF;
    std::vector<PortAccess> all;
    portSetTrace(&all);
    openPort(0);
    closePort();
    portSetTrace(nullptr);
    ASSERT_FALSE(all.empty());
    // 0xFFFF plus a register offset must stay above 0xFFFF: with offset 1 it is 0x10000, where a
    // 16-bit sum would wrap to 0 and reach the UART there.
    EXPECT_EQ(all.front().address, 0xFFFFu + regIer);   // openPort starts with IER
    for (const PortAccess& a : all)
        EXPECT_GE(a.address, 0xFFFFu);
    EXPECT_EQ(zero.mcr(), 0x00);
    EXPECT_EQ(zero.lcr(), 0x00);
    portAttach(0x0000, nullptr);
}

TEST_F(UartSetupTest, ReopeningEmptiesTheRingAndSwitchesXonXoffOff) {
    openPort(1);
    setBaudRate(9600);
    peerSends("left over\r\n");
    // The quiet wait polls the receiver, which is what brings the bytes into the ring.
    waitQuiet();
    setXonXoff(1);
    // The hold is set by hand, after handling is on, so that reopening has something to clear.
    serialPort.xoffReceived = 1;
    ASSERT_GT(bytesWaiting(), 0);
    openPort(1);
    EXPECT_EQ(bytesWaiting(), 0);
    EXPECT_EQ(serialPort.ring.readIndex, 0);
    EXPECT_EQ(serialPort.ring.writeIndex, 0);
    EXPECT_EQ(serialPort.ring.size, 2048);
    // The mask is the size less one, which wraps indexes correctly because 2048 is a power of two.
    EXPECT_EQ(serialPort.ring.mask, 2047);
    EXPECT_EQ(serialPort.xonXoffEnabled, 0);
    EXPECT_EQ(serialPort.xoffReceived, 0);
}

}   // namespace

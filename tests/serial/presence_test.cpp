// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "tests/lib/sim_line_fixture.h"

namespace {

class PresenceTest : public SimLineTest {
protected:
    // Filled by the port layer between record() and portSetTrace(nullptr). The tests switch
    // tracing off before they evaluate it, so their own port reads are not added.
    std::vector<PortAccess> trace;
    void record() {
        trace.clear();
        portSetTrace(&trace);
    }
    // Offset 6 is the modem status register, which holds CTS; the count shows how long testUart
    // waited for it.
    size_t msrReads(uint32_t at) { return accessesTo(trace, at + 6, false).size(); }
};

// A UART with one register broken, the rest the simulator's.
struct FaultyUart : UartDevice {
    // Has to be set before the device is attached, since each register access is passed on to it.
    SimUart* inner;
    // -1 matches no register value, so this fault is off by default.
    int scratchFailsAt = -1;   // SCR reads back wrong for this value
    bool scratchHoldsNothing = false;
    uint8_t readRegister(unsigned o) override {
        uint8_t v = inner->readRegister(o);
        // Only the scratch register is affected. Flipping one bit of the value read ensures that
        // it differs from the value stored.
        if (o == 7 && (scratchHoldsNothing || v == scratchFailsAt))
            return uint8_t(v ^ 0x01);
        return v;
    }
    void writeRegister(unsigned o, uint8_t v) override { inner->writeRegister(o, v); }
};

TEST_F(PresenceTest, WorkingUartWithCtsPasses) {
    LogCapture log;
    // Gives IER a recognisable value before the check, so that a write to it would show.
    portOut(base + 1, 0x05);
    record();
    EXPECT_EQ(testUart(1), 1);
    portSetTrace(nullptr);
    EXPECT_EQ(log.text(), "");
    // CTS is already up, so the first read ends the wait.
    EXPECT_EQ(msrReads(base), 1u);
    EXPECT_EQ(trace.back(), (PortAccess{base + 4u, 0x00, true}));
    EXPECT_EQ(uart.mcr(), 0x00);
    // The divisor of the last rate tried stays set: 115200 / 48 = 2400 baud.
    EXPECT_EQ(uart.divisor(), 48);
    EXPECT_EQ(uart.fcrWrites(), 0u);
    EXPECT_EQ(uart.ier(), 0x05);   // IER untouched
}

TEST_F(PresenceTest, CtsNeverRaisedGivesOnlyTheCtsLine) {
    LogCapture log;
    peer.setStatus(false, true, true);
    record();
    EXPECT_EQ(testUart(1), 0);
    portSetTrace(nullptr);
    EXPECT_EQ(log.text(), "UART: bad CTS\n");
    // 65500 reads are the limit of the wait; after that the missing CTS is reported as a failure.
    EXPECT_EQ(msrReads(base), 65500u);
    EXPECT_EQ(uart.mcr(), 0x00);
}

TEST_F(PresenceTest, CtsRaisedLateInTheWaitStillCounts) {
    // A peer that raises CTS once it sees DTR, a little later.
    struct SlowPeer : ScriptedPeer {
        uint64_t raiseAt = 0;
        void lineControl(bool d, bool r) override {
            ScriptedPeer::lineControl(d, r);
            // Measured in microseconds of the virtual clock, so CTS rises 30 ms after DTR.
            if (d && !raiseAt)
                raiseAt = vclockNow() + 30000;
            if (!d)
                setStatus(false, true, true);
        }
        uint64_t runUntil(uint64_t micros) override {
            if (raiseAt && micros >= raiseAt) {
                raiseAt = 0;
                setStatus(true, true, true);
                return UINT64_MAX;
            }
            // Returns the time of the next event, or UINT64_MAX when none is due.
            return raiseAt ? raiseAt : UINT64_MAX;
        }
    } slow;
    slow.cts = false;
    uart.connect(&slow);
    record();
    EXPECT_EQ(testUart(1), 1);
    portSetTrace(nullptr);
    // The two bounds show that the check really waited, and that CTS ended the wait before the
    // limit did.
    EXPECT_GT(msrReads(base), 1000u);
    EXPECT_LT(msrReads(base), 65500u);
    // The slow peer is local to this test, so the fixture's peer is connected again before it goes
    // out of scope.
    uart.connect(&peer);
}

TEST_F(PresenceTest, EmptyBusWritesTheFiveLinesInOrder) {
    LogCapture log;
    // testUart(0) takes its address from otherAddress. Every read there gives 0xFF, so the scratch
    // test fails at its first value, 0.
    otherAddress = 0x2E8;   // nothing attached there
    record();
    EXPECT_EQ(testUart(0), 0);
    portSetTrace(nullptr);
    EXPECT_EQ(log.text(),
              "UART: scratch bad\n"
              "UART: P_MCR bad\n"
              "UART: P_MCR bad #2\n"
              "UART: baud bad 300\n"
              "UART: baud bad 2400\n");
    EXPECT_EQ(accessesTo(trace, 0x2E8 + 7u, true).size(), 1u);   // stopped at value 0
    // An earlier failure skips the wait for CTS, yet MCR is still cleared at the end.
    EXPECT_EQ(msrReads(0x2E8), 0u);
    EXPECT_EQ(trace.back(), (PortAccess{0x2E8 + 4u, 0x00, true}));
}

TEST_F(PresenceTest, ScratchFailingAt200IsReportedOnceAfter201Values) {
    LogCapture log;
    FaultyUart faulty;
    faulty.inner = &uart;
    faulty.scratchFailsAt = 200;
    portAttach(base, &faulty);
    record();
    EXPECT_EQ(testUart(1), 0);
    portSetTrace(nullptr);
    EXPECT_EQ(log.text(), "UART: scratch bad\n");
    auto writes = accessesTo(trace, base + 7u, true);
    // The values count up from 0, so reaching 200 takes 201 writes, and the first mismatch ends
    // the loop.
    ASSERT_EQ(writes.size(), 201u);
    EXPECT_EQ(writes.back().value, 200);
    EXPECT_EQ(msrReads(base), 0u);   // no CTS wait after a failure
    EXPECT_EQ(uart.mcr(), 0x00);
    // Puts the simulator's UART back, because the faulty one ends with this function.
    portAttach(base, &uart);
}

TEST_F(PresenceTest, ScratchThatHoldsNothingFailsAlone) {
    LogCapture log;
    FaultyUart faulty;
    faulty.inner = &uart;
    faulty.scratchHoldsNothing = true;
    portAttach(base, &faulty);
    EXPECT_EQ(testUart(1), 0);
    EXPECT_EQ(log.text(), "UART: scratch bad\n");
    portAttach(base, &uart);
}

TEST_F(PresenceTest, DebugOffSameResultsNoLines) {
    LogCapture log;
    options.debug = false;
    // Goes through an empty address, a missing CTS and a working port in turn; the results match
    // those with debug on.
    otherAddress = 0x2E8;
    EXPECT_EQ(testUart(0), 0);
    peer.setStatus(false, true, true);
    EXPECT_EQ(testUart(1), 0);
    peer.setStatus(true, true, true);
    EXPECT_EQ(testUart(1), 1);
    EXPECT_EQ(log.text(), "");
}

TEST_F(PresenceTest, LeavesLcrAndMcrAsPromised) {
    // The check sets divisors, which needs the top bit of LCR, so it has to put the caller's value
    // back. 0x1B has that bit clear.
    portOut(base + 3, 0x1B);
    // Both outcomes are run, since the cleanup must also happen when CTS is missing.
    for (bool cts : {true, false}) {
        peer.setStatus(cts, true, true);
        testUart(1);
        EXPECT_EQ(portIn(base + 4), 0x00);
        EXPECT_EQ(uart.lcr(), 0x1B);
        EXPECT_FALSE(peer.dtr);
    }
}

}   // namespace

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "tests/lib/sim_line_fixture.h"
#include "platform/signals.h"

namespace {

// LSR is the register at offset 5 from the base of the first port.
constexpr uint32_t lsrAddress = 0x3F8 + 5;

class TransferTest : public SimLineTest {
protected:
    // Filled by the port layer between record() and portSetTrace(nullptr). Tests switch it off
    // before they count, so that later accesses do not join in.
    std::vector<PortAccess> trace;

    // An open port at `rate`, the peer at the same rate.
    void open(uint32_t rate = 115200) {
        // The peer has to run at the same rate, because the simulated UART turns bytes sent at
        // another rate into framing errors.
        openPort(1);
        setBaudRate(rate);
        peer.baud = rate;
    }
    void record() {
        trace.clear();
        portSetTrace(&trace);
    }
    size_t lsrReads() { return accessesTo(trace, lsrAddress, false).size(); }
    // While DLAB is set, the same address takes the low divisor byte. Recording therefore starts
    // after open() has set the rate, or those writes would count as sent bytes.
    size_t thrWrites() { return accessesTo(trace, 0x3F8, true).size(); }
    // Lets the peer finish what it sends while the receiver is polled.
    void pollWhilePeerSends() {
        // An empty queue does not mean that the last byte has landed. Each poll costs at least a
        // microsecond, so 2000 more cover a character even at 9600 baud, which takes 1042.
        while (!peer.pending.empty())
            pollReceiver();
        for (int i = 0; i < 2000; ++i)
            pollReceiver();
    }
    // The peer holds the sender with an XOFF and lets go `micros` later.
    void xoffThenXonAfter(uint64_t micros) {
        // Handling must be on first, or the XOFF would be stored as data and hold nothing. The
        // release time is set before the XON is queued, so the XON cannot leave early. A failed
        // ASSERT here ends only this helper, not the calling test.
        setXonXoff(1);
        peerSends("\x13");
        pollWhilePeerSends();
        ASSERT_EQ(serialPort.xoffReceived, 1);
        peer.nextAt = vclockNow() + micros;
        peerSends("\x11");
    }
    std::string drain() {
        std::string out;
        // Stops at the -1 of a timed-out getByte(), so each drain ends with one full wait. A
        // received 0xFF comes as 255 and does not stop it.
        for (int c; (c = getByte()) >= 0;)
            out += char(c);
        return out;
    }
};

TEST_F(TransferTest, RingIndexesWrapAtTheMask) {
    open();
    // Equal indexes keep the ring empty. The four bytes go to slots 2045, 2046, 2047 and 0, which
    // leaves the write index at 1.
    serialPort.ring.writeIndex = serialPort.ring.readIndex = 2045;
    peerSends("wxyz");
    pollWhilePeerSends();
    EXPECT_EQ(serialPort.ring.writeIndex, 1);
    EXPECT_EQ(bytesWaiting(), 4);
    EXPECT_EQ(serialPort.ring.buffer[2047], 'y');
    EXPECT_EQ(serialPort.ring.buffer[0], 'z');
    EXPECT_EQ(drain(), "wxyz");
    EXPECT_EQ(serialPort.ring.readIndex, 1);
    EXPECT_EQ(bytesWaiting(), 0);
}

TEST_F(TransferTest, FullRingDropsNewBytesAndNeverYieldsMore) {
    open();
    std::string sent;
    for (int i = 0; i < 2100; ++i)
        sent += char('A' + i % 26);
    peerSends(sent);
    pollWhilePeerSends();
    // 52 of the 2100 bytes are dropped, and they are the newest. The indexes are equal both when
    // the ring is full and when it is empty, so only the byte count tells the two apart.
    EXPECT_EQ(bytesWaiting(), 2048);
    EXPECT_EQ(serialPort.ring.writeIndex, serialPort.ring.readIndex);
    EXPECT_EQ(drain(), sent.substr(0, 2048));
    EXPECT_EQ(bytesWaiting(), 0);
    // Room again: the next byte is stored as usual.
    peerSends("!");
    EXPECT_EQ(getByte(), '!');
}

TEST_F(TransferTest, XonXoffAreFlowControlOnlyWhenHandlingIsOn) {
    open();
    setXonXoff(1);
    // The literal is split because a hex escape takes every hex digit that follows: "\x13b" would
    // be one escape. The 'b' shows that a held sender still receives.
    peerSends(
        "a\x13"
        "b");
    pollWhilePeerSends();
    EXPECT_EQ(serialPort.xoffReceived, 1);
    peerSends(
        "\x11"
        "c");
    pollWhilePeerSends();
    EXPECT_EQ(serialPort.xoffReceived, 0);
    EXPECT_EQ(drain(), "abc");

    // With handling off, both codes are plain data: they reach the ring and leave the hold flag
    // alone.
    setXonXoff(0);
    peerSends(
        "a\x13"
        "b\x11");
    pollWhilePeerSends();
    EXPECT_EQ(serialPort.xoffReceived, 0);
    EXPECT_EQ(drain(),
              "a\x13"
              "b\x11");
}

TEST_F(TransferTest, SwitchingHandlingOffReleasesAHeldSender) {
    open();
    setXonXoff(1);
    peerSends("\x13");
    pollWhilePeerSends();
    ASSERT_EQ(serialPort.xoffReceived, 1);
    setXonXoff(1);   // switching on again keeps the hold
    EXPECT_EQ(serialPort.xoffReceived, 1);
    // Once handling is off, an XON would be stored as data and could no longer end the hold, so
    // the switch itself has to clear the flag.
    setXonXoff(0);
    EXPECT_EQ(serialPort.xoffReceived, 0);
    record();
    sendByte('q');
    portSetTrace(nullptr);
    EXPECT_LT(trace.size(), 10u);   // no hold wait
    EXPECT_EQ(thrWrites(), 1u);
}

TEST_F(TransferTest, HeldSenderWaitsForXon) {
    open();
    xoffThenXonAfter(20000);
    uint64_t start = vclockNow();
    sendByte('q');
    // sendByte() returns once the byte is in the UART. Only further accesses move the clock on, so
    // polling is needed for the byte to reach the peer.
    while (peer.received.empty())
        pollReceiver();
    EXPECT_GE(peer.receivedAt[0] - start, 20000u);
    EXPECT_EQ(serialPort.xoffReceived, 0);
}

TEST_F(TransferTest, SendByteOrderOfAccesses) {
    open();
    // With an idle line and CTS up, a send is exactly four accesses. The receiver poll comes first
    // so that an XOFF already in the UART can still hold this byte, and the data write comes last,
    // after both the THRE and the CTS check.
    record();
    sendByte('Z');
    portSetTrace(nullptr);
    ASSERT_EQ(trace.size(), 4u);
    EXPECT_EQ(trace[0].address, lsrAddress);   // the poll
    EXPECT_EQ(trace[1].address, lsrAddress);   // LSR before the THRE wait
    EXPECT_EQ(trace[2].address, 0x3F8u + 6);   // MSR for CTS
    EXPECT_EQ(trace[3], (PortAccess{0x3F8, 'Z', true}));
}

TEST_F(TransferTest, EmptySendsWriteNothing) {
    open();
    record();
    // A zero count must return before the receiver poll too, hence the wholly empty trace.
    sendBytes(reinterpret_cast<const uint8_t*>("abc"), 0);
    sendText("");
    portSetTrace(nullptr);
    EXPECT_TRUE(trace.empty());
    record();
    sendText("AT\r\n");
    // sendBytes() goes by its count and passes a NUL on, where sendText() would stop.
    sendBytes(reinterpret_cast<const uint8_t*>("\0\xFF"), 2);
    portSetTrace(nullptr);
    std::string thr;
    for (const PortAccess& a : accessesTo(trace, 0x3F8, true))
        thr += char(a.value);
    EXPECT_EQ(thr, std::string("AT\r\n\0\xFF", 6));
}

TEST_F(TransferTest, StreamAtSpeedReachesThePeerInOrder) {
    open(57600);
    std::string data;
    // 7 and 256 share no factor, so the 500 bytes run through all 256 values, the flow control
    // codes and NUL included.
    for (int i = 0; i < 500; ++i)
        data += char(i * 7);
    sendBytes(reinterpret_cast<const uint8_t*>(data.data()), uint16_t(data.size()));
    // Waits for TEMT: the last bytes are still in the UART when sendBytes() returns.
    while (!(portIn(lsrAddress) & 0x40)) {
    }
    EXPECT_EQ(bytesOf(peer.received), data);
    // Back to back at the line rate: 10 bits at 57600 is 174 us.
    EXPECT_EQ(peer.receivedAt.back() - peer.receivedAt.front(), 499u * uart.characterMicros());
}

// Drops CTS, or sends XOFF, after the fifth byte; lets go 30 ms later.
struct PausingPeer : ScriptedPeer {
    bool useXoff = false;
    uint64_t pausedAt = 0, resumeAt = 0;
    // Runs as each byte is complete at the peer. The pause starts exactly at the fifth byte, since
    // the size equals 5 only once.
    void lineByte(uint8_t value, uint32_t rate) override {
        ScriptedPeer::lineByte(value, rate);
        if (received.size() == 5) {
            pausedAt = vclockNow();
            resumeAt = pausedAt + 30000;
            if (useXoff)
                queue("\x13");
            else
                setStatus(false, true, true);
        }
    }
    uint64_t runUntil(uint64_t micros) override {
        // resumeAt is cleared first so that the release happens once. It comes before the base
        // call, so an XON queued here is taken up in the same run.
        if (resumeAt && micros >= resumeAt) {
            resumeAt = 0;
            if (useXoff)
                queue("\x11");
            else
                setStatus(true, true, true);
        }
        uint64_t due = ScriptedPeer::runUntil(micros);
        // Reports the release as the next due time if it comes before the base peer's own work.
        // Otherwise a peer with nothing to send might not be run at that moment and the stream
        // would stay held.
        return resumeAt && resumeAt < due ? resumeAt : due;
    }
};

TEST_F(TransferTest, XoffAndCtsStopTheStreamWithinTwoBytes) {
    for (bool useXoff : {true, false}) {
        SCOPED_TRACE(useXoff ? "XOFF" : "CTS");
        PausingPeer pausing;
        pausing.useXoff = useXoff;
        // open() sets the rate of the fixture's own peer only, so this one needs its rate set
        // here.
        pausing.baud = 9600;
        uart.connect(&pausing);
        open(9600);
        setXonXoff(1);
        std::string data = "0123456789abcdefghij";
        sendText(data.c_str());
        while (!(portIn(lsrAddress) & 0x40)) {
        }
        ASSERT_EQ(bytesOf(pausing.received), data);
        // The UART still shifts out what it holds, then nothing until the
        // line lets go again.
        size_t during = 0;
        for (uint64_t at : pausing.receivedAt)
            if (at > pausing.pausedAt && at < pausing.pausedAt + 30000)
                ++during;
        EXPECT_LE(during, 2u);
        // Five bytes came before the pause, and at most two more were in the shift and holding
        // registers. The eighth, index 7, is the first that must have waited for the release.
        EXPECT_GE(pausing.receivedAt[7] - pausing.pausedAt, 30000u);
        // The fixture's peer goes back in before the local one is destroyed at the end of the
        // round.
        uart.connect(&peer);
    }
}

TEST_F(TransferTest, TheWaitForThreIsBounded) {
    // A UART whose THRE never comes.
    struct NoThre : UartDevice {
        SimUart* inner;
        uint8_t readRegister(unsigned o) override {
            uint8_t v = inner->readRegister(o);
            return o == 5 ? uint8_t(v & ~0x20) : v;
        }
        void writeRegister(unsigned o, uint8_t v) override { inner->writeRegister(o, v); }
    } stuck;
    stuck.inner = &uart;
    portAttach(0x3F8, &stuck);
    open();
    record();
    sendByte('x');
    portSetTrace(nullptr);
    // One read is the receiver poll, one the first look at THRE, and pollCount more follow before
    // the wait gives up. The byte is then written all the same.
    EXPECT_EQ(lsrReads(), 2u + pollCount);
    EXPECT_EQ(thrWrites(), 1u);
    // Takes the local device off the port before it goes out of scope.
    portAttach(0x3F8, &uart);
}

TEST_F(TransferTest, TheWaitForCtsIsBoundedAndLoggedOncePerHold) {
    LogCapture log;
    open();
    peer.setStatus(false, true, true);
    uint64_t t0 = vclockNow();
    // The hold runs to its bound, and the byte is then sent despite CTS being down.
    sendByte('1');
    uint64_t held = vclockNow() - t0;
    EXPECT_GE(held, 5000000u);   // at least five seconds of polls
    EXPECT_LE(held, 20000000u);
    t0 = vclockNow();
    sendByte('2');   // the same hold: no new wait, no new line
    EXPECT_LT(vclockNow() - t0, 100u);
    EXPECT_EQ(log.text(), "*** Transmit held too long\n");
    while (peer.received.size() < 2)
        pollReceiver();
    EXPECT_EQ(bytesOf(peer.received), "12");

    // A send that finds CTS up ends the hold. The next drop is therefore a new one, with its own
    // wait and its own log line.
    peer.setStatus(true, true, true);
    sendByte('3');
    peer.setStatus(false, true, true);
    sendByte('4');
    EXPECT_EQ(log.text(), "*** Transmit held too long\n*** Transmit held too long\n");
}

TEST_F(TransferTest, GetByteTimeoutAndFullRange) {
    open();
    peerSends("\xFF");
    // A full-range byte must come back as 255; as a signed char it would be -1 and look like a
    // timeout.
    EXPECT_EQ(getByte(), 255);
    record();
    EXPECT_EQ(getByte(), -1);
    portSetTrace(nullptr);
    EXPECT_EQ(lsrReads(), pollCount + 1);
}

TEST_F(TransferTest, GetByteTakesAWaitingByteAfterOnePoll) {
    open();
    peerSends("ab");
    pollWhilePeerSends();
    record();
    // The poll is made even though a byte is waiting, so the receiver is served on every fetch,
    // but there is no wait.
    EXPECT_EQ(getByte(), 'a');
    portSetTrace(nullptr);
    EXPECT_EQ(lsrReads(), 1u);
}

TEST_F(TransferTest, WaitQuietCountsPollsAndKeepsTheRing) {
    open();
    peerSends("kept");
    pollWhilePeerSends();
    record();
    waitQuiet();
    portSetTrace(nullptr);
    // The count is that of a silent line: bytes already in the ring neither restart the wait nor
    // get taken out.
    EXPECT_EQ(lsrReads(), pollCount + 1);
    EXPECT_EQ(drain(), "kept");
}

TEST_F(TransferTest, WaitQuietRestartsOnStoredBytesOnly) {
    for (int handling : {1, 0}) {
        SCOPED_TRACE(handling);
        open();
        setXonXoff(handling);
        // Three characters at 115200 baud take about 3 * 87 = 261 microseconds. When they are
        // stored, the count starts again with the last one; when they are taken as flow control,
        // it runs through as if nothing had come. The last code is an XON, so no hold remains.
        peerSends("\x11\x13\x11");
        record();
        waitQuiet();
        portSetTrace(nullptr);
        // The last byte lands within the first few hundred polls.
        if (handling)
            EXPECT_EQ(lsrReads(), pollCount + 1);
        else
            EXPECT_GT(lsrReads(), pollCount + 50);
        EXPECT_EQ(bytesWaiting(), handling ? 0 : 3);
    }
}

struct LineCase {
    const char* name;
    std::string bytes;
    uint16_t limit;
    std::vector<std::pair<int, std::string>> lines;   // results of successive calls
};

// A UART with a kernel underneath, on the virtual clock: its idle() sleeps
// (a microsecond per LSR look, as the simulated UART counts) until input
// comes, THRE rises or at most 5 ms have passed, and credits what it slept.
struct SleepingUart : UartDevice {
    SimUart* inner;
    unsigned sleeps = 0, holdsRanOut = 0;
    explicit SleepingUart(SimUart* u) : inner(u) {}
    uint8_t readRegister(unsigned o) override { return inner->readRegister(o); }
    void writeRegister(unsigned o, uint8_t v) override { inner->writeRegister(o, v); }
    // The look at THRE below already costs a microsecond, so the credit starts at 1 and a full
    // sleep returns exactly the cap. If THRE was up at the start, only input ends the sleep early;
    // otherwise a rising THRE does so too.
    uint32_t idle(uint32_t polls) override {
        ++sleeps;
        uint32_t cap = polls < 5000 ? polls : 5000;
        bool thre = inner->readRegister(5) & 0x20;
        uint32_t slept = 1;
        for (; slept < cap; ++slept) {
            uint8_t lsr = inner->readRegister(5);
            if ((lsr & 0x01) || (!thre && (lsr & 0x20)))
                break;
        }
        return slept;
    }
    void holdRanOut() override { ++holdsRanOut; }
};

class SleepingTransferTest : public TransferTest {
protected:
    SleepingUart sleeping{&uart};
    void SetUp() override {
        // The wrapper takes over the port before it is opened, so everything from openPort() on
        // goes through it.
        portAttach(base, &sleeping);
        open(9600);
    }
};

TEST_F(SleepingTransferTest, SleptPollsCountAsPolled) {
    // Silence: the quiet wait and the byte fetch still last 131073 polls'
    // time (here a microsecond each), though they read the LSR far less.
    for (bool quiet : {true, false}) {
        SCOPED_TRACE(quiet ? "waitQuiet" : "getByte");
        sleeping.sleeps = 0;
        record();
        uint64_t t0 = vclockNow();
        if (quiet)
            waitQuiet();
        else
            EXPECT_EQ(getByte(), -1);
        uint64_t took = vclockNow() - t0;
        portSetTrace(nullptr);
        // The looks inside idle() go straight to the inner UART and leave no trace, so the time
        // must reach 131073 microseconds while the traced reads stay under 200. At up to 5000 per
        // sleep that takes at least 27 sleeps, each allowed 3 microseconds of overhead.
        EXPECT_GE(took, pollCount + 1);
        EXPECT_LE(took, pollCount + 1 + 3 * sleeping.sleeps + 100);
        EXPECT_LT(lsrReads(), 200u);
    }
}

TEST_F(SleepingTransferTest, InputDuringASleepIsTakenAtOnce) {
    peer.nextAt = vclockNow() + 50000;
    peerSends("K");
    uint64_t t0 = vclockNow();
    EXPECT_EQ(getByte(), 'K');
    uint64_t landed = 50000;
    EXPECT_GE(vclockNow() - t0, landed);
    EXPECT_LE(vclockNow() - t0, landed + 10);

    // The quiet wait starts its count again from that byte, as polled.
    peer.nextAt = vclockNow() + 50000;
    peerSends("Q");
    t0 = vclockNow();
    waitQuiet();
    // The byte lands after 50000 microseconds and the full count follows it: 50000 + 131072 =
    // 181072 at the least.
    EXPECT_GE(vclockNow() - t0, landed + pollCount);
    EXPECT_LE(vclockNow() - t0, landed + pollCount + 3 * sleeping.sleeps + 100);
    EXPECT_EQ(drain(), "Q");
}

TEST_F(SleepingTransferTest, HoldsStillEndOnXonOrTheirBound) {
    LogCapture log;
    xoffThenXonAfter(20000);
    uint64_t t0 = vclockNow();
    sendByte('q');
    EXPECT_GE(vclockNow() - t0, 20000u);
    EXPECT_LE(vclockNow() - t0, 20100u);

    // An XOFF that no XON follows: the hold gives up after its count of
    // rounds, two polls' time each, about ten seconds.
    peerSends("\x13");
    // The XOFF has to be in before the send, so that the time measured is that of the hold alone.
    // Handling is still on from xoffThenXonAfter().
    pollWhilePeerSends();
    t0 = vclockNow();
    sendByte('r');
    uint64_t held = vclockNow() - t0;
    EXPECT_GE(held, 9000000u);
    EXPECT_LE(held, 11000000u);
    EXPECT_EQ(log.text(), "*** Transmit held too long\n");
    EXPECT_EQ(sleeping.holdsRanOut, 1u) << "the device is told, once per hold";
    // Still the same hold, so the byte goes out without a second report to the device.
    sendByte('s');
    EXPECT_EQ(sleeping.holdsRanOut, 1u);
}

TEST_F(TransferTest, ReadLineCases) {
    const std::string x300(300, 'x');
    // CR and LF use up the limit although they are not kept. With 4, "OK\r\n" fits one call; with
    // 3, the call ends at the CR and the LF alone makes a second, empty line. An empty line gives
    // 1 and silence -1, so the text alone does not tell them apart.
    const LineCase cases[] = {
        {"OK", "OK\r\n", 248, {{1, "OK"}, {-1, ""}}},
        {"empty line", "\r\n", 248, {{1, ""}, {-1, ""}}},
        {"cut by silence", "ab", 248, {{1, "ab"}, {-1, ""}}},
        {"CR alone", "\r", 248, {{1, ""}, {-1, ""}}},
        {"silence", "", 248, {{-1, ""}}},
        {"long line", x300, 248, {{1, x300.substr(0, 248)}, {1, x300.substr(248)}, {-1, ""}}},
        {"limit 4", "OK\r\n", 4, {{1, "OK"}, {-1, ""}}},
        {"limit 3", "OK\r\n", 3, {{1, "OK"}, {1, ""}, {-1, ""}}},
        {"limit 1", "ab\n", 1, {{1, "a"}, {1, "b"}, {1, ""}, {-1, ""}}},
        {"NUL ends", std::string("A\0B\n", 4), 248, {{1, "A"}, {1, "B"}, {-1, ""}}},
        {"LF only ends", "a\rb\n", 248, {{1, "ab"}, {-1, ""}}},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        peerSends(c.bytes);
        for (const auto& [result, text] : c.lines) {
            // One byte more than the limit, for the closing NUL. The '#' filler keeps a NUL that
            // was there by chance from passing as the one readLine() must write.
            std::vector<char> buffer(c.limit + 1u, '#');
            EXPECT_EQ(readLine(buffer.data(), c.limit), result);
            EXPECT_EQ(std::string(buffer.data()), text);
        }
    }
}

TEST_F(TransferTest, ReadLineSilenceTakesOneByteFetch) {
    open();
    char buffer[8];
    record();
    EXPECT_EQ(readLine(buffer, 7), -1);
    portSetTrace(nullptr);
    // When the first fetch times out, readLine() gives up without a second wait, but still leaves
    // an empty string behind.
    EXPECT_EQ(lsrReads(), pollCount + 1);
    EXPECT_EQ(buffer[0], '\0');
}

}   // namespace

namespace {

// An atexit handler takes no arguments, so it finds the UART through this pointer.
SimUart* signalledUart = nullptr;

void reportMcrAtExit() { fprintf(stderr, "MCR %02X\n", signalledUart->mcr()); }

TEST(SignalWhilePolling, EndsTheRunWithTheModemLinesDropped) {
    // The block runs in a child process. Exit handlers run in reverse order of registration, so
    // the report comes before handlers registered earlier and before the static UART could be
    // destroyed. A wait that ignored the signal would end with status 0 and fail the match.
    EXPECT_EXIT(
        {
            vclockReset();
            static SimUart uart;
            static ScriptedPeer peer;
            signalledUart = &uart;
            portDetachAll();
            portAttach(0x3F8, &uart);
            uart.connect(&peer);
            openPort(1);
            atexit(reportMcrAtExit);
            pendingSignal = SIGINT;
            waitQuiet();   // sees the signal within a few hundred accesses
            fprintf(stderr, "not stopped\n");
            exit(0);
        },
        ::testing::ExitedWithCode(128 + SIGINT), "MCR 00");
}

}   // namespace

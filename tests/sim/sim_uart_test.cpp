// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/signals.h"
#include "sim/vclock.h"
#include "tests/lib/sim_line_fixture.h"

namespace {

using SimUartTest = SimLineTest;

// Several addresses serve two registers: writing rbr fills the transmitter, writing iir sets the
// FIFO control, and with DLAB set rbr and ier are the two halves of the divisor.
constexpr uint32_t rbr = 0x3F8, ier = 0x3F9, iir = 0x3FA, lcr = 0x3FB, mcr = 0x3FC, lsr = 0x3FD, msr = 0x3FE,
                   scr = 0x3FF;

// 0x83 is DLAB with 8 data bits, 0x03 the same frame without it. DLAB must be cleared at the end,
// or later data writes would change the divisor. The rate is 115200 / divisor, so 12 gives 9600.
void setDivisor(uint16_t divisor) {
    portOut(lcr, 0x83);
    portOut(rbr, uint8_t(divisor));
    portOut(ier, uint8_t(divisor >> 8));
    portOut(lcr, 0x03);
}

TEST_F(SimUartTest, RegisterFileAfterReset) {
    EXPECT_EQ(portIn(lsr), 0x60);   // THRE and TEMT, nothing received
    EXPECT_EQ(portIn(iir), 0x01);   // no interrupt pending, FIFOs off
    EXPECT_EQ(portIn(ier), 0x00);
    EXPECT_EQ(portIn(mcr), 0x00);
    portOut(ier, 0xFF);
    EXPECT_EQ(portIn(ier), 0x0F);   // the top nibble does not exist
    portOut(mcr, 0xFF);
    EXPECT_EQ(portIn(mcr), 0x1F);
    for (unsigned v : {0x00u, 0x5Au, 0xFFu}) {
        portOut(scr, uint8_t(v));
        EXPECT_EQ(portIn(scr), v);
    }
}

TEST_F(SimUartTest, DivisorLatchSitsBehindDlab) {
    // IER starts at a known 0, so a divisor high byte of 0x12 that leaked into it would show.
    portOut(ier, 0x00);
    setDivisor(0x1234);
    EXPECT_EQ(uart.divisor(), 0x1234);
    EXPECT_EQ(portIn(ier), 0x00);   // IER again once DLAB is clear
    portOut(lcr, 0x83);
    EXPECT_EQ(portIn(rbr), 0x34);
    EXPECT_EQ(portIn(ier), 0x12);
    portOut(lcr, 0x03);
    EXPECT_EQ(uart.baud(), 115200u / 0x1234);
}

TEST_F(SimUartTest, FifoControlShowsInIir) {
    portOut(iir, 0x07);
    // The two top bits report the FIFOs as on, and bit 0 still says that no interrupt is pending:
    // 0xC0 + 0x01.
    EXPECT_EQ(portIn(iir), 0xC1);
    EXPECT_TRUE(uart.fifoEnabled());
    portOut(iir, 0x00);
    EXPECT_EQ(portIn(iir), 0x01);
}

TEST_F(SimUartTest, CharacterTimeFollowsDivisorAndFrame) {
    // Times are rounded to the nearest microsecond: 10 bits at 9600 are 1041.67, so 1042, and at
    // 115200 they are 86.8, so 87. Divisor 384 is 300 baud, where the 12-bit frame takes exactly
    // 40000.
    setDivisor(12);
    EXPECT_EQ(uart.characterMicros(), 1042u);   // 10 bits at 9600
    setDivisor(1);
    EXPECT_EQ(uart.characterMicros(), 87u);
    setDivisor(384);
    EXPECT_EQ(uart.characterMicros(), 33333u);
    portOut(lcr, 0x07 | 0x08);   // 8 data, parity, 2 stop: 12 bits
    EXPECT_EQ(uart.characterMicros(), 40000u);
}

TEST_F(SimUartTest, TransmitterTakesOneCharacterTimePerByte) {
    setDivisor(12);
    portOut(mcr, 0x0B);
    uint64_t start = vclockNow();
    // The first byte moves to the shifter at once and frees the holding register, so the second
    // can be written straight away and follows without a gap.
    portOut(rbr, 'A');
    EXPECT_EQ(portIn(lsr) & 0x60, 0x20);   // THR free again, shifter busy
    portOut(rbr, 'B');
    EXPECT_EQ(portIn(lsr) & 0x60, 0x00);   // both full
    while (!(portIn(lsr) & 0x40)) {
    }
    ASSERT_EQ(bytesOf(peer.received), "AB");
    EXPECT_EQ(peer.receivedBaud[0], 9600u);
    EXPECT_GE(peer.receivedAt[0] - start, 1042u);
    EXPECT_LE(peer.receivedAt[0] - start, 1043u);
    EXPECT_EQ(peer.receivedAt[1] - peer.receivedAt[0], 1042u);
}

TEST_F(SimUartTest, ReceivesThePeersBytesWhenPolled) {
    setDivisor(2);
    peer.baud = 57600;
    peerSends("hello, world");
    std::string got;
    // The bound ends the loop if bytes go missing, so the test fails instead of hanging.
    for (int i = 0; i < 100000 && got.size() < 12; ++i)
        if (portIn(lsr) & 0x01)
            got += char(portIn(rbr));
    EXPECT_EQ(got, "hello, world");
}

TEST_F(SimUartTest, UnreadByteIsOverrun) {
    setDivisor(12);
    peerSends("abc");
    // Three characters take about 3126 microseconds, so all have landed. Each of the last two
    // replaced an unread one, hence two overruns.
    idle(10000);
    EXPECT_EQ(uart.overruns(), 2u);
    EXPECT_EQ(portIn(lsr) & 0x03, 0x03);   // DR and OE
    EXPECT_EQ(portIn(lsr) & 0x02, 0x00);   // OE clears when read
    EXPECT_EQ(portIn(rbr), 'c');           // the 16450 keeps the newest
    EXPECT_EQ(portIn(lsr) & 0x01, 0x00);
}

TEST_F(SimUartTest, FullFifoKeepsWhatItHolds) {
    setDivisor(12);
    portOut(iir, 0x01);
    // 18 bytes meet a 16-byte FIFO. Unlike the single register, which keeps the newest byte, it
    // drops the late ones, here 'G' and 'H'.
    peerSends("0123456789ABCDEFGH");
    idle(30000);
    EXPECT_EQ(uart.overruns(), 2u);
    std::string got;
    while (portIn(lsr) & 0x01)
        got += char(portIn(rbr));
    EXPECT_EQ(got, "0123456789ABCDEF");
}

TEST_F(SimUartTest, WrongRateGivesFramingErrorAndGarbage) {
    setDivisor(12);   // 9600 here, the peer at 57600
    peer.baud = 57600;
    peerSends("A");
    idle(2000);
    // Read once and kept, because reading LSR clears its error bits. 0x09 is data ready with a
    // framing error.
    uint8_t status = portIn(lsr);
    EXPECT_EQ(status & 0x09, 0x09);
    EXPECT_NE(portIn(rbr), 'A');
}

TEST_F(SimUartTest, LoopbackCutsTheLineAndMirrorsTheOutputs) {
    setDivisor(1);
    portOut(mcr, 0x0B);
    EXPECT_TRUE(peer.dtr && peer.rts);
    portOut(mcr, 0x1B);   // loopback with DTR, RTS, OUT2
    EXPECT_FALSE(peer.dtr || peer.rts);
    EXPECT_EQ(portIn(msr) & 0xF0, 0xB0);   // CTS=RTS, DSR=DTR, DCD=OUT2
    portOut(mcr, 0x14);                    // OUT1 only
    EXPECT_EQ(portIn(msr) & 0xF0, 0x40);   // RI=OUT1

    // Both sides send during loopback: the UART must receive its own 'L' and not the 'x', and
    // nothing may reach the peer.
    peerSends("x");
    portOut(rbr, 'L');
    idle(500);
    EXPECT_EQ(portIn(lsr) & 0x01, 0x01);
    EXPECT_EQ(portIn(rbr), 'L');
    EXPECT_EQ(portIn(lsr) & 0x01, 0x00);   // the peer's byte never got in
    EXPECT_TRUE(peer.received.empty());

    portOut(mcr, 0x03);
    EXPECT_TRUE(peer.dtr && peer.rts);
}

TEST_F(SimUartTest, ModemStatusDeltasClearOnRead) {
    (void)portIn(msr);
    // The arguments are CTS, DSR and DCD. The read just before cleared older deltas, so only this
    // change is reported.
    peer.setStatus(false, true, true);
    EXPECT_EQ(portIn(msr), 0xA1);   // DSR, DCD, delta CTS
    EXPECT_EQ(portIn(msr), 0xA0);
    peer.setStatus(true, true, false);
    EXPECT_EQ(portIn(msr), 0x39);   // CTS, DSR, delta CTS, delta DCD
}

TEST_F(SimUartTest, PeerWithoutWorkIsNotRun) {
    setDivisor(12);
    portOut(mcr, 0x0B);
    idle(1000);
    // The idle time before lets start-up work finish. After it, neither 200000 accesses nor a
    // minute of idle time may run the peer more than twice, which keeps long polling loops cheap.
    uint64_t runs = peer.runs;
    for (int i = 0; i < 200000; ++i)
        (void)portIn(lsr);
    idle(60000000);
    EXPECT_LE(peer.runs - runs, 2u);
}

TEST(VirtualClock, PauseRunsTheLineAndClockTimeCountsFromTheEpoch) {
    vclockReset();
    SimUart uart;
    ScriptedPeer peer;
    portDetachAll();
    portAttach(0x2F8, &uart);
    uart.connect(&peer);
    setClockSource(vclockSource());
    vclockSetEpoch(1000000000);
    EXPECT_EQ(clockTime(), 1000000000);
    // The bytes are queued on the peer directly, so the UART has to be told with wakePeer() that
    // there is work.
    peer.queue("zz");
    uart.wakePeer();
    clockPause(3);
    EXPECT_EQ(clockTime(), 1000000003);
    EXPECT_GE(vclockNow(), 3000000u);
    EXPECT_EQ(portIn(0x2F8 + 5) & 0x03, 0x03);   // both came; one overran
    setClockSource(nullptr);
    portDetachAll();
    uart.connect(nullptr);
}

// What comes during a pause on the virtual clock (a resize, a signal, here
// from a client due one second in) is served then, as on the wall clock,
// and not after the whole pause.
struct AtOneSecond : SimClient {
    void (*act)();
    explicit AtOneSecond(void (*a)()) : act(a) {}
    // Returns the time at which it wants to run next: one second first, and after acting the
    // largest value, which asks for no further run.
    uint64_t runUntil(uint64_t micros) override {
        if (micros < 1000000)
            return 1000000;
        act();
        return UINT64_MAX;
    }
};

bool resized = false;
uint64_t servedAt = 0;
void resize() { resized = true; }
void serviceScreen() {
    // Keeps the time of the first service after the resize; later calls do not overwrite it.
    if (resized && servedAt == 0)
        servedAt = vclockNow();
}
void sayWhen() { std::fprintf(stderr, "ended at %s", vclockNow() < 1100000 ? "once" : "the end of the pause"); }
// Only sets the flag, as a signal handler would. The pause has to look at it to end early.
void terminate() { pendingSignal = SIGTERM; }

TEST(VirtualClock, PauseServesTheScreenAndSignalsAsTheyCome) {
    vclockReset();
    setClockSource(vclockSource());
    clockSetScreenHooks(nullptr, serviceScreen);
    AtOneSecond resizer(resize);
    vclockAddClient(&resizer);
    clockPause(3);
    EXPECT_GE(servedAt, 1000000u);
    EXPECT_LT(servedAt, 1100000u) << "the resize waited for the end of the pause";
    // Serving the resize must not shorten the pause or lengthen it.
    EXPECT_EQ(vclockNow(), 3000000u);
    // The client is a local object, so it leaves the clock before its scope ends.
    vclockRemoveClient(&resizer);

    EXPECT_EXIT(
        {
            AtOneSecond terminator(terminate);
            vclockReset();
            vclockAddClient(&terminator);
            addExitHook(sayWhen);
            clockPause(3);
            std::fputs("pause not cut short", stderr);
            std::exit(0);
        },
        testing::ExitedWithCode(128 + SIGTERM), "ended at once$");
    clockSetScreenHooks(nullptr, nullptr);
    setClockSource(nullptr);
}

TEST(VirtualClock, UartsShareOneClock) {
    vclockReset();
    SimUart one, two;
    ScriptedPeer p1, p2;
    portDetachAll();
    portAttach(0x3F8, &one);
    portAttach(0x2F8, &two);
    one.connect(&p1);
    two.connect(&p2);
    // Every access to either UART moves the same clock.
    uint64_t t0 = vclockNow();
    (void)portIn(0x3F8 + 5);
    (void)portIn(0x2F8 + 5);
    // Each access costs one microsecond, whichever UART it goes to.
    EXPECT_EQ(vclockNow() - t0, 2u);
    // Each one's transmitter runs while only the other is touched.
    portOut(0x3F8 + 3, 0x03);
    portOut(0x2F8 + 3, 0x03);
    portOut(0x3F8, 'a');
    portOut(0x2F8, 'b');
    // With no time passing, neither byte can have left its transmitter, however many reads are
    // made. The 2000 reads of the second UART below then move the clock far enough for both.
    for (int i = 0; i < 2000; ++i)
        (void)portIn(0x2E8);   // empty address: costs no virtual time
    EXPECT_TRUE(p1.received.empty());
    for (int i = 0; i < 2000; ++i)
        (void)portIn(0x2F8 + 7);
    EXPECT_EQ(bytesOf(p1.received), "a");
    EXPECT_EQ(bytesOf(p2.received), "b");
    portDetachAll();
    // The peers were declared after the UARTs and so are destroyed before them; disconnecting
    // first leaves no UART with a pointer to a dead peer.
    one.connect(nullptr);
    two.connect(nullptr);
}

}   // namespace

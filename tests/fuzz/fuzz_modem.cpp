// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// Arbitrary bytes as everything the modem says, through the simulated 16550
// on the virtual clock, into the identification, the challenge and the
// download's answer reading.
//
// Input: an operation mask, a line-flags byte, a CTS trigger number, then
// the modem's answers separated by "~|~". The peer sends the next answer
// whenever the program sends an LF (the end of a command or of a hex
// record) or a question mark. Operations, in this order, by mask bit:
//   0 identifyModem          1 readModelAndFeatures   2 checkVfcReport
//   3 readCountryCode        4 identifyFlashMode      5 queryChallenge
//   6 downloadFirmware (bit 7: with the modem in flash mode)
// Line flags: bit 0 CTS never raised; bit 1 CTS dropped at the trigger
// numbered by the third byte and never raised again; bit 2 XON/XOFF
// handling off (as after a download).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "platform/debuglog.h"
#include "platform/options.h"
#include "download/download.h"
#include "modem/modem.h"
#include "platform/clock.h"
#include "console/console.h"
#include "port/portio.h"
#include "screen/menu.h"
#include "screen/window.h"
#include "serial/serial.h"
#include "sim/firmware.h"
#include "sim/uart16550.h"
#include "sim/vclock.h"
#include "store/blocks.h"
#include "scratch_file.h"

namespace {

constexpr std::string_view separator = "~|~";

// The transmit's bounded wait for CTS or XON: rounds of a receive poll and
// an MSR read (serial/transfer.cpp).
constexpr uint64_t holdRounds = 5000000;

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "check failed: %s\n", what);
        abort();
    }
}

struct FuzzPeer : LinePeer {
    LineEnd* end = nullptr;
    std::vector<std::string_view> answers;
    size_t next = 0;
    bool cts = true;
    unsigned ctsDropAt = 0;   // 0: never
    unsigned triggers = 0;
    uint64_t bytesSent = 0;
    unsigned ctsDrops = 0;

    void attach(LineEnd* e) override {
        end = e;
        end->lineStatus(cts, true, true);
    }
    void lineByte(uint8_t value, uint32_t baud) override {
        if (value != '\n' && value != '?')
            return;
        if (++triggers == ctsDropAt && cts) {
            cts = false;
            ++ctsDrops;
            end->lineStatus(false, true, true);
        }
        if (next < answers.size()) {
            std::string_view a = answers[next++];
            for (char c : a)
                end->lineByte(static_cast<uint8_t>(c), baud);
            bytesSent += a.size();
        }
    }
    void lineControl(bool, bool) override {}
    uint64_t runUntil(uint64_t) override { return UINT64_MAX; }
};

// Counts the bytes the program hands to the transmitter.
struct CountingUart : UartDevice {
    SimUart& uart;
    uint64_t sent = 0;
    explicit CountingUart(SimUart& u) : uart(u) {}
    uint8_t readRegister(unsigned offset) override { return uart.readRegister(offset); }
    uint32_t idle(uint32_t polls) override { return uart.idle(polls); }
    void writeRegister(unsigned offset, uint8_t value) override {
        if (offset == regRbrThr && !(uart.lcr() & lcrDlab))
            ++sent;
        uart.writeRegister(offset, value);
    }
};

// A program file with one small block, written once per process.
void makeProgramFile() {
    const std::string& programPath = scratchProgramFile("modem");

    std::string file(512, '\0');
    file[0] = 'M';
    file[1] = 'Z';
    file[4] = 1;   // one full page
    file += encodeBlock(0x0301, "V9.99", makeFirmwarePayload("V9.99", firmwareHeaderSize + 64, 0x0301));
    FILE* f = fopen(programPath.c_str(), "wb");
    if (!f || fwrite(file.data(), 1, file.size(), f) != file.size() || fclose(f) != 0)
        abort();
}

void checkState() {
    check(strnlen(modemInfo.modelName, sizeof modemInfo.modelName) < sizeof modemInfo.modelName,
          "modelName not terminated within its 80 bytes");
    check(strnlen(modemInfo.currentVersion, sizeof modemInfo.currentVersion) < sizeof modemInfo.currentVersion,
          "currentVersion not terminated within its 80 bytes");
    const ReceiveRing& r = serialPort.ring;
    check(r.count <= sizeof r.buffer, "ring holds more than it can");
    check(r.readIndex < sizeof r.buffer && r.writeIndex < sizeof r.buffer, "ring index out of range");
    check(((r.writeIndex - r.readIndex) & r.mask) == (r.count & r.mask), "ring count and indexes disagree");
}

bool sameWindows(const TextWindow (&a)[windowSlots]) {
    for (int i = 0; i < windowSlots; ++i)
        if (a[i].width != windowTable[i].width || a[i].savedCells != windowTable[i].savedCells)
            return false;
    return true;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    static const bool made = (makeProgramFile(), true);
    (void)made;
    const uint8_t ops = data[0];
    const uint8_t flags = data[1];

    FuzzPeer peer;
    peer.cts = !(flags & 1);
    if (flags & 2)
        peer.ctsDropAt = data[2] ? data[2] : 1;
    std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
    for (;;) {
        size_t at = rest.find(separator);
        peer.answers.push_back(rest.substr(0, at));
        if (at == std::string_view::npos)
            break;
        rest.remove_prefix(at + separator.size());
    }

    options = ProgramOptions{};
    options.programPath = scratchProgramFile("modem");
    options.debug = true;
    if (!debugLogIsOpen())
        debugLogOpen("/dev/null");
    consoleUseHeadless();
    consoleSetMode(modeColour);
    clearWindows();
    std::memset(&modemInfo, 0, sizeof modemInfo);

    vclockReset();
    setClockSource(vclockSource());
    {
        SimUart uart;
        // Quiet waits run their full counts in virtual time without a
        // register access per poll.
        uart.skipIdlePolls(true);
        CountingUart counting(uart);
        portDetachAll();
        portAttach(0x3F8, &counting);
        uart.connect(&peer);
        openPort(1);
        setBaudRate(9600);
        setXonXoff(flags & 4 ? 0 : 1);

        // Each call ends within its poll counts: every wait restarts only
        // for a byte that arrived, and each byte sent waits at most for
        // THRE and once per stop of the line for CTS or XON. A poll is at
        // most two register reads, a hold round three; each costs 1 us.
        // Bytes may arrive in a later call than the one they answered, so
        // the bound counts every byte the modem has sent so far.
        auto run = [&](auto call, uint64_t pauseSeconds) {
            const uint64_t t0 = vclockNow(), s0 = counting.sent;
            call();
            const uint64_t sent = counting.sent - s0, heard = peer.bytesSent;
            const uint64_t holds = 2 + heard + peer.ctsDrops;
            const uint64_t bound = sent * (2 * pollCount + 16) + holds * holdRounds * 3 +
                                   (3 * heard + 64) * (pollCount + 1) * 2 + pauseSeconds * 1000000 + 10000;
            check(vclockNow() - t0 <= bound, "a call outran its poll counts");
            checkState();
        };

        if (ops & 0x01)
            run([] { check(identifyModem() <= 1, "identifyModem result"); }, 0);
        if (ops & 0x02)
            run([] { readModelAndFeatures(); }, 0);
        if (ops & 0x04)
            run([] { checkVfcReport(); }, 0);
        if (ops & 0x08)
            run([] { readCountryCode(); }, 0);
        if (ops & 0x10)
            run(
                [] {
                    int found = identifyFlashMode();
                    check(found == 0 || (modemInfo.modelCode != 0 && modemInfo.modelCode != 0xFFFF),
                          "flash mode found without a model");
                },
                0);
        if (ops & 0x20)
            run([] { queryChallenge(); }, 0);
        if (ops & 0x40) {
            FILE* file = findBlock(options.programPath, 0x0301, 0);
            check(file != nullptr, "the block is missing");
            TextWindow windowsBefore[windowSlots];
            std::memcpy(windowsBefore, windowTable, sizeof windowsBefore);
            for (int i = 0; i < 4; ++i)
                consolePushKey(keyEnter);   // the notice at the end
            run([&] { downloadFirmware(file, ops & 0x80 ? 1 : 0); }, 7);
            fclose(file);
            check(sameWindows(windowsBefore), "download left a window open");
            check(consoleKeyUnderruns() == 0, "download read past the keys");
        }

        closePort();
        check(uart.mcr() == 0, "port not closed");
        portDetachAll();
        uart.connect(nullptr);
    }
    setClockSource(nullptr);
    return 0;
}

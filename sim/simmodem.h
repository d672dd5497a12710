// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/firmware.h"
#include "sim/line.h"
#include "sim/modemprofile.h"

// A simulated HalvoFax modem at the far end of a line (the peer of a
// simulated 16550, of a pty or of a socket). It keeps a real modem's state
// and answers by it, and refuses what a real one would:
//
// Line: it hears nothing while DTR is off (RTS means nothing to it). Its
// receiver is 8N1: a character sent in another frame reaches it as its
// sampling makes it (7 data bits bring the stop or parity bit in as bit 7)
// or, when the stop bit is missing, not at all.
//
// Command mode: it finds the line's rate from the "A" of each command (any
// standard rate) and hears the rest of the line only at that rate; other
// bytes reach it garbled. A line runs from "AT" to CR; LF and anything
// before "AT" are passed over; blanks inside are ignored. Answers are
// verbose: information lines each as CR LF text, then CR LF "OK" CR LF or
// CR LF "ERROR" CR LF.
//   AT&F[n] AT&W[n] ATE0/1 ATIn (3, 6, 7, 10, 98) AT_Dhhhh AT*NCn ATZ
//   and what a fax getty sets up: ATQn ATVn ATHn ATLn ATMn ATSn=v ATSn?
//   AT&Cn AT&Dn AT&Kn AT+FCLASS=? (0,1,2) AT+FCLASS? AT+FCLASS=n
//   ATI98          the challenge of the current seed; until AT_D has set
//                  one since the firmware started, of the power-on seed 0.
//   AT*F:QQQQRRRR  the flash command, taken only as the whole line, so
//                  written (eight upper-case hex digits), after an AT_D
//                  since the firmware started, and with the quotient and
//                  remainder of modemHandshakeDividend by the challenge of
//                  that seed: then OK, and the boot loader runs at the rate
//                  of the command.
//   AT*F           bare: only on firmware without the handshake (AT_D and
//                  ATI98 unknown); ERROR on a modem that has it.
//   ATZ            restarts at once; silent for the profile's resetMicros,
//                  then OK. AT*NCnZ stores the country first and restarts
//                  with no final result.
// Anything else gives "ERROR".
//
// Flash mode (the boot loader): at 9600 when the modem powers up with
// broken firmware, else at the rate of the flash command. "?" answers the
// identification line and "Ready for Flash download". Intel HEX records
// (sim/firmware.h) are checked one by one and programmed; a bad one gets
// "Wrong Hex in record N", after which the loader drops everything until
// the line has been quiet for 50 ms and then waits for a new load, still in
// flash mode. An image built for another model is refused at its first
// record, before anything is erased, with "Ready for Flash download". While
// it programs, its small receive buffer fills; it sends XOFF at xoffAt
// waiting bytes and XON when they fall to xonAt (or, with ctsPacing, drops
// CTS and raises it again). A byte that arrives with the buffer full is
// lost. After the end record it restarts in command mode (restartMicros:
// within the program's 3-second pause, later than its ten tries without
// it) and reports the version that the image holds.
//
// Time comes from runUntil(); output is paced at one character per ten bit
// times of the modem's rate.

// The handshake as the modem's firmware holds it. The program has its own
// copy of the dividend and of the seed it sends first; a test holds the two
// together.
inline constexpr uint32_t modemHandshakeDividend = 0xC3A57;
// Challenges run from 16 to one below this, so that every quotient fits 16
// bits and is at least 16.
inline constexpr uint16_t modemChallengeLimit = modemHandshakeDividend / 16;
// The seed that the program sends first, as a profile fault needs to know it.
inline constexpr uint16_t modemProgramSeed = 0x5A3C;

class SimModem : public LinePeer {
public:
    explicit SimModem(ModemProfile profile);

    // LinePeer.
    void attach(LineEnd* end) override;
    void lineByte(uint8_t value, uint32_t baud) override;
    void lineControl(bool dtr, bool rts) override;
    void lineFrame(const LineFrame& frame) override;
    uint64_t runUntil(uint64_t micros) override;

    // The power switch. Power on starts the firmware, or the boot loader
    // at 9600 when the firmware is broken (a download broke off).
    void powerOff();
    void powerOn();
    void powerCycle() {
        powerOff();
        powerOn();
    }
    // A profile switch for CTS, as a test may flip it.
    void setNoCts(bool on);

    // Looking on.
    const ModemProfile& profile() const { return profile_; }
    ModemProfile& profile() { return profile_; }
    bool inFlashMode() const { return mode_ == Mode::loader; }
    bool powered() const { return powered_; }
    const std::string& firmwareVersion() const { return version_; }
    std::string ati3Line() const;
    int16_t countryCode() const { return country_; }
    uint16_t seed() const { return seed_; }
    uint16_t challenge() const;
    // The rate it sends at and expects now (0: command mode, no rate found yet).
    uint32_t rate() const;
    // Every command line that it heard whole, as it came ("AT" to before CR).
    const std::vector<std::string>& commandsHeard() const { return commands_; }
    unsigned questionMarks() const { return questionMarks_; }
    // The bytes of the current or last load, as the loader took them, from
    // its first ':' (lost bytes are missing).
    const std::vector<uint8_t>& receivedPayload() const { return received_; }
    unsigned loadsCompleted() const { return loadsCompleted_; }
    unsigned loadsFailed() const { return loadsFailed_; }
    unsigned bytesLost() const { return bytesLost_; }
    unsigned xoffsSent() const { return xoffs_; }
    // XOFF sent (or CTS dropped) and not yet taken back.
    bool flowHeld() const { return flowHeld_; }
    // Bytes the sender had sent before it could see this hold (a line's
    // far end that learns of them only as the hold goes out): the buffer
    // takes them beyond its size, until the hold ends.
    void allowInFlight(unsigned bytes) { inFlight_ = bytes; }
    // How long the byte about to come waited at the line's far end, where a
    // sender's emulated UART that sends faster than a line ran ahead: the
    // restart after a load counts from when its end left the sender, as
    // the sender's own pause does.
    void lineLag(uint64_t micros) { lineLag_ = micros; }
    bool profilesStored() const { return profilesStored_; }
    bool dtr() const { return dtr_; }
    bool rts() const { return rts_; }
    // Characters dropped because their frame was not 8N1 at its rate.
    unsigned framingErrors() const { return framingErrors_; }
    // Strict: in command mode every byte must belong to a command line
    // ("AT" to CR; CR and LF between lines); anything else is kept here, in
    // order, for the test to fail on. A real modem passes such bytes over,
    // so without this a sender's stray byte goes unseen.
    void setStrict(bool on) { strict_ = on; }
    const std::string& strayBytes() const { return stray_; }

    // Called when a load ends (completed or failed), e.g. to save what came.
    std::function<void(const SimModem&)> onLoadEnd;

private:
    enum class Mode : uint8_t { command, resetting, loader };
    enum class CmdState : uint8_t { idle, gotA, inLine };

    void schedule(uint64_t at, std::function<void()> action);
    void send(const std::string& bytes);
    void sendFlow(uint8_t byte);
    void holdFlowIfFull();
    void resumeFlowIfDrained();
    void releaseFlow();
    void setFlowHeld(bool held);
    void startTx();
    uint64_t talkDue() const;
    void reportStatus();
    void startFirmware();
    void enterLoader(uint32_t rate);

    void commandByte(uint8_t value, uint32_t baud);
    void echoByte(uint8_t value);
    // A command line as it runs: the text after "AT" without blanks, in
    // upper case, where the next command begins, and the information lines
    // of the answer so far.
    struct CommandRun {
        const std::string& line;   // as heard
        std::string body;
        size_t pos = 0;
        std::vector<std::string> lines;
    };
    enum class Step : uint8_t { next, error, restart, flash };
    void execute(const std::string& line);
    Step ampersandCommand(CommandRun& run);
    Step echoCommand(CommandRun& run);
    Step informationCommand(CommandRun& run);
    Step seedCommand(CommandRun& run);
    Step starCommand(CommandRun& run);
    Step hayesCommand(char letter, CommandRun& run);
    std::string info(const std::vector<std::string>& lines) const;
    bool flashCommandTaken(const std::string& line) const;
    void restartAfter(uint64_t micros, bool sayOk = false);

    void loaderByte(uint8_t value, uint32_t baud);
    void serveLoader();
    void loaderChar(uint8_t c);
    void recordEnded();
    bool imageFits(const std::vector<uint8_t>& data) const;
    void loadFailed();
    void loadFailed(const std::string& line);
    void resync();
    void loadEnded();

    ModemProfile profile_;
    LineEnd* end_ = nullptr;
    uint64_t now_ = 0;
    uint64_t epoch_ = 0;   // timers of an earlier power-on or restart are void
    std::multimap<uint64_t, std::pair<uint64_t, std::function<void()>>> timers_;

    bool powered_ = true;
    bool dtr_ = false, rts_ = false;
    LineFrame senderFrame_;
    unsigned framingErrors_ = 0;
    bool strict_ = false;
    std::string stray_;
    Mode mode_ = Mode::command;
    bool firmwareValid_ = true;
    std::string version_;
    int16_t country_ = 0;
    uint16_t seed_ = 0;
    bool seeded_ = false;   // AT_D taken since the firmware started: a flash command may follow
    bool echoOn_ = true;
    int faxClass_ = 0;
    uint8_t sRegisters_[256] = {};
    unsigned deafLeft_ = 0;
    bool profilesStored_ = false;

    // Output.
    std::deque<uint8_t> out_;
    uint8_t flow_ = 0;
    bool txBusy_ = false;
    uint8_t txByte_ = 0;
    uint32_t txRate_ = 0;
    uint64_t txDoneAt_ = 0;
    uint64_t nextTalk_ = 0;

    // Command line.
    CmdState cmdState_ = CmdState::idle;
    uint32_t rate_ = 0;
    std::string line_;
    unsigned lineIndex_ = 0;
    bool lineDeaf_ = false;
    std::vector<std::string> commands_;

    // Boot loader.
    uint32_t loaderRate_ = 9600;
    std::deque<uint8_t> rx_;
    uint64_t busyUntil_ = 0;
    bool wakePending_ = false;
    bool flowHeld_ = false;   // XOFF sent, or CTS dropped
    unsigned inFlight_ = 0;   // see allowInFlight()
    uint64_t lineLag_ = 0;    // see lineLag()
    bool inRecord_ = false;
    std::string record_;
    unsigned recordNumber_ = 0;
    // Where the boot loader stands with a load.
    enum class Load : uint8_t {
        waiting,    // for the first ':' of a load (and answers "?")
        loading,    // taking records
        dropping,   // a bad record: drops everything until the line is quiet
        ending,     // the end record was taken; restarts soon
    };
    Load load_ = Load::waiting;
    uint64_t quietUntil_ = 0;
    uint64_t loadBytes_ = 0;
    uint64_t arrivals_ = 0;
    bool firstErase_ = true;
    std::vector<bool> erased_;
    FirmwareLoader* loader_ = nullptr;
    std::vector<uint8_t> received_;
    unsigned questionMarks_ = 0;
    unsigned loadsCompleted_ = 0, loadsFailed_ = 0, bytesLost_ = 0, xoffs_ = 0;

public:
    ~SimModem() override;
    SimModem(const SimModem&) = delete;
    SimModem& operator=(const SimModem&) = delete;
};

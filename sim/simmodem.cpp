// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#include "sim/simmodem.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

constexpr uint8_t cr = 13, lf = 10, bs = 8;
constexpr uint8_t xon = 0x11, xoff = 0x13;
constexpr size_t commandLimit = 80;        // characters of one command line
constexpr uint64_t resyncMicros = 50000;   // quiet after a bad record
constexpr uint32_t sectorSize = 4096;
const char* const readyLine = "Ready for Flash download";

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads exactly `digits` hex digits at `pos` (upper case after folding).
bool readHex(const std::string& s, size_t& pos, int digits, uint32_t& value) {
    value = 0;
    for (int i = 0; i < digits; ++i) {
        if (pos >= s.size() || hexDigit(s[pos]) < 0)
            return false;
        value = value * 16 + uint32_t(hexDigit(s[pos++]));
    }
    return true;
}

uint32_t readDecimal(const std::string& s, size_t& pos, bool& any) {
    uint32_t value = 0;
    any = false;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        value = value * 10 + uint32_t(s[pos++] - '0');
        any = true;
    }
    return value;
}

}   // namespace

SimModem::SimModem(ModemProfile profile) : profile_(std::move(profile)) {
    firmwareValid_ = !profile_.startInFlashMode;
    version_ = profile_.version;
    country_ = profile_.countryCode;
    startFirmware();
}

SimModem::~SimModem() { delete loader_; }

void SimModem::attach(LineEnd* end) {
    end_ = end;
    reportStatus();
}

void SimModem::reportStatus() {
    if (end_)
        end_->lineStatus(powered_ && !profile_.noCts && !(profile_.ctsPacing && flowHeld_), powered_, false);
}

void SimModem::setNoCts(bool on) {
    profile_.noCts = on;
    reportStatus();
}

// RTS means nothing to it: the program never drops it while it talks,
// and the modem sends whenever it likes.
void SimModem::lineControl(bool dtr, bool rts) {
    dtr_ = dtr;
    rts_ = rts;
}

void SimModem::lineFrame(const LineFrame& frame) { senderFrame_ = frame; }

void SimModem::powerOff() {
    powered_ = false;
    ++epoch_;
    timers_.clear();
    out_.clear();
    flow_ = 0;
    txBusy_ = false;
    reportStatus();
}

void SimModem::powerOn() {
    if (powered_)
        return;
    powered_ = true;
    startFirmware();
    reportStatus();
}

void SimModem::startFirmware() {
    ++epoch_;
    timers_.clear();
    cmdState_ = CmdState::idle;
    rate_ = 0;
    seed_ = 0;
    seeded_ = false;
    faxClass_ = 0;
    echoOn_ = profile_.echo != EchoMode::off;
    deafLeft_ = profile_.deafCommands;
    if (firmwareValid_) {
        mode_ = Mode::command;
    } else {
        enterLoader(9600);
    }
}

uint32_t SimModem::rate() const {
    if (mode_ == Mode::loader)
        return loaderRate_;
    return rate_;
}

std::string SimModem::ati3Line() const {
    if (profile_.ati3Tokens.empty())
        return version_;
    return version_ + " " + profile_.ati3Tokens;
}

uint16_t SimModem::challenge() const {
    switch (profile_.challengeFault) {
    case ChallengeFault::fixedSeedOutOfRange:
        if (seed_ == modemProgramSeed)
            return modemChallengeLimit;
        break;
    case ChallengeFault::alwaysOutOfRange: return 0x000F;
    default: break;
    }
    // Any seed gives a challenge from 16 to the bound minus 1.
    uint32_t x = uint32_t(seed_) * 40503u + 0x2D1Bu;
    return uint16_t(16 + x % (modemChallengeLimit - 16u));
}

// Timers and output.

void SimModem::schedule(uint64_t at, std::function<void()> action) {
    timers_.emplace(at, std::make_pair(epoch_, std::move(action)));
}

void SimModem::send(const std::string& bytes) {
    if (!powered_ || profile_.silent)
        return;
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    startTx();
}

void SimModem::sendFlow(uint8_t byte) {
    if (!powered_ || profile_.silent)
        return;
    if (byte == xoff)
        ++xoffs_;
    flow_ = byte;
    startTx();
}

void SimModem::startTx() {
    if (txBusy_ || (!flow_ && out_.empty()))
        return;
    if (flow_) {
        txByte_ = flow_;
        flow_ = 0;
    } else {
        txByte_ = out_.front();
        out_.pop_front();
    }
    txRate_ = rate() ? rate() : 9600;
    txBusy_ = true;
    txDoneAt_ = now_ + characterMicros(txRate_);
}

uint64_t SimModem::runUntil(uint64_t micros) {
    for (;;) {
        uint64_t timerAt = timers_.empty() ? UINT64_MAX : timers_.begin()->first;
        uint64_t txAt = txBusy_ ? txDoneAt_ : UINT64_MAX;
        uint64_t talkAt = talkDue();
        uint64_t next = std::min({timerAt, txAt, talkAt});
        if (next > micros)
            break;
        if (next > now_)
            now_ = next;
        if (talkAt == next && talkAt < txAt && talkAt < timerAt) {
            // Queued only when nothing else waits, so that the talk never
            // piles up and its own answers still come whole.
            if (out_.empty() && !txBusy_)
                send("RING\r\n");
            nextTalk_ = now_ + profile_.talkMicros;
        } else if (txAt <= timerAt) {
            txBusy_ = false;
            if (end_)
                end_->lineByte(txByte_, txRate_);
            startTx();
        } else {
            auto it = timers_.begin();
            uint64_t epoch = it->second.first;
            std::function<void()> action = std::move(it->second.second);
            timers_.erase(it);
            if (epoch == epoch_)
                action();
        }
    }
    if (micros > now_)
        now_ = micros;
    uint64_t timerAt = timers_.empty() ? UINT64_MAX : timers_.begin()->first;
    uint64_t txAt = txBusy_ ? txDoneAt_ : UINT64_MAX;
    return std::min({timerAt, txAt, talkDue()});
}

uint64_t SimModem::talkDue() const { return powered_ && profile_.talkMicros ? std::max(nextTalk_, now_) : UINT64_MAX; }

// With DTR off the modem hears nothing. Its receiver runs 8N1 at the rate
// it found (the boot loader at its own), and drops a character whose stop
// bit is missing: what a sender in another frame loses.
void SimModem::lineByte(uint8_t value, uint32_t baud) {
    if (!powered_ || !dtr_)
        return;
    uint32_t heard = mode_ == Mode::loader ? loaderRate_ : cmdState_ == CmdState::idle ? baud : rate_;
    LineSample s = lineSample(value, baud, senderFrame_, heard, line8N1);
    if (s.framingError) {
        ++framingErrors_;
        return;
    }
    switch (mode_) {
    case Mode::command: commandByte(s.value, baud); break;
    case Mode::loader: loaderByte(s.value, baud); break;
    case Mode::resetting: break;
    }
}

// Command mode.

void SimModem::echoByte(uint8_t value) {
    unsigned skip = profile_.echo == EchoMode::dropFirst ? 1 : profile_.echo == EchoMode::dropTwo ? 2 : 0;
    unsigned index = lineIndex_++;
    if (echoOn_ && !lineDeaf_ && index >= skip)
        send(std::string(1, char(value)));
}

void SimModem::commandByte(uint8_t value, uint32_t baud) {
    if (cmdState_ == CmdState::idle) {
        // The rate comes from the "A": at any standard rate.
        if ((value == 'A' || value == 'a') && isStandardRate(baud)) {
            rate_ = baud;
            cmdState_ = CmdState::gotA;
            line_ = char(value);
            lineIndex_ = 0;
            lineDeaf_ = deafLeft_ > 0;
            echoByte(value);
        } else if (strict_ && value != lf && value != cr) {
            // (A CR alone is an empty command line: the program's seed
            // command ends in CR LF, and the exchange adds its own CR.)
            stray_ += char(value);
        }
        return;
    }
    uint8_t c = value;
    if (cmdState_ == CmdState::gotA) {
        if (c == 'T' || c == 't') {
            cmdState_ = CmdState::inLine;
            line_ += char(c);
            echoByte(c);
        } else if (c == 'A' || c == 'a') {
            line_ = char(c);
            lineIndex_ = 0;
            echoByte(c);
        } else {
            if (strict_)
                stray_ += line_ + char(c);
            cmdState_ = CmdState::idle;
        }
        return;
    }
    // In a command line.
    if (c == lf)
        return;
    if (c == cr) {
        echoByte(c);
        cmdState_ = CmdState::idle;
        commands_.push_back(line_);
        if (lineDeaf_) {
            --deafLeft_;
            return;
        }
        if (!profile_.silent)
            execute(line_);
        return;
    }
    if (c == bs) {
        if (line_.size() > 2)
            line_.pop_back();
        echoByte(c);
        return;
    }
    if (line_.size() < commandLimit)
        line_ += char(c);
    else
        line_ = "AT\x01";   // too long: the command is refused at CR
    echoByte(c);
}

std::string SimModem::info(const std::vector<std::string>& lines) const {
    if (lines.empty())
        return "";
    std::string text = "\r\n";
    for (const std::string& l : lines)
        text += l + profile_.lineNoise + "\r\n";
    return text;
}

// Only as the program writes it: "AT*F:" and eight upper-case hex digits,
// the quotient and remainder of the dividend by the challenge of the seed
// that AT_D set since the firmware started; the bare "AT*F" only on
// firmware without the handshake.
bool SimModem::flashCommandTaken(const std::string& line) const {
    if (!profile_.flashSupport || profile_.flashCommandError)
        return false;
    if (!profile_.handshake)
        return line == "AT*F";
    size_t pos = 5;
    uint32_t q, r;
    if (!seeded_ || line.compare(0, pos, "AT*F:") != 0 || !readHex(line, pos, 4, q) || !readHex(line, pos, 4, r) ||
        pos != line.size())
        return false;
    uint16_t c = challenge();
    if (c == 0)
        return false;
    return q == ((modemHandshakeDividend / c) & 0xFFFF) && r == ((modemHandshakeDividend % c) & 0xFFFF);
}

// One command line: the commands after "AT" run in turn until one fails,
// restarts the modem or enters flash mode.
void SimModem::execute(const std::string& line) {
    if (std::find(profile_.ringBefore.begin(), profile_.ringBefore.end(), line) != profile_.ringBefore.end())
        send("\r\nRING\r\n");
    if (auto it = profile_.answers.find(line); it != profile_.answers.end()) {
        std::string answer = it->second;
        schedule(now_ + profile_.answerMicros, [this, answer] { send(answer); });
        return;
    }
    CommandRun run{line, {}, 0, {}};
    for (size_t i = 2; i < line.size(); ++i)
        if (line[i] != ' ')
            run.body += char(std::toupper(uint8_t(line[i])));
    Step step = Step::next;
    while (step == Step::next && run.pos < run.body.size()) {
        switch (run.body[run.pos++]) {
        case '&': step = ampersandCommand(run); break;
        case 'E': step = echoCommand(run); break;
        case 'I': step = informationCommand(run); break;
        case '_': step = seedCommand(run); break;
        case '*': step = starCommand(run); break;
        case 'Z': step = Step::restart; break;
        default: step = hayesCommand(run.body[run.pos - 1], run); break;
        }
    }
    switch (step) {
    case Step::error: schedule(now_ + profile_.answerMicros, [this] { send("\r\nERROR\r\n"); }); break;
    case Step::restart:
        // A reset on its own (a getty's ATZ) says OK once it is done; after
        // AT*NCnZ the modem stays silent.
        restartAfter(profile_.resetMicros, run.body == "Z" || run.body == "Z0");
        break;
    case Step::flash:
        send("\r\nOK\r\n");
        enterLoader(rate_);
        break;
    case Step::next: {
        std::string answer = info(run.lines) + "\r\nOK\r\n";
        schedule(now_ + profile_.answerMicros, [this, answer] { send(answer); });
        break;
    }
    }
}

// &Fn (factory settings) and &Wn (store the profile); &Cn, &Dn and &Kn
// (carrier, DTR and flow control, as a getty sets them up) are taken.
SimModem::Step SimModem::ampersandCommand(CommandRun& run) {
    char what = run.pos < run.body.size() ? run.body[run.pos++] : 0;
    bool any;
    uint32_t n = readDecimal(run.body, run.pos, any);
    if (what == 'W')
        profilesStored_ = true;
    else if ((what == 'C' && n > 1) || (what == 'D' && n > 3) || (what == 'K' && n != 0 && n != 3 && n != 4))
        return Step::error;
    else if (what != 'F' && what != 'C' && what != 'D' && what != 'K')
        return Step::error;
    return Step::next;
}

// The common Hayes commands a fax getty starts with, taken as a fax-modem
// takes them: Qn, Vn (results stay verbose), Hn, Ln, Mn, Sn=v and Sn?,
// the fax classes (+FCLASS=?, +FCLASS?, +FCLASS=n) and the class 2
// settings (+Fxxx=value).
SimModem::Step SimModem::hayesCommand(char letter, CommandRun& run) {
    bool any;
    if (letter == 'S') {
        uint32_t reg = readDecimal(run.body, run.pos, any);
        if (!any || reg > 255 || run.pos >= run.body.size())
            return Step::error;
        char op = run.body[run.pos++];
        if (op == '?') {
            char text[8];
            std::snprintf(text, sizeof text, "%03u", unsigned(sRegisters_[reg]));
            run.lines.push_back(text);
            return Step::next;
        }
        uint32_t value = readDecimal(run.body, run.pos, any);
        if (op != '=' || value > 255)
            return Step::error;
        sRegisters_[reg] = uint8_t(value);
        return Step::next;
    }
    if (letter == '+') {
        // An extended command runs to the next ';'.
        std::string command = run.body.substr(run.pos, run.body.find(';', run.pos) - run.pos);
        run.pos += command.size() + (run.pos + command.size() < run.body.size() ? 1 : 0);
        static const std::string fclass = "FCLASS";
        if (command.compare(0, fclass.size(), fclass) != 0) {
            // The class 2 settings (+FAA=1, +FLID="...", +FDCC=...).
            size_t equals = command.find('=');
            bool setting = command[0] == 'F' && equals != std::string::npos && equals > 1 &&
                           equals + 1 < command.size() && command[equals + 1] != '?';
            return setting ? Step::next : Step::error;
        }
        std::string rest = command.substr(fclass.size());
        if (rest == "=?")
            run.lines.push_back("0,1,2");
        else if (rest == "?")
            run.lines.push_back(std::to_string(faxClass_));
        else if (rest == "=0" || rest == "=1" || rest == "=2")
            faxClass_ = rest[1] - '0';
        else
            return Step::error;
        return Step::next;
    }
    uint32_t n = readDecimal(run.body, run.pos, any);
    switch (letter) {
    case 'Q':
    case 'V':
    case 'H': return n <= 1 ? Step::next : Step::error;
    case 'L':
    case 'M': return n <= 3 ? Step::next : Step::error;
    default: return Step::error;
    }
}

// E0 off, E1 on (a modem whose profile has no echo stays without).
SimModem::Step SimModem::echoCommand(CommandRun& run) {
    bool any;
    uint32_t n = readDecimal(run.body, run.pos, any);
    echoOn_ = n == 1 && profile_.echo != EchoMode::off;
    return Step::next;
}

// In: 3 the version line, 10 features and name, 7 modulations, 6 the
// country, 98 the challenge (with the handshake).
SimModem::Step SimModem::informationCommand(CommandRun& run) {
    bool any;
    uint32_t n = readDecimal(run.body, run.pos, any);
    if (n == 3) {
        run.lines.push_back(ati3Line());
    } else if (n == 10) {
        run.lines.push_back(profile_.featureList);
        run.lines.push_back(profile_.modelName);
    } else if (n == 7) {
        run.lines.push_back(profile_.ati7Line);
    } else if (n == 6) {
        run.lines.push_back(std::to_string(country_));
    } else if (n == 98 && profile_.handshake) {
        if (profile_.challengeFault == ChallengeFault::notANumber) {
            run.lines.push_back("NONE");
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "%04X", unsigned(challenge()));
            run.lines.push_back(buf);
        }
    } else {
        return Step::error;
    }
    return Step::next;
}

// _Dhhhh: the seed of the challenge.
SimModem::Step SimModem::seedCommand(CommandRun& run) {
    uint32_t v;
    if (!profile_.handshake || run.pos >= run.body.size() || run.body[run.pos] != 'D')
        return Step::error;
    ++run.pos;
    if (!readHex(run.body, run.pos, 4, v))
        return Step::error;
    seed_ = uint16_t(v);
    seeded_ = true;
    return Step::next;
}

// *NCn stores the country code; *F (the rest of the line) is the flash
// command.
SimModem::Step SimModem::starCommand(CommandRun& run) {
    if (run.body.compare(run.pos, 2, "NC") == 0) {
        run.pos += 2;
        bool any;
        uint32_t n = readDecimal(run.body, run.pos, any);
        if (!any)
            return Step::error;
        country_ = int16_t(n);
        return Step::next;
    }
    if (run.body.compare(run.pos, 1, "F") != 0)
        return Step::error;
    run.pos = run.body.size();
    return flashCommandTaken(run.line) ? Step::flash : Step::error;
}

// Deaf until the firmware has started again.
void SimModem::restartAfter(uint64_t micros, bool sayOk) {
    ++epoch_;
    timers_.clear();
    mode_ = Mode::resetting;
    schedule(now_ + micros, [this, sayOk] {
        out_.clear();
        startFirmware();
        if (sayOk && mode_ == Mode::command)
            send("\r\nOK\r\n");
    });
}

// The boot loader.

void SimModem::enterLoader(uint32_t rate) {
    mode_ = Mode::loader;
    loaderRate_ = rate ? rate : 9600;
    rx_.clear();
    busyUntil_ = 0;
    wakePending_ = false;
    flowHeld_ = false;
    inFlight_ = 0;
    inRecord_ = false;
    record_.clear();
    load_ = Load::waiting;
}

void SimModem::loaderByte(uint8_t c, uint32_t baud) {
    if (load_ == Load::loading && profile_.dropEveryNth && ++arrivals_ % profile_.dropEveryNth == 0) {
        ++bytesLost_;
        return;
    }
    if (rx_.size() >= profile_.rxBufferSize + inFlight_) {
        ++bytesLost_;
        return;
    }
    if (load_ == Load::waiting && c == ':') {
        load_ = Load::loading;
        received_.clear();
        loadBytes_ = 0;
        arrivals_ = 0;
        recordNumber_ = 0;
        firstErase_ = true;
        erased_.assign(firmwareFlashSize / sectorSize, false);
        delete loader_;
        loader_ = new FirmwareLoader;
    }
    // Once the load has ended, only what is still heard at the loader's rate
    // belongs to it (the end record's line end, or a sender that runs on);
    // the program's next command at the command rate is not payload.
    if (load_ == Load::loading || load_ == Load::dropping ||
        (load_ == Load::ending && (baud == 0 || lineRatesMatch(baud, loaderRate_))))
        received_.push_back(c);
    if (load_ == Load::dropping) {
        // Dropping a broken load until the sender has stopped.
        quietUntil_ = now_ + resyncMicros;
        return;
    }
    rx_.push_back(c);
    holdFlowIfFull();
    serveLoader();
}

void SimModem::holdFlowIfFull() {
    if (!flowHeld_ && rx_.size() >= profile_.xoffAt)
        setFlowHeld(true);
}

void SimModem::resumeFlowIfDrained() {
    if (flowHeld_ && rx_.size() <= profile_.xonAt)
        setFlowHeld(false);
}

// A load that ends, either way, must not leave the sender held.
void SimModem::releaseFlow() {
    if (flowHeld_)
        setFlowHeld(false);
}

void SimModem::setFlowHeld(bool held) {
    flowHeld_ = held;
    if (!held)
        inFlight_ = 0;
    if (profile_.ctsPacing)
        reportStatus();
    else
        sendFlow(held ? xoff : xon);
}

void SimModem::serveLoader() {
    while (!rx_.empty() && now_ >= busyUntil_ && mode_ == Mode::loader) {
        uint8_t c = rx_.front();
        rx_.pop_front();
        resumeFlowIfDrained();
        loaderChar(c);
    }
    if (!rx_.empty() && busyUntil_ > now_ && !wakePending_ && mode_ == Mode::loader) {
        wakePending_ = true;
        schedule(busyUntil_, [this] {
            wakePending_ = false;
            serveLoader();
        });
    }
}

void SimModem::loaderChar(uint8_t c) {
    if (load_ == Load::ending || load_ == Load::dropping)
        return;
    if (load_ == Load::loading) {
        ++loadBytes_;
        if (profile_.wrongHexAtByte && loadBytes_ == profile_.wrongHexAtByte) {
            loadFailed();
            return;
        }
        if (profile_.readyAtByte && loadBytes_ == profile_.readyAtByte) {
            loadFailed(std::string(readyLine) + "\r\n");
            return;
        }
    }
    if (!inRecord_) {
        if (c == ':') {
            inRecord_ = true;
            record_.assign(1, ':');   // a literal here trips a false -Wrestrict in GCC 12 at -O3
        } else if (c == '?' && load_ == Load::waiting) {
            const std::vector<std::string>& scripted = profile_.questionAnswers;
            if (scripted.empty())
                send(profile_.flashModeId + "\r\n" + readyLine + "\r\n");
            else
                send(scripted[questionMarks_ < scripted.size() ? questionMarks_ : scripted.size() - 1]);
            ++questionMarks_;
        }
        return;
    }
    if (c == cr || c == lf) {
        inRecord_ = false;
        recordEnded();
        return;
    }
    if (c == ':' || record_.size() >= hexRecordMaxChars) {
        loadFailed();
        return;
    }
    record_ += char(c);
}

void SimModem::recordEnded() {
    ++recordNumber_;
    HexRecord record;
    if (!loader_ || !parseHexRecord(record_.data(), record_.size(), record)) {
        loadFailed();
        return;
    }
    uint64_t busy = 0;
    if (record.type == hexData) {
        uint32_t first, end;
        if (!loader_->dataRange(record, first, end)) {
            loadFailed();
            return;
        }
        if (first == 0 && !imageFits(record.data)) {
            // Refused before anything is erased: the old firmware stays.
            loadFailed(std::string(readyLine) + "\r\n");
            return;
        }
        for (uint32_t s = first / sectorSize; record.data.size() && s <= (end - 1) / sectorSize; ++s)
            if (!erased_[s]) {
                erased_[s] = true;
                busy += profile_.eraseMicros;
                if (firstErase_) {
                    firstErase_ = false;
                    busy += profile_.firstEraseExtraMicros;
                    firmwareValid_ = false;   // the old firmware is going
                }
            }
        busy += profile_.recordMicros;
    }
    loader_->take(record);
    busyUntil_ = now_ + busy;
    if (loader_->ended) {
        load_ = Load::ending;
        rx_.clear();
        releaseFlow();
        ++loadsCompleted_;
        uint64_t lag = std::min(lineLag_, profile_.restartMicros / 2);
        schedule(busyUntil_ + profile_.restartMicros - lag, [this] { loadEnded(); });
    }
}

// The image's header names the model it was built for. The loader takes
// its own model's and, as the cross-grade and overwrite choices of the
// program need, the other T28 family's and another region's or voice
// variant's; never another variant (external, internal, notebook, PnP) or
// a T28 image on a 14.4k modem. An image that names no model (0) is taken.
bool SimModem::imageFits(const std::vector<uint8_t>& data) const {
    if (data.size() < 6 || std::string(data.begin(), data.begin() + 4) != firmwareMagic)
        return true;
    uint16_t image = uint16_t(data[4] | data[5] << 8), own = profile_.code;
    if (image == 0 || own == 0)
        return true;
    auto t28 = [](uint16_t code) { return (code & 0x0F00) == 0x100 || (code & 0x0F00) == 0x300; };
    bool family = (image & 0x0F00) == (own & 0x0F00) || (t28(image) && t28(own));
    return family && ((image ^ own) & 0x40FF) == 0;
}

void SimModem::loadFailed() {
    char buf[48];
    std::snprintf(buf, sizeof buf, "Wrong Hex in record %u\r\n", recordNumber_ + 1);
    loadFailed(buf);
}

void SimModem::loadFailed(const std::string& line) {
    ++loadsFailed_;
    load_ = Load::dropping;
    inRecord_ = false;
    rx_.clear();
    send(line);
    releaseFlow();
    quietUntil_ = now_ + resyncMicros;
    schedule(quietUntil_, [this] { resync(); });
}

// Waits until the sender has been quiet for a while, then takes a new load.
void SimModem::resync() {
    if (load_ != Load::dropping)
        return;
    if (now_ < quietUntil_) {
        schedule(quietUntil_, [this] { resync(); });
        return;
    }
    load_ = Load::waiting;
    if (onLoadEnd)
        onLoadEnd(*this);
}

void SimModem::loadEnded() {
    load_ = Load::waiting;
    if (onLoadEnd)
        onLoadEnd(*this);
    firmwareValid_ = true;
    version_ = profile_.versionAfterDownload.empty() ? firmwareVersionOf(loader_->flash)
                                                     : profile_.versionAfterDownload;
    if (profile_.noRestartAfterDownload) {
        // Hangs in the boot loader, which starts over at 9600.
        firmwareValid_ = false;
        enterLoader(9600);
        return;
    }
    out_.clear();
    startFirmware();
}

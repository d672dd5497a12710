// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstdint>
#include <string>

// Everything the port check and the download tell the user, and the one
// question they ask. The screen draws its windows and notices; the batch
// reports the same events to its parent process instead.
struct FrontEnd {
    virtual ~FrontEnd() = default;

    // No UART or modem: the port could not be used (why, or "" when it
    // simply did not answer), or it went away during the check.
    virtual void portFault(const std::string& reason) = 0;
    // The port answered but the modem's CTS never came up: why, and what to
    // do. The modem is missing as far as the check can tell.
    virtual void ctsOff(const std::string& reason) { portFault(reason); }
    // The port answered: the check's window is open until checkClosed.
    virtual void checkOpened() = 0;
    // Something about the port that the check goes on with (no lock file
    // could be made), said under the check's window until it closes.
    virtual void portNote(const std::string& note) = 0;
    // `inFlashMode`: found in its boot loader, `version` is then a stand-in.
    virtual void modemShown(const char* model, const char* version, int inFlashMode) = 0;
    // The modem answers but cannot take firmware.
    virtual void notFlashCapable() = 0;
    // A block fits: 1 to upgrade, -1 to leave the modem alone.
    virtual int offerUpgrade(const char* version, int inFlashMode) = 0;
    virtual void noFlashData() = 0;
    // In noFlashData's place when the cause is the program file itself: its
    // chain of blocks breaks off before its end.
    virtual void blocksDamaged(const std::string& why) = 0;
    // A block fits but carries demo firmware, and the port is a real one.
    virtual void demoFirmware(const char* version) = 0;
    virtual void checkClosed() = 0;
    // Before the check: a getty that honours UUCP locks holds the line and
    // is waited for while it lets go ("waiting for mgetty (pid 7) to let go
    // of /dev/ttyS1"), told before each poll; 0 gives up. Then the wait is
    // over, whichever way.
    virtual int lineWaiting(const std::string& /*what*/) { return 1; }
    virtual void lineWaited() {}

    // The block's payload could not be read whole; nothing was sent.
    virtual void payloadUnreadable(const std::string& why) = 0;

    // The download: the progress bar from the flash command's answer on.
    virtual void progressOpened() = 0;
    // The bar has reached `column` (1 to 68) with `sent` of `total` bytes.
    virtual void progressReached(int column, uint32_t sent, uint32_t total) = 0;
    virtual void progressClosed(bool aborted) = 0;
    // After progressClosed: the modem answered the flash command "ERROR".
    virtual void flashCommandFailed() = 0;
    // A line that would have aborted the stream came after its last piece.
    virtual void lateAnswer(const char* /*line*/) {}
    // The stream is over; the modem restarts before it is asked again.
    virtual void modemRestarting() = 0;
    // After the restart: whether the modem answered in command mode (its
    // version is then in modemInfo). Not called after an aborted stream.
    virtual void modemAnswered(bool /*answered*/) {}
    virtual void upgradeJudged(bool upgraded) = 0;
};

// Where the port check and the download talk: the screen as the interactive
// program draws it (frontend.cpp), unless replaced.
extern FrontEnd* frontEnd;

// The screen's own: the window of one port check (-1 when none is open),
// and the screens that say no firmware is carried for the modem.
extern int infoWindow;
void reportNoFlashData();

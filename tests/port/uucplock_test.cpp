// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// UUCP lock files of the serial lines, in a scratch lock directory: the
// device is a pty, whose lock is LCK.. and its index.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "port/uucplock.h"
#include "tests/lib/pty.h"
#include "tests/lib/text_files.h"

namespace {

namespace fs = std::filesystem;

std::string binaryPid(pid_t pid) {
    int32_t value = pid;
    return std::string(reinterpret_cast<const char*>(&value), 4);
}

class UucpLockTest : public ::testing::Test {
protected:
    PtyPair pty;
    fs::path root, lockDir;
    std::string lockFile;   // the pty's lock

    UucpLockTest() {
        char name[] = "/tmp/uucplock-XXXXXX";
        root = mkdtemp(name);
        lockDir = root / "lock";
        fs::create_directories(lockDir);
        uucpLockSetDir(lockDir.string());
        lockFile = (lockDir / ("LCK.." + pty.slavePath.substr(pty.slavePath.rfind('/') + 1))).string();
    }
    ~UucpLockTest() override {
        uucpLockRelease();
        uucpLockSetDir("/nonexistent");
        fs::remove_all(root);
    }
    void plant(const std::string& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
    size_t filesInLockDir() { return size_t(std::distance(fs::directory_iterator(lockDir), {})); }
};

// Held: ten digits and a line end, readable by every program, made without
// a temporary left behind; given back, gone.
TEST_F(UucpLockTest, HeldWhileTakenAndGoneAfterRelease) {
    UucpLockTaken taken = uucpLockTake(pty.slavePath);
    EXPECT_EQ(taken.refusal, "");
    EXPECT_EQ(taken.unlocked, "");
    EXPECT_EQ(readFileText(lockFile), lockText(getpid()));
    struct stat st;
    ASSERT_EQ(stat(lockFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(filesInLockDir(), 1u);
    uucpLockRelease();
    EXPECT_FALSE(fs::exists(lockFile));
    // Only a lock that is still ours is removed.
    ASSERT_EQ(uucpLockTake(pty.slavePath).refusal, "");
    plant(lockFile, lockText(1));
    uucpLockRelease();
    EXPECT_EQ(readFileText(lockFile), lockText(1));
}

// A device that is not there takes no lock, not even beside a live one of
// its name (two programs' missing ports of one name were "busy").
TEST_F(UucpLockTest, AMissingDeviceTakesNoLock) {
    const std::string missing = (root / "gone" / pty.slavePath.substr(pty.slavePath.rfind('/') + 1)).string();
    plant(lockFile, lockText(getppid()));
    UucpLockTaken taken = uucpLockTake(missing);
    EXPECT_EQ(taken.refusal, "");
    EXPECT_EQ(readFileText(lockFile), lockText(getppid()));
    EXPECT_EQ(filesInLockDir(), 1u);
}

// What is found at the lock's name decides: a live holder refuses the port
// and keeps its lock, an ended one's lock is removed and replaced, and a
// lock that names nobody (or a link planted there) is left alone.
TEST_F(UucpLockTest, ExistingLocks) {
    DeviceHolder live("/dev/null", false);
    const pid_t ended = endedPid();
    const std::string liveName = "port_tests (pid " + std::to_string(live.pid) + ")";
    const std::string victim = (root / "victim").string();
    struct Case {
        const char* name;
        std::string content;   // "@" plants a link to the victim file
        std::string refusal;   // empty: taken
        std::string staleNote;
    } cases[] = {
        {"live", lockText(live.pid),
         pty.slavePath + " is locked by " + liveName + " (" + lockFile + "): end that program, then try again", ""},
        {"live, binary pid", binaryPid(live.pid),
         pty.slavePath + " is locked by " + liveName + " (" + lockFile + "): end that program, then try again", ""},
        {"stale", lockText(ended), "",
         "Removed the stale lock " + lockFile + " of pid " + std::to_string(ended) + ", which has ended"},
        {"stale, binary pid", binaryPid(ended), "",
         "Removed the stale lock " + lockFile + " of pid " + std::to_string(ended) + ", which has ended"},
        {"stale, no line end", std::to_string(ended), "",
         "Removed the stale lock " + lockFile + " of pid " + std::to_string(ended) + ", which has ended"},
        {"no pid", "hello\n", "", ""},   // refusals filled below
        {"a link", "@", "", ""},
    };
    cases[5].refusal = pty.slavePath + " is locked, but " + lockFile +
                       " does not tell by whom (it holds no pid): remove it if no program uses the line";
    cases[6].refusal = pty.slavePath + " is locked, but " + lockFile +
                       " does not tell by whom (a symbolic link): remove it if no program uses the line";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(lockFile);
        plant(victim, "precious\n");
        if (c.content == "@")
            fs::create_symlink(victim, lockFile);
        else
            plant(lockFile, c.content);
        UucpLockTaken taken = uucpLockTake(pty.slavePath);
        EXPECT_EQ(taken.refusal, c.refusal);
        EXPECT_EQ(taken.staleNote, c.staleNote);
        EXPECT_EQ(taken.busy, c.content == lockText(live.pid) || c.content == binaryPid(live.pid) ? liveName : "");
        if (c.refusal.empty()) {
            EXPECT_EQ(readFileText(lockFile), lockText(getpid()));
        } else if (c.content != "@") {
            EXPECT_EQ(readFileText(lockFile), c.content);
        }
        EXPECT_EQ(readFileText(victim), "precious\n");
        uucpLockRelease();
    }
}

// A device given by a link: its lock is the device's own, and a lock made
// by the link's name counts too.
TEST_F(UucpLockTest, DeviceGivenByALink) {
    const std::string link = (root / "ttyUSB3").string();
    fs::create_symlink(pty.slavePath, link);
    ASSERT_EQ(uucpLockTake(link).refusal, "");
    EXPECT_EQ(readFileText(lockFile), lockText(getpid()));
    uucpLockRelease();
    DeviceHolder live("/dev/null", false);
    plant((lockDir / "LCK..ttyUSB3").string(), lockText(live.pid));
    UucpLock lock = uucpLockRead(link);
    EXPECT_EQ(lock.state, lockLive);
    EXPECT_EQ(lock.holder.pid, live.pid);
    EXPECT_NE(uucpLockTake(link).refusal, "");
    EXPECT_FALSE(fs::exists(lockFile));
}

// A lock directory that cannot be written leaves the port unlocked, and
// says so; the port is not refused for it.
TEST_F(UucpLockTest, UnwritableLockDirectory) {
    const std::string missing = (root / "missing").string();
    std::ofstream(root / "afile") << "";
    struct Case {
        std::string dir;
        const char* error;
    } cases[] = {{missing, "No such file or directory"}, {(root / "afile").string(), "Not a directory"}};
    for (const Case& c : cases) {
        uucpLockSetDir(c.dir);
        UucpLockTaken taken = uucpLockTake(pty.slavePath);
        EXPECT_EQ(taken.refusal, "");
        EXPECT_EQ(taken.unlocked, "the lock directory " + c.dir + " cannot be written (" + c.error + ")");
        uucpLockRelease();
    }
}

}   // namespace

// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// UUCP lock files of the serial lines, in a scratch lock directory: the
// device is a pty /dev/pts/N, whose locks are LCK..N and LCK..pts_N.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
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
    std::string lockFile;      // the pty's lock by its base name
    std::string ptsLockFile;   // and by its path below /dev

    UucpLockTest() {
        char name[] = "/tmp/uucplock-XXXXXX";
        root = mkdtemp(name);
        lockDir = root / "lock";
        fs::create_directories(lockDir);
        uucpLockSetDir(lockDir.string());
        lockFile = (lockDir / ("LCK.." + pty.slavePath.substr(pty.slavePath.rfind('/') + 1))).string();
        ptsLockFile = (lockDir / ("LCK..pts_" + pty.slavePath.substr(pty.slavePath.rfind('/') + 1))).string();
    }
    ~UucpLockTest() override {
        uucpLockSetLinkHook(nullptr);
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
    for (const std::string& file : {lockFile, ptsLockFile}) {
        EXPECT_EQ(readFileText(file), lockText(getpid()));
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
    EXPECT_EQ(filesInLockDir(), 2u);
    uucpLockRelease();
    EXPECT_EQ(filesInLockDir(), 0u);
    // Only a lock that is still ours is removed.
    ASSERT_EQ(uucpLockTake(pty.slavePath).refusal, "");
    fs::remove(ptsLockFile);
    plant(ptsLockFile, lockText(1));
    uucpLockRelease();
    EXPECT_EQ(readFileText(ptsLockFile), lockText(1));
    EXPECT_FALSE(fs::exists(lockFile));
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

// What is found at either of the lock's names decides: a live holder
// refuses the port and keeps its lock, an ended one's lock is removed and
// replaced, and a lock that names nobody (or a link planted there) is left
// alone. A refused port takes no lock under the other name either.
TEST_F(UucpLockTest, ExistingLocks) {
    DeviceHolder live("/dev/null", false);
    const pid_t ended = endedPid();
    const std::string liveName = "port_tests (pid " + std::to_string(live.pid) + ")";
    const std::string victim = (root / "victim").string();
    struct Case {
        const char* name;
        std::string content;   // "@" plants a link to the victim file
        const char* refusal;   // "": taken; else after "PATH is locked" and the file
        bool stale = false;
    } cases[] = {
        {"live", lockText(live.pid), "by"},
        {"live, binary pid", binaryPid(live.pid), "by"},
        {"stale", lockText(ended), "", true},
        {"stale, binary pid", binaryPid(ended), "", true},
        {"stale, no line end", std::to_string(ended), "", true},
        {"no pid", "hello\n", "it holds no pid"},
        {"a link", "@", "a symbolic link"},
    };
    for (const std::string& file : {lockFile, ptsLockFile}) {
        const std::string& other = file == lockFile ? ptsLockFile : lockFile;
        for (const Case& c : cases) {
            SCOPED_TRACE(file + ": " + c.name);
            fs::remove(file);
            plant(victim, "precious\n");
            if (c.content == "@")
                fs::create_symlink(victim, file);
            else
                plant(file, c.content);
            UucpLockTaken taken = uucpLockTake(pty.slavePath);
            std::string refusal = c.refusal[0] == '\0' ? ""
                                  : std::string(c.refusal) == "by"
                                      ? pty.slavePath + " is locked by " + liveName + " (" + file +
                                            "): end that program, then try again"
                                      : pty.slavePath + " is locked, but " + file + " does not tell by whom (" +
                                            c.refusal + "): remove it if no program uses the line";
            EXPECT_EQ(taken.refusal, refusal);
            EXPECT_EQ(taken.staleNote, c.stale ? "Removed the stale lock " + file + " of pid " + std::to_string(ended) +
                                                     ", which has ended"
                                               : "");
            EXPECT_EQ(taken.busy, std::string(c.refusal) == "by" ? liveName : "");
            if (refusal.empty()) {
                EXPECT_EQ(readFileText(file), lockText(getpid()));
                EXPECT_EQ(readFileText(other), lockText(getpid()));
            } else {
                if (c.content != "@") {
                    EXPECT_EQ(readFileText(file), c.content);
                }
                EXPECT_FALSE(fs::exists(other));
            }
            EXPECT_EQ(readFileText(victim), "precious\n");
            uucpLockRelease();
            fs::remove(file);
        }
    }
    // Stale under both names: both go, each logged.
    plant(lockFile, lockText(ended));
    plant(ptsLockFile, binaryPid(ended));
    UucpLockTaken taken = uucpLockTake(pty.slavePath);
    EXPECT_EQ(taken.refusal, "");
    EXPECT_EQ(taken.staleNote, "Removed the stale lock " + lockFile + " of pid " + std::to_string(ended) +
                                   ", which has ended\nRemoved the stale lock " + ptsLockFile + " of pid " +
                                   std::to_string(ended) + ", which has ended");
    EXPECT_EQ(readFileText(ptsLockFile), lockText(getpid()));
}

// Another program makes its lock between the look and our link(): a live
// one or one that tells no pid refuses the port and stays; the lock made
// under the first name meanwhile is undone, so no name is left locked.
TEST_F(UucpLockTest, ALockMadeInTheRaceRefusesAndUndoesOurs) {
    DeviceHolder live("/dev/null", false);
    static std::string racedFile, racedText;
    struct Case {
        const char* name;
        std::string content;
        std::string refusalEnd;
    } cases[] = {
        {"live", lockText(live.pid), "): end that program, then try again"},
        {"unreadable", "garbage\n", "): remove it if no program uses the line"},
    };
    for (const std::string& file : {lockFile, ptsLockFile}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(file + ": " + c.name);
            racedFile = file;
            racedText = c.content;
            uucpLockSetLinkHook([](const std::string& linked) {
                if (linked == racedFile && !fs::exists(linked))
                    std::ofstream(linked, std::ios::binary) << racedText;
            });
            UucpLockTaken taken = uucpLockTake(pty.slavePath);
            uucpLockSetLinkHook(nullptr);
            EXPECT_NE(taken.refusal, "");
            EXPECT_TRUE(taken.refusal.ends_with(c.refusalEnd)) << taken.refusal;
            EXPECT_EQ(readFileText(file), c.content);
            EXPECT_EQ(filesInLockDir(), 1u);   // the raced one alone: ours undone, no temporary left
            fs::remove(file);
        }
    }
}

// A lock whose holder lives but is another user's (kill gives EPERM) is
// live: run as an unprivileged user against a lock of root's.
TEST_F(UucpLockTest, AnotherUsersLiveLockRefuses) {
    pid_t owner = getuid() == 0 ? getpid() : 1;
    if (getuid() != 0 && !(kill(owner, 0) != 0 && errno == EPERM))
        GTEST_SKIP() << "no process of another user to name";
    fs::permissions(root, fs::perms::all);
    fs::permissions(lockDir, fs::perms::all);
    plant(ptsLockFile, lockText(owner));
    pid_t child = fork();
    if (child == 0) {
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        if (kill(owner, 0) == 0 || errno != EPERM)
            _exit(4);
        UucpLockTaken taken = uucpLockTake(pty.slavePath);
        bool refused = taken.busy.find("(pid " + std::to_string(owner) + ")") != std::string::npos &&
                       taken.refusal.find(ptsLockFile) != std::string::npos;
        // The child cannot assert; its texts reach the test's output instead.
        if (!refused)
            std::fprintf(stderr, "busy: %s\nrefusal: %s\n", taken.busy.c_str(), taken.refusal.c_str());
        _exit(refused && !fs::exists(lockFile) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readFileText(ptsLockFile), lockText(owner));
}

// A device given by a link: its locks are the device's own, and a lock made
// by the link's name counts too.
TEST_F(UucpLockTest, DeviceGivenByALink) {
    const std::string link = (root / "ttyUSB3").string();
    fs::create_symlink(pty.slavePath, link);
    ASSERT_EQ(uucpLockTake(link).refusal, "");
    EXPECT_EQ(readFileText(lockFile), lockText(getpid()));
    EXPECT_EQ(readFileText(ptsLockFile), lockText(getpid()));
    EXPECT_EQ(filesInLockDir(), 2u);
    uucpLockRelease();
    DeviceHolder live("/dev/null", false);
    plant((lockDir / "LCK..ttyUSB3").string(), lockText(live.pid));
    UucpLock lock = uucpLockRead(link);
    EXPECT_EQ(lock.state, lockLive);
    EXPECT_EQ(lock.holder.pid, live.pid);
    EXPECT_NE(uucpLockTake(link).refusal, "");
    EXPECT_FALSE(fs::exists(lockFile));
    EXPECT_FALSE(fs::exists(ptsLockFile));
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

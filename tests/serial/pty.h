#pragma once
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

// A pseudo-terminal pair: the program opens the slave by its path, the test
// plays the far end on the master.
struct PtyPair {
    int master = -1;
    std::string slavePath;

    PtyPair() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return;
        slavePath = ptsname(master);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~PtyPair() {
        if (master >= 0)
            close(master);
    }
    bool ok() const { return master >= 0 && !slavePath.empty(); }
    void send(const std::string& bytes) const {
        ssize_t n = write(master, bytes.data(), bytes.size());
        (void)n;
    }
    // What the program sent, waiting until `count` bytes came (or a while
    // of silence).
    std::string receive(size_t count, int quietMillis = 2000) const {
        std::string out;
        while (out.size() < count) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, quietMillis) <= 0)
                break;
            char buf[256];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, size_t(n));
        }
        return out;
    }
};

#pragma once
// An owned file descriptor, closed when its owner goes out of scope. Not copyable: two owners
// would close it twice (and the second close could hit a descriptor opened since).
//
// Thread-safety: belongs to one owner at a time; not shared between threads.
#include <unistd.h>

namespace korvel {

struct UniqueFd {
    int fd = -1;

    UniqueFd() = default;
    explicit UniqueFd(int owned) : fd(owned) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd; }
    // Closes the descriptor held, if any, and holds `owned` instead.
    void reset(int owned = -1) {
        if (fd >= 0) ::close(fd);
        fd = owned;
    }
    // Gives the descriptor up without closing it.
    int release() {
        int out = fd;
        fd = -1;
        return out;
    }
};

}  // namespace korvel

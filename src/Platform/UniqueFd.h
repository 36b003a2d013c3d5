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
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace korvel

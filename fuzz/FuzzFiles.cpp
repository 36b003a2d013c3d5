/*
 * The first call for a path creates the folder and registers its removal at exit. A target that
 * reuses a name overwrites its previous input, and a failed create, open or write aborts the
 * process before a parser sees a partial file.
 */
#include "FuzzFiles.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace korvel {

const std::string& fuzzFolder() {
    // Never destroyed: the clean-up at exit still needs it.
    static const std::string* folder = [] {
        std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string tmpl = base + "/korvel-fuzz-XXXXXX";
        if (!mkdtemp(tmpl.data())) std::abort();
        auto* made = new std::string(tmpl);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(fuzzFolder(), ec);
        });
        return made;
    }();
    return *folder;
}

std::string fuzzWrite(const std::string& name, const uint8_t* data, size_t size) {
    std::string path = fuzzFolder() + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop resumes at data + done; an empty input
    // skips it and leaves an empty file.
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += size_t(n);
    }
    ::close(fd);
    return path;
}

void fuzzRemove(const std::string& name) { ::unlink((fuzzFolder() + "/" + name).c_str()); }

}  // namespace korvel

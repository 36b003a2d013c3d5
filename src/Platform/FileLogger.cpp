/*
 * Gathers formatted log lines in memory and appends them to a dated file, which is made only when
 * there is something to write. Lines leave the buffer when it reaches the threshold, and on a
 * flush, a roll, a tail read or destruction. Opening a file also deletes the oldest closed ones
 * beyond the size limit. File names are parsed back to find and order the logs, so the code that
 * builds them and the code that reads them must change together. Methods ending in Locked expect
 * the caller to hold mutex_.
 */
#include "Platform/FileLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "BuildConfig.h"
#include "Platform/PrivateFiles.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

// Lines below this size stay in memory until something writes them out, so a process that dies
// abruptly loses them.
constexpr size_t kWriteOutThreshold = 64 * 1024;

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYY-MM-DD HH-MM" with digits where they belong.
bool isStamp(std::string_view s) {
    // Checks the shape only, not the ranges: a month of 99 passes.
    if (s.size() != 16) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool ok = (i == 4 || i == 7 || i == 13) ? c == '-' : i == 10 ? c == ' ' : (c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

// UTC with zero-padded fields, so comparing two stamps as text compares their times, and a change
// of local time does not reorder the files.
std::string minuteStamp(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min);
}

// Loops because write may take only part of the data. On false, errno is that of the failed write,
// and some of the data may already be in the file.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

}  // namespace

FileLogger::FileLogger(fs::path folder, Formatter formatter)
    : FileLogger(std::move(folder), std::move(formatter), {}) {}

FileLogger::FileLogger(fs::path folder, Formatter formatter, Options options)
    : folder_(std::move(folder)), formatter_(std::move(formatter)), options_([&] {
          // Defaults are filled in once here, so later code can call the clock and build names
          // without checking.
          Options o = std::move(options);
          if (o.bundleIdentifier.empty()) o.bundleIdentifier = KORVEL_BUNDLE_IDENTIFIER;
          if (!o.clock) o.clock = [] { return std::chrono::system_clock::now(); };
          return o;
      }()) {}

FileLogger::~FileLogger() {
    MutexLock g(mutex_);
    closeLocked();
}

void FileLogger::write(const LogMessage& message) {
    // Formatted before the lock is taken, so threads that log together can be inside the formatter
    // at once; lines are ordered by who gets the lock first.
    std::string line = formatter_ ? formatter_(message) : message.message;
    MutexLock g(mutex_);
    buffer_ += line;
    buffer_ += '\n';
    if (buffer_.size() >= kWriteOutThreshold) writeOutLocked();
}

void FileLogger::flush() {
    MutexLock g(mutex_);
    writeOutLocked();
}

void FileLogger::writeOutLocked() {
    // Must come before the open below, or a flush with nothing to write would make an empty file.
    if (buffer_.empty()) return;
    if (fd_ < 0 && !openNewFileLocked()) {
        // Nowhere to write: keep the process going, lose these lines.
        buffer_.clear();
        return;
    }
    // The buffer is dropped after a failure too, which bounds its size; the file stays open and
    // the next write-out tries it again.
    if (!writeAll(fd_, buffer_.data(), buffer_.size()))
        std::fprintf(stderr, "log: cannot write %s: %s\n", current_.c_str(), std::strerror(errno));
    buffer_.clear();
}

bool FileLogger::openNewFileLocked() {
    // The logs folder is the user's alone, like the log files in it (made with its parents
    // when missing). A link the user put in its place is left to them: it fails nothing here,
    // and the files are still made only as new files.
    PrivateFiles::makeFolders(folder_.parent_path(), folder_);
    const std::string base = options_.bundleIdentifier + " " + minuteStamp(options_.clock());
    // The first file of a minute has no number; the next one in that minute ends in " 2.log".
    for (unsigned n = 1; n < 10000; ++n) {
        fs::path p = folder_ / (n == 1 ? base + ".log" : fmt::format("{} {}.log", base, n));
        // O_EXCL: a file that already exists is never reused or overwritten.
        int fd = PrivateFiles::createFile(p, O_APPEND);
        if (fd >= 0) {
            fd_ = fd;
            current_ = p;
            reportedOpenFailure_ = false;
            // Runs after fd_ and current_ are set, because that is how the new file is told apart
            // from the closed ones and kept.
            deleteOldClosedFilesLocked();
            return true;
        }
        // Only a taken name is worth another number; other errors end the search.
        if (errno != EEXIST) break;
    }
    // One report for a run of failures; the next successful open arms it again.
    if (!reportedOpenFailure_) {
        std::fprintf(stderr, "log: cannot make a log file in %s: %s\n", folder_.c_str(), std::strerror(errno));
        reportedOpenFailure_ = true;
    }
    return false;
}

void FileLogger::closeLocked() {
    writeOutLocked();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    current_.clear();
}

std::optional<fs::path> FileLogger::rollLogFile() {
    MutexLock g(mutex_);
    // Waiting lines go into the file being closed. If none is open yet, this may make one, which
    // is then closed and returned.
    writeOutLocked();
    if (fd_ < 0) return std::nullopt;
    fs::path closed = current_;
    closeLocked();
    return closed;
}

std::optional<fs::path> FileLogger::currentLogFile() const {
    MutexLock g(mutex_);
    if (fd_ < 0) return std::nullopt;
    return current_;
}

std::vector<FileLogger::NamedFile> FileLogger::logFilesLocked() const {
    std::vector<NamedFile> files;
    std::error_code ec;
    const std::string prefix = options_.bundleIdentifier + " ";
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        // is_regular_file follows links, so links need their own test.
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        std::string name = it->path().filename().string();
        // 16 is the stamp and 4 the ".log" ending; the length test keeps the cuts below in range.
        if (name.size() < prefix.size() + 16 + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - 4, 4, ".log") != 0)
            continue;
        std::string_view rest = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4);
        std::string_view stamp = rest.substr(0, 16);
        if (!isStamp(stamp)) continue;
        unsigned sequence = 1;
        if (rest.size() > 16) {
            std::string_view tail = rest.substr(16);
            // The tail includes its space, so at most five digits pass and stoul cannot overflow.
            if (tail[0] != ' ' || !allDigits(tail.substr(1)) || tail.size() > 6) continue;
            sequence = unsigned(std::stoul(std::string(tail.substr(1))));
        }
        files.push_back({it->path(), std::string(stamp), sequence});
    }
    // Oldest first. The sequence is compared as a number, so 2 comes before 10.
    std::sort(files.begin(), files.end(), [](const NamedFile& a, const NamedFile& b) {
        return a.stamp != b.stamp ? a.stamp < b.stamp : a.sequence < b.sequence;
    });
    return files;
}

std::vector<fs::path> FileLogger::closedLogFilesLocked() const {
    std::vector<fs::path> closed;
    // With no file open, every log file found counts as closed, those of earlier runs included.
    for (auto& f : logFilesLocked())
        if (fd_ < 0 || f.path != current_) closed.push_back(std::move(f.path));
    return closed;
}

std::vector<fs::path> FileLogger::closedLogFiles() const {
    MutexLock g(mutex_);
    return closedLogFilesLocked();
}

void FileLogger::deleteOldClosedFilesLocked() {
    auto closed = closedLogFilesLocked();
    uint64_t total = 0;
    bool beyond = false;
    // Walks from newest to oldest, and once the total passes the limit that file and all older
    // ones go. With a limit of 100 and sizes 60, 30, 20 and 5, the totals reach 60, 90 and 110, so
    // the last two are removed. A file whose size cannot be read counts as 0.
    for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
        std::error_code ec;
        if (!beyond) {
            uint64_t size = fs::file_size(*it, ec);
            total += ec ? 0 : size;
            beyond = total > options_.closedFilesLimit;
        }
        if (beyond) fs::remove(*it, ec);
    }
}

std::string FileLogger::tailOfLogs(size_t maxChars) {
    MutexLock g(mutex_);
    // Written out first so that the tail includes lines still in the buffer.
    writeOutLocked();
    std::vector<fs::path> files;
    for (auto& f : logFilesLocked()) files.push_back(std::move(f.path));
    // Newest file first, each read from its end, until enough is gathered.
    std::vector<std::string> pieces;
    size_t have = 0;
    for (auto it = files.rbegin(); it != files.rend() && have < maxChars; ++it) {
        std::ifstream in(*it, std::ios::binary | std::ios::ate);
        if (!in) continue;
        auto size = uint64_t(std::streamoff(in.tellg()));
        // maxChars counts bytes. With 100 wanted and 70 in the newest file, the file before it
        // gives its last 30.
        uint64_t want = std::min<uint64_t>(size, maxChars - have);
        in.seekg(std::streamoff(size - want));
        std::string piece(want, '\0');
        in.read(piece.data(), std::streamsize(want));
        piece.resize(size_t(in.gcount()));
        have += piece.size();
        pieces.push_back(std::move(piece));
    }
    std::string out;
    out.reserve(have);
    // The pieces were gathered newest first; joining them backwards restores time order.
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) out += *it;
    // The cut may fall inside a UTF-8 character. Its leftover continuation bytes, three at most,
    // are dropped so the text starts on a whole character.
    size_t skip = 0;
    while (skip < out.size() && skip < 3 && (static_cast<unsigned char>(out[skip]) & 0xC0) == 0x80) ++skip;
    return out.substr(skip);
}

}  // namespace korvel

#pragma once
// The log file sink: one open file in the logs folder, named after the bundle identifier
// and the UTC date and minute of its creation ("com.korvel.velmoor 2026-12-18 18-30.log";
// a second file of the same minute gets " 2", and so on: nothing is ever overwritten).
// The file is made on the first line and closed only by rollLogFile(), which the log upload
// calls; closed files are listed oldest first. Whenever a new file is made, the oldest
// closed files beyond the size limit in all are deleted, never the open one. Files of an
// earlier run count as closed. All members may be called from any thread.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Log.h"
#include "Platform/Mutex.h"

namespace korvel {

class FileLogger : public LogSink {
public:
    using Formatter = std::function<std::string(const LogMessage&)>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr uint64_t kDefaultClosedFilesLimit = 20ull << 20;  // 20 MiB

    struct Options {
        uint64_t closedFilesLimit = kDefaultClosedFilesLimit;
        std::string bundleIdentifier;  // empty: the build's bundle identifier
        Clock clock;                   // empty: the system clock
    };

    FileLogger(std::filesystem::path folder, Formatter formatter);
    FileLogger(std::filesystem::path folder, Formatter formatter, Options options);
    ~FileLogger() override;

    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    // LogSink: lines are buffered by write and reach the file at flush (the logger flushes
    // after every batch, so an Error is on disk before its logging call returns).
    void write(const LogMessage& message) override;
    void flush() override;

    // Closes the open file, if any, and gives its path; the next line opens a new file.
    std::optional<std::filesystem::path> rollLogFile();
    // The closed log files of the folder, oldest first.
    std::vector<std::filesystem::path> closedLogFiles() const;
    // The open file, if a line has been written since the last roll.
    std::optional<std::filesystem::path> currentLogFile() const;
    // The last maxChars bytes of the logs across the files, oldest text first, never
    // starting inside a UTF-8 character.
    std::string tailOfLogs(size_t maxChars);

    const std::filesystem::path& logsDirectory() const { return folder_; }

private:
    struct NamedFile {
        std::filesystem::path path;
        std::string stamp;  // "YYYY-MM-DD HH-MM"
        unsigned sequence;  // 1 for the plain name
    };
    std::vector<NamedFile> logFilesLocked() const REQUIRES(mutex_);
    std::vector<std::filesystem::path> closedLogFilesLocked() const REQUIRES(mutex_);
    bool openNewFileLocked() REQUIRES(mutex_);
    void writeOutLocked() REQUIRES(mutex_);
    void closeLocked() REQUIRES(mutex_);
    void deleteOldClosedFilesLocked() REQUIRES(mutex_);

    const std::filesystem::path folder_;
    const Formatter formatter_;
    const Options options_;

    mutable Mutex mutex_;
    int fd_ GUARDED_BY(mutex_) = -1;
    std::filesystem::path current_ GUARDED_BY(mutex_);
    std::string buffer_ GUARDED_BY(mutex_);
    bool reportedOpenFailure_ GUARDED_BY(mutex_) = false;
};

}  // namespace korvel

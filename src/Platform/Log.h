#pragma once
// The leveled logger. Error lines are written before the call returns; Info (and the
// other levels) are handed to the writer thread and the call returns at once. Both go
// through one queue, so the order of the calls is the order of the lines.
//
// When a line is in the sinks (for the file logger: on disk):
// - an Error line: when its logging call returns, with every line logged before it;
// - an Info line: when flush() returns, when a later Error line's call returns, or once the
//   writer thread gets to it (soon, but unbounded); in any case
// - at a normal end of the process (return from main, exit()): an exit handler flushes
//   every line logged before the exit began, waiting at most a few seconds for a stuck
//   sink. The application also flushes after the store's save at quit.
// Lines are lost when the process ends otherwise: _exit, quick_exit, abort, a crash or a
// signal that kills it.
//
// An exception thrown by a sink is swallowed; logging never throws for a sink's sake.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace korvel {

enum LogFlag : int { LogFlagError = 1, LogFlagWarn = 2, LogFlagInfo = 4, LogFlagDebug = 8 };

struct LogMessage {
    int flag = LogFlagInfo;
    std::chrono::system_clock::time_point timestamp;
    std::string function;  // "-[Class operation:]" or "+[Class operation:]"
    unsigned long line = 0;
    std::string message;
};

class LogSink {
public:
    virtual ~LogSink() = default;
    // Called on the logger's writer thread, one message at a time.
    virtual void write(const LogMessage& message) = 0;
    virtual void flush() {}
};

class Logger {
public:
    static Logger& shared();

    void addSink(std::shared_ptr<LogSink> sink);
    void removeSink(const std::shared_ptr<LogSink>& sink);
    void removeAllSinks();

    void log(int flag, std::string function, unsigned long line, std::string message);
    // Waits until every message logged so far has been written (for the file logger: is
    // on disk). Must not be called from a sink.
    void flush();

    // Tests pin the time stamps.
    void setClockForTesting(std::function<std::chrono::system_clock::time_point()> clock);

    ~Logger();

private:
    Logger();
    void flushAtExit();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// "-[Class method:]" from __PRETTY_FUNCTION__ ("void Class::method(int) const" and the like),
// "+[Class method:]" for a static member function; a free function gives "-[Global function:]".
std::string logFunctionName(const char* prettyFunction);

#define KLOG_AT(flag, ...)                                                                                             \
    ::korvel::Logger::shared().log((flag), ::korvel::logFunctionName(__PRETTY_FUNCTION__), __LINE__,                   \
                                   ::fmt::format(__VA_ARGS__))
#define KLOG_ERROR(...) KLOG_AT(LogFlagError, __VA_ARGS__)
#define KLOG_INFO(...) KLOG_AT(LogFlagInfo, __VA_ARGS__)

}  // namespace korvel

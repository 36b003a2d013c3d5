#pragma once
// Crash reports: a handler for the fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT)
// writes a report with a backtrace into a file opened in advance and re-raises the signal;
// the next start sends the reports left behind, with the user name, the user id and the tail
// of the logs, to the crash-report endpoint over HTTPS, deleting each one the endpoint
// accepted. Without an endpoint, or when the send fails, the reports stay on disk.
//
// Report files live in the folder given ("<state folder>/Crash Reports"), one per run:
// "crash-<pid>.report". A run that ends well leaves an empty file, which the next start
// removes.
//
// Thread-safety: installHandler once, on the main thread, early. The handler itself only
// calls async-signal-safe functions (write, backtrace_symbols_fd, sigaction, raise); the
// backtrace machinery is loaded at install so that the first use inside the handler does
// not allocate. sendPendingReports may be called from any thread; its completion runs on
// the main queue.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Error.h"
#include "Platform/HttpClient.h"

namespace korvel {

// What a report carries besides the crash itself, asked when the report is sent.
class CrashReportDelegate {
public:
    virtual ~CrashReportDelegate() = default;
    virtual std::string crashReportUserName() = 0;
    virtual std::string crashReportUserId() = 0;
    // None when there is no log text.
    virtual std::optional<std::string> crashReportApplicationLog() = 0;
};

class CrashReporter {
public:
    struct Config {
        // The application's identifier at the crash-report service (32 lower-case hex digits).
        std::string appIdentifier;
        std::string appVersion;
        // "https://..."; empty: reports are kept on disk and never sent.
        std::string endpoint;
        std::filesystem::path folder;
        HttpClientConfig http;
    };

    explicit CrashReporter(Config config);
    ~CrashReporter();
    CrashReporter(const CrashReporter&) = delete;
    CrashReporter& operator=(const CrashReporter&) = delete;

    // Creates the folder, opens this run's report file and installs the handlers (on an
    // alternate stack, so a stack overflow is reported too). False with the error when the
    // file cannot be made; the handlers are then not installed.
    bool installHandler(Error* error = nullptr);

    // Reports of earlier runs that hold a crash, oldest first (this run's file excluded);
    // empty files of runs that ended well are removed on the way.
    std::vector<std::filesystem::path> pendingReports() const;

    struct SendResult {
        size_t sent = 0;
        size_t kept = 0;
        std::optional<Error> error;  // the first failure, if any
    };
    // Sends every pending report, one request each; runs done on the main queue.
    void sendPendingReports(CrashReportDelegate& delegate, std::function<void(const SendResult&)> done);
    // The same on the calling thread (tools).
    SendResult sendPendingReportsAndWait(CrashReportDelegate& delegate);

    // The JSON body of one report's request.
    static std::string requestBody(const Config& config, const std::string& report, CrashReportDelegate& delegate);

    const Config& config() const { return config_; }

private:
    Config config_;
    std::filesystem::path ownReport_;
};

}  // namespace korvel

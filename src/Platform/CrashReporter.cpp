/*
 * Turns a fatal signal into a text report on disk and later posts the reports of earlier runs as
 * JSON. installHandler fills the file-level globals, the only shared state the signal handler
 * reads, so they must be complete before the handler is registered. On a later run pendingReports
 * finds what was left behind, and both ways of sending end in sendPendingReportsAndWait, which
 * deletes a report once the endpoint has answered with a 2xx status.
 */
#include "Platform/CrashReporter.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/PrivateFiles.h"

namespace korvel {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Everything the handler touches is prepared before any signal can arrive.
int gReportFd = -1;
// Fixed storage, so the handler needs no heap. A longer header is cut to 512 bytes, and its length
// is kept apart because no terminating zero is stored.
char gHeader[512];
size_t gHeaderLength = 0;
struct sigaction gPrevious[std::size(kFatalSignals)];

// A write may take fewer bytes than asked: if 60 of 100 go out, the next round writes the other
// 40. An error or a zero result gives up on the rest, so the handler cannot spin here.
void writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n <= 0) return;
        data += n;
        length -= size_t(n);
    }
}

// Decimal text without the C library's formatting (not async-signal-safe).
size_t formatUnsigned(unsigned long value, char* out) {
    // A 64-bit value has at most 20 decimal digits. They come out lowest first, 507 as 7, 0, 5,
    // and the last loop reverses them; the do-while gives zero its one digit. No terminator is
    // written, so callers rely on the returned count.
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    return n;
}

void writeNumberLine(int fd, const char* label, unsigned long value) {
    // Holds the label, up to 20 digits and the newline, so a label may have at most 43 characters;
    // nothing checks this.
    char line[64];
    size_t labelLength = std::strlen(label);
    std::memcpy(line, label, labelLength);
    size_t n = labelLength + formatUnsigned(value, line + labelLength);
    line[n++] = '\n';
    writeAll(fd, line, n);
}

void fatalSignalHandler(int signal) {
    int fd = gReportFd;
    if (fd >= 0) {
        writeAll(fd, gHeader, gHeaderLength);
        writeNumberLine(fd, "Signal: ", (unsigned long)signal);
        writeNumberLine(fd, "Time: ", (unsigned long)::time(nullptr));
        writeAll(fd, "Backtrace:\n", 11);
        void* frames[64];
        // Takes the 64 innermost frames; a deeper stack, as in runaway recursion, loses its outer
        // end.
        int count = ::backtrace(frames, 64);
        ::backtrace_symbols_fd(frames, count, fd);
        ::fsync(fd);
    }
    // Back to the default action, then the same signal again: the process ends as it would
    // have without us (core dump, exit status).
    struct sigaction fallback {};
    // The signal stays blocked while its own handler runs, so the raise below takes effect when
    // the handler returns. Without this reset it would land in the handler again.
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
}

// Accepts both forms installHandler makes, such as crash-812.report and crash-812-1.report.
bool isReportName(const std::filesystem::path& path) {
    auto name = path.filename().string();
    return name.rfind("crash-", 0) == 0 && path.extension() == ".report";
}

// Log text may hold bytes that are not UTF-8; the JSON carries them replaced.
std::string dumpJson(const nlohmann::json& j) {
    // The library's default is to throw on such bytes, which would end the whole send.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

CrashReporter::CrashReporter(Config config) : config_(std::move(config)) {}

CrashReporter::~CrashReporter() = default;

bool CrashReporter::installHandler(Error* error) {
    // The folder is private, and neither it nor the report is ever reached through a link.
    // A name already taken (a report of an earlier process with the same id, or anything
    // else) is left alone: this run takes the next free name.
    const std::string stem = "crash-" + std::to_string(::getpid());
    int fd = -1;
    // Set before anything can fail, so the error text below has a path to name.
    ownReport_ = config_.folder / (stem + ".report");
    if (auto folderError = PrivateFiles::makeFolders(config_.folder.parent_path(), config_.folder)) {
        // Puts the folder error where a failed createFile leaves its own, so one failure branch
        // serves both.
        errno = folderError->code > 0 ? int(folderError->code) : EINVAL;
    } else {
        // For process 812 this tries crash-812.report, then crash-812-1.report up to
        // crash-812-99.report. An error other than a taken name ends the search, as another name
        // would not cure it.
        for (int n = 0; n < 100 && fd < 0; ++n) {
            ownReport_ = config_.folder / (n == 0 ? stem + ".report" : stem + "-" + std::to_string(n) + ".report");
            fd = PrivateFiles::createFile(ownReport_);
            if (fd < 0 && errno != EEXIST) break;
        }
    }
    if (fd < 0) {
        Error failure("CrashReporter", errno, "Could not create the crash report file " + ownReport_.string(),
                      Dict{{"errno", std::strerror(errno)}});
        KLOG_ERROR("{}", failure.text());
        if (error) *error = failure;
        return false;
    }
    // The descriptor stays open for the handler until the process ends; a repeated call closes the
    // earlier one.
    if (gReportFd >= 0) ::close(gReportFd);
    gReportFd = fd;
    std::string header = "Application: " + config_.appIdentifier + "\nVersion: " + config_.appVersion +
                         "\nProcess: " + std::to_string(::getpid()) + "\n";
    gHeaderLength = std::min(header.size(), sizeof gHeader);
    std::memcpy(gHeader, header.data(), gHeaderLength);

    // Loads the unwinder now; its first use would otherwise allocate inside the handler.
    void* warm[2];
    ::backtrace(warm, 2);

    // Static because the kernel keeps the address after this function returns. The alternate stack
    // applies to the calling thread alone.
    static std::vector<char> altStack(size_t(64) * 1024);
    stack_t stack{};
    stack.ss_sp = altStack.data();
    stack.ss_size = altStack.size();
    ::sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_handler = fatalSignalHandler;
    sigemptyset(&action.sa_mask);
    // Without this flag the handler would run on the stack that has just overflowed.
    action.sa_flags = SA_ONSTACK;
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i], &action, &gPrevious[i]);
    return true;
}

std::vector<std::filesystem::path> CrashReporter::pendingReports() const {
    std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> found;
    std::error_code ec;
    // A missing or unreadable folder sets ec and ends the loop without an exception; reports found
    // until then are still returned.
    for (std::filesystem::directory_iterator it(config_.folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& path = it->path();
        // This run's file is still empty, so without this test the clean-up below would delete it
        // while the handler holds it open.
        if (!isReportName(path) || path == ownReport_) continue;
        // A link, or anything else that is not a plain file, is not a report: what it points
        // to is never sent.
        if (!PrivateFiles::isPlainFile(path)) continue;
        std::error_code sizeError;
        auto size = std::filesystem::file_size(path, sizeError);
        if (sizeError) continue;
        // The handler writes the header first, so an empty file means that no crash reached it.
        if (size == 0) {
            std::filesystem::remove(path, sizeError);
            continue;
        }
        // The time comes first in the pair, so sorting gives oldest first, with equal times
        // ordered by path.
        found.emplace_back(std::filesystem::last_write_time(path, sizeError), path);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::filesystem::path> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
}

std::string CrashReporter::requestBody(const Config& config, const std::string& report, CrashReportDelegate& delegate) {
    nlohmann::json body = nlohmann::json::object();
    body["appIdentifier"] = config.appIdentifier;
    body["appVersion"] = config.appVersion;
    body["userName"] = delegate.crashReportUserName();
    body["userId"] = delegate.crashReportUserId();
    if (auto log = delegate.crashReportApplicationLog()) body["log"] = *log;
    body["report"] = report;
    return dumpJson(body);
}

CrashReporter::SendResult CrashReporter::sendPendingReportsAndWait(CrashReportDelegate& delegate) {
    SendResult result;
    auto reports = pendingReports();
    if (reports.empty()) return result;
    if (config_.endpoint.empty()) {
        result.kept = reports.size();
        KLOG_INFO("{} crash report(s) kept in {}: no crash-report endpoint is set", reports.size(),
                  config_.folder.string());
        return result;
    }
    HttpClient client(config_.http);
    for (const auto& path : reports) {
        auto report = PrivateFiles::readFile(path);
        // Counts as kept but sets no error, so a result can have kept above zero and no error.
        if (!report) {
            ++result.kept;
            continue;
        }
        HttpRequest request;
        request.method = "POST";
        request.url = config_.endpoint;
        request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
        request.body = requestBody(config_, *report, delegate);
        auto reply = client.perform(std::move(request));
        // A 204 counts as accepted; a 302, or a transfer error whatever the status, keeps the
        // report.
        bool accepted = !reply.error && reply.response && reply.response->status >= 200 && reply.response->status < 300;
        if (accepted) {
            std::error_code ec;
            std::filesystem::remove(path, ec);
            ++result.sent;
            continue;
        }
        ++result.kept;
        // Later failures only raise the count: of three reports with the last two refused, sent is
        // 1, kept is 2 and error is the second report's.
        if (!result.error) {
            result.error = reply.error ? *reply.error
                                       : Error("CrashReporter", reply.response ? reply.response->status : 0,
                                               "The crash-report endpoint refused the report");
        }
    }
    if (result.error) KLOG_ERROR("crash report not sent, kept on disk: {}", result.error->text());
    return result;
}

void CrashReporter::sendPendingReports(CrashReportDelegate& delegate, std::function<void(const SendResult&)> done) {
    // The delegate's answers are read here, on the calling thread; the transfer runs apart.
    struct Prepared {
        std::string userName, userId;
        std::optional<std::string> log;
    };
    // Replays the stored answers, so the pool thread never touches the caller's delegate, which
    // may be gone by then.
    class Snapshot : public CrashReportDelegate {
    public:
        explicit Snapshot(Prepared p) : p_(std::move(p)) {}
        std::string crashReportUserName() override { return p_.userName; }
        std::string crashReportUserId() override { return p_.userId; }
        std::optional<std::string> crashReportApplicationLog() override { return p_.log; }

    private:
        Prepared p_;
    };
    if (pendingReports().empty()) {
        // Posted even though nothing is sent, so done never runs inside this call.
        if (done) DispatchQueue::main()->async([done] { done(SendResult{}); });
        return;
    }
    auto snapshot = std::make_shared<Snapshot>(
        Prepared{delegate.crashReportUserName(), delegate.crashReportUserId(), delegate.crashReportApplicationLog()});
    // Copies, so the task does not depend on this object staying alive.
    Config config = config_;
    auto own = ownReport_;
    runOnPoolThread([config, own, snapshot, done] {
        CrashReporter sender(config);
        // A new reporter has no report of its own; without this it would take the running
        // process's empty file for a leftover and remove it.
        sender.ownReport_ = own;
        auto result = sender.sendPendingReportsAndWait(*snapshot);
        if (done) DispatchQueue::main()->async([done, result] { done(result); });
    });
}

}  // namespace korvel

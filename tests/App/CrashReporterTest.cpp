// Crash reports: a child that crashes leaves a report with its signal and backtrace; the
// next start sends it over HTTPS with the user and the log tail, or keeps it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Platform/CrashReporter.h"
#include "Platform/RunLoop.h"
#include "support/LoopbackHttpsServer.h"
#include "support/XdgSandbox.h"

using namespace korvel;
namespace fs = std::filesystem;

namespace {

// Answers with fixed values that the send tests look for again in the posted JSON. The log is a
// public member so that a test can reset it and send a report without one.
class FixedDelegate : public CrashReportDelegate {
public:
    std::string crashReportUserName() override { return "coach@example.com"; }
    std::string crashReportUserId() override { return "4711"; }
    std::optional<std::string> crashReportApplicationLog() override { return log; }
    std::optional<std::string> log = std::string("last log lines");
};

// The defaults describe a run that cannot send: an empty endpoint leaves reports on disk, and
// without a CA file the loopback server's certificate is not accepted. Tests that want a delivery
// pass both.
CrashReporter::Config configIn(const fs::path& folder, std::string endpoint = {}, std::optional<fs::path> ca = {}) {
    CrashReporter::Config c;
    c.appIdentifier = "0123456789abcdef0123456789abcdef";
    c.appVersion = "1.0.0";
    c.endpoint = std::move(endpoint);
    c.folder = folder;
    c.http.caFile = ca;
    return c;
}

// Forks a child that installs the handler and then dereferences a null pointer.
int crashChild(const CrashReporter::Config& config, bool crash = true) {
    pid_t pid = ::fork();
    if (pid == 0) {
        CrashReporter reporter(config);
        // Exit code 3 keeps a handler that could not be installed apart from a crash: the status
        // is then a normal exit, and WIFSIGNALED fails in the caller.
        if (!reporter.installHandler()) ::_exit(3);
        if (crash) {
            // The pointee is volatile so that the compiler has to keep the store; a plain write
            // through a null pointer could be optimised away and the child would end well.
            volatile int* nowhere = nullptr;
            *nowhere = 42;
        }
        ::_exit(0);
    }
    // The raw wait status is returned, not an exit code, so callers decode it with WIFSIGNALED,
    // WTERMSIG or WIFEXITED.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// A file that cannot be opened reads as an empty string, so the text checks on it fail instead of
// throwing.
std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class CrashReportTest : public ::testing::Test {
protected:
    XdgSandbox sandbox;
    // Only the path is set here. Apart from the link test, which makes the folder itself, the
    // tests leave its creation to the reporter.
    fs::path folder = sandbox.root() / "state" / "Korvel Velmoor" / "Crash Reports";
};

TEST_F(CrashReportTest, ACrashingChildLeavesAReportAndEndsByItsSignal) {
    int status = crashChild(configIn(folder));
    ASSERT_TRUE(WIFSIGNALED(status));
    // Ending by SIGSEGV shows that the handler, having written its report, still lets the signal
    // end the process, so the parent sees a real crash.
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);

    CrashReporter next(configIn(folder));
    auto reports = next.pendingReports();
    ASSERT_EQ(reports.size(), 1u);
    std::string text = read(reports[0]);
    EXPECT_NE(text.find("Application: 0123456789abcdef0123456789abcdef"), std::string::npos);
    EXPECT_NE(text.find("Signal: 11\n"), std::string::npos);
    EXPECT_NE(text.find("Backtrace:\n"), std::string::npos);
    // The heading is 11 characters long, so this asks for at least two more after it. With the
    // heading missing, npos + 12 would wrap round to 11 and prove nothing, which is why the line
    // above checks for it first.
    EXPECT_GT(text.size(), text.find("Backtrace:\n") + 12) << "frames follow";
}

TEST_F(CrashReportTest, ARunThatEndsWellLeavesNothingToSend) {
    int status = crashChild(configIn(folder), false);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    CrashReporter next(configIn(folder));
    // The child left through _exit, which runs no destructors, so this reporter meets the folder
    // just as the installed handler left it. The check that the folder is empty must come after
    // this call.
    EXPECT_TRUE(next.pendingReports().empty());
    EXPECT_TRUE(fs::is_empty(folder)) << "the empty file of the good run is removed";
}

TEST_F(CrashReportTest, TheNextStartSendsTheReportOverHttpsAndDeletesIt) {
    crashChild(configIn(folder));
    LoopbackHttpsServer endpoint;
    CrashReporter next(configIn(folder, endpoint.baseURL() + "/crash-reports", endpoint.caFile()));
    FixedDelegate delegate;
    std::optional<CrashReporter::SendResult> result;
    // The callback writes to a local by reference, so the test has to keep running the loop until
    // the result is there before it may leave the scope.
    next.sendPendingReports(delegate, [&](const CrashReporter::SendResult& r) { result = r; });
    ASSERT_TRUE(RunLoop::runUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result->sent, 1u);
    EXPECT_FALSE(result->error);
    auto requests = endpoint.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/crash-reports");
    auto body = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(body["userName"], "coach@example.com");
    EXPECT_EQ(body["userId"], "4711");
    EXPECT_EQ(body["log"], "last log lines");
    EXPECT_NE(body["report"].get<std::string>().find("Signal: 11"), std::string::npos);
    EXPECT_TRUE(next.pendingReports().empty());
}

// A link in the reports folder is neither written through nor sent: one named as this run's
// report (a leftover of another process with the same id, or planted), and one posing as a
// report left behind.
TEST_F(CrashReportTest, LinksInTheReportsFolderAreNeitherWrittenNorSent) {
    LoopbackHttpsServer endpoint;
    // A known umask makes the permission checks meaningful: with 022 a new folder gets 0755, so
    // 0700 further down can only come from the reporter. The child inherits the mask, and the
    // parent restores its own after the wait.
    const mode_t previous = ::umask(022);
    const fs::path outside = sandbox.root() / "outside";
    fs::create_directories(outside);
    fs::create_directories(folder);
    std::ofstream(outside / "own.txt") << "secret-own";
    std::ofstream(outside / "left.txt") << "secret-left";
    fs::create_symlink(outside / "left.txt", folder / "crash-1.report");
    const auto config = configIn(folder);
    // The fork is written out here instead of using crashChild because the planted link carries
    // the child's process id, which exists only after the fork, and must be in place before the
    // handler is installed.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::symlink((outside / "own.txt").c_str(),
                  (folder / ("crash-" + std::to_string(::getpid()) + ".report")).c_str());
        CrashReporter reporter(config);
        if (!reporter.installHandler()) ::_exit(3);
        volatile int* nowhere = nullptr;
        *nowhere = 42;
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::umask(previous);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the handler was installed all the same";
    EXPECT_EQ(read(outside / "own.txt"), "secret-own");
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700));

    CrashReporter next(configIn(folder, endpoint.baseURL() + "/crash-reports", endpoint.caFile()));
    auto reports = next.pendingReports();
    // The folder held two links before the crash, yet one report is listed: the child's own, in a
    // regular file. The link crash-1.report is passed over.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(fs::status(reports[0]).permissions(), fs::perms(0600));
    FixedDelegate delegate;
    auto result = next.sendPendingReportsAndWait(delegate);
    EXPECT_EQ(result.sent, 1u);
    ASSERT_EQ(endpoint.requests().size(), 1u);
    const std::string sent = endpoint.requests()[0].body;
    EXPECT_NE(sent.find("Signal: 11"), std::string::npos);
    // Both outside files hold the word "secret", so this one search covers the link named for this
    // run and the one posing as an older report.
    EXPECT_EQ(sent.find("secret"), std::string::npos);
    EXPECT_EQ(read(outside / "left.txt"), "secret-left");
}

TEST_F(CrashReportTest, ReportsStayOnDiskWithoutAnEndpointOrWhenTheSendFails) {
    crashChild(configIn(folder));
    FixedDelegate delegate;
    delegate.log.reset();

    // With no endpoint the report counts as kept and stays listed, so the reporters below still
    // find the same file to work with.
    CrashReporter noEndpoint(configIn(folder));
    auto kept = noEndpoint.sendPendingReportsAndWait(delegate);
    EXPECT_EQ(kept.kept, 1u);
    EXPECT_EQ(noEndpoint.pendingReports().size(), 1u);

    LoopbackHttpsServer endpoint;
    endpoint.respondWith(500, "{}");
    CrashReporter refused(configIn(folder, endpoint.baseURL() + "/crash-reports", endpoint.caFile()));
    auto result = refused.sendPendingReportsAndWait(delegate);
    EXPECT_EQ(result.sent, 0u);
    EXPECT_TRUE(result.error);
    EXPECT_EQ(refused.pendingReports().size(), 1u);
    ASSERT_EQ(endpoint.requests().size(), 1u);
    EXPECT_FALSE(nlohmann::json::parse(endpoint.requests()[0].body).contains("log")) << "no log text, no log";

    // A peer whose certificate is not trusted gets nothing.
    CrashReporter untrusted(configIn(folder, endpoint.baseURL() + "/crash-reports"));
    // The connection fails while the certificate is checked, before any HTTP is sent, so the
    // server's request count stays at the 1 left by the refused attempt.
    EXPECT_TRUE(untrusted.sendPendingReportsAndWait(delegate).error);
    EXPECT_EQ(endpoint.requests().size(), 1u);
    EXPECT_EQ(untrusted.pendingReports().size(), 1u);
}

}  // namespace

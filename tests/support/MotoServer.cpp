// moto_server as a child of the test, on a free loopback port.
#include "support/MotoServer.h"
#include "support/BuildPaths.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace korvel {

namespace {

// Wraps s for the shell: inside single quotes only a quote is special, so each one closes the
// string, adds an escaped quote and opens it again. it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Binds port 0, reads back the kernel's choice and lets it go. Another process can take the port
// before the server binds it, in which case the constructor can try again with a new one. Returns
// 0 when no port was found.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// Tells only that something listens: this is a TCP connect with no TLS handshake.
bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::string helperScript() { return korvel::test::sourceDir() + "/tests/support/moto_helper.py"; }

}  // namespace

bool MotoServer::installed() {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string p = path;
    size_t start = 0;
    // The <= lets an empty last entry count too; an empty entry gives the relative path
    // moto_server, looked up in the current folder. For /a:/b the entries start at 0 and 3, then
    // start = 6 passes the size of 5 and ends the loop.
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::filesystem::path candidate = std::filesystem::path(p.substr(start, end - start)) / "moto_server";
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// pid_ stays -1, so the destructor leaves this server running.
MotoServer::MotoServer(std::string endpointURL, std::filesystem::path caFile)
    : caFile_(std::move(caFile)), endpoint_(std::move(endpointURL)) {}

// Each attempt asks for a new port and waits until the port accepts and endpoint_ is set, the
// child exits, or the time runs out. The death signal is tied to the thread that forks, so
// construct this on a thread that outlives the object.
MotoServer::MotoServer(const TestCertificateAuthority& ca) : caFile_(ca.caFile()) {
    for (int attempt = 0; attempt < 3 && !running(); ++attempt) {
        int port = freePort();
        std::string portText = std::to_string(port);
        pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid == 0) {
            // A parent that waits for its signals with sigwait has them blocked; the server
            // must not inherit that, or it would never hear the SIGTERM that stops it.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // If the parent died before prctl took effect, no signal would come; a changed parent
            // pid shows that case.
            if (::getppid() != parent) ::_exit(127);
            int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            ::setenv("INITIAL_NO_AUTH_ACTION_COUNT", "4", 1);
            ::execlp("moto_server", "moto_server", "-H", "127.0.0.1", "-p", portText.c_str(), "-c",
                     ca.serverCertFile().c_str(), "-k", ca.serverKeyFile().c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid < 0) break;
        // Startup only: moto takes a second or two to import.
        for (int i = 0; i < 600; ++i) {
            // 600 rounds with 50 ms sleeps bound one attempt to roughly 30 seconds.
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                // waitpid has already reaped the child, so its pid must not be signalled below.
                pid = -1;
                break;
            }
            if (accepts(port)) {
                pid_ = pid;
                endpoint_ = "https://127.0.0.1:" + portText;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The child is still alive but was not accepting in time: it is killed and reaped before
        // the next attempt.
        if (!running() && pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    if (!running()) throw std::runtime_error("moto_server did not start");
}

MotoServer::~MotoServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Runs the Python helper through a shell and returns its standard output. args goes into the
// command as it stands, so callers pass each value through quoted(). The credentials are empty
// until prepare() has stored them; a non-zero exit throws.
std::string MotoServer::helper(const std::string& args) const {
    std::string command =
        "MOTO_ACCESS_KEY=" + quoted(credentials_.accessKey) + " MOTO_SECRET_KEY=" + quoted(credentials_.secretKey) +
        " MOTO_SESSION_TOKEN=" + quoted(credentials_.sessionToken) + " python3 " + quoted(helperScript()) + " " + args;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) throw std::runtime_error("moto helper did not start");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (::pclose(p) != 0) throw std::runtime_error("moto helper failed: " + args);
    return out;
}

MotoServer::Credentials MotoServer::prepare(const std::string& bucket) {
    auto j = nlohmann::json::parse(
        helper("prepare " + quoted(endpointURL()) + " " + quoted(caFile_.string()) + " " + quoted(bucket)));
    // Kept for the later helper calls, which hand them over in the environment.
    credentials_ = {j.at("accessKey"), j.at("secretKey"), j.at("sessionToken")};
    return credentials_;
}

std::optional<MotoServer::StoredObject> MotoServer::object(const std::string& bucket, const std::string& key) const {
    auto j = nlohmann::json::parse(helper("object " + quoted(endpointURL()) + " " + quoted(caFile_.string()) + " " +
                                          quoted(bucket) + " " + quoted(key)));
    // An empty JSON answer is taken as no such object; in any other answer a missing field makes
    // at() throw.
    if (j.empty()) return std::nullopt;
    return StoredObject{j.at("etag"), j.at("size"), j.at("md5"), j.at("publicRead")};
}

int MotoServer::multipartUploadsInProgress(const std::string& bucket) const {
    auto j = nlohmann::json::parse(
        helper("uploads " + quoted(endpointURL()) + " " + quoted(caFile_.string()) + " " + quoted(bucket)));
    return j.at("inProgress");
}

bool MotoServer::showsHopelessStorageError(const std::string& log) {
    for (const char* code : {"SignatureDoesNotMatch", "NoSuchBucket"})
        if (log.find(code) != std::string::npos) return true;
    return false;
}

std::vector<std::string> MotoServer::keys(const std::string& bucket) const {
    auto j = nlohmann::json::parse(
        helper("keys " + quoted(endpointURL()) + " " + quoted(caFile_.string()) + " " + quoted(bucket)));
    return j.at("keys").get<std::vector<std::string>>();
}

}  // namespace korvel

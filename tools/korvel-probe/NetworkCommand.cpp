// korvel-probe network: whether the storage host (or a given host) can be reached now, and
// with --watch, every change the kernel reports for the given number of seconds.
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "BuildConfig.h"
#include "Platform/Reachability.h"
#include "Platform/RunLoop.h"
#include "ProbeCommand.h"
#include "Utils/NetworkMonitor.h"

using namespace korvel;

namespace {

// Prints whether a host can be reached and, with --watch, a further line for each change reported
// while the main loop runs. Each line starts with the seconds elapsed since just before the
// monitor was made. The exit status follows the state at the end, not the first line: a host that
// comes up during the watch gives kProbeOk.
int runNetwork(const std::vector<std::string>& args) {
    std::string host = KORVEL_STORAGE_HOST;
    long watchSeconds = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--watch" && i + 1 < args.size()) {
            char* end = nullptr;
            watchSeconds = std::strtol(args[++i].c_str(), &end, 10);
            // end stops at the first character that is not part of the number, so "10s" is
            // refused, as is a negative count.
            if (!end || *end || watchSeconds < 0) return kProbeUsage;
        } else if (!args[i].empty() && args[i][0] != '-') {
            host = args[i];
        } else {
            fmt::print(stderr, "usage: korvel-probe network [--watch SECONDS] [HOST]\n");
            return kProbeUsage;
        }
    }
    auto start = std::chrono::steady_clock::now();
    NetworkMonitor monitor(Reachability::createForHost(host));
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    fmt::print("{:.3f} {} reachable: {}\n", elapsed(), host, monitor.isNetworkReachable() ? "yes" : "no");
    monitor.addObserver(NetworkMonitor::kIsNetworkReachable, [&](const std::string&) {
        fmt::print("{:.3f} {} reachable: {}\n", elapsed(), host, monitor.isNetworkReachable() ? "yes" : "no");
        // Output to a pipe is buffered, so without the flush a reader would not see a change when
        // it happens.
        std::fflush(stdout);
    });
    if (watchSeconds > 0) RunLoop::runFor(std::chrono::seconds(watchSeconds));
    return monitor.isNetworkReachable() ? kProbeOk : kProbeFailed;
}

const ProbeCommandRegistration registration({"network", "[--watch SECONDS] [HOST]", runNetwork,
                                             "reachability of the storage host, and its changes"});

}  // namespace

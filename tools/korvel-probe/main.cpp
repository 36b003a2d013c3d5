// korvel-probe: a developer tool that runs the application's readers and searches on real
// media and prints what they found as JSON, for integration tests, benchmarks and for
// looking into a coach's files. Subcommands register themselves (see ProbeCommand.h).
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Platform/CoreDumps.h"
#include "ProbeCommand.h"
#include "Workflow/ServiceSession.h"

using namespace korvel;

namespace {

std::vector<ProbeCommand>& registry() {
    static std::vector<ProbeCommand> commands;
    return commands;
}

void printUsage(std::FILE* to) {
    fmt::print(to, "usage: korvel-probe COMMAND [ARGUMENTS]\n\ncommands:\n");
    for (const auto& c : probeCommands()) {
        fmt::print(to, "  {} {}\n", c.name, c.usage);
        if (!c.summary.empty()) fmt::print(to, "      {}\n", c.summary);
    }
}

}  // namespace

const std::vector<ProbeCommand>& korvel::probeCommands() { return registry(); }

ProbeCommandRegistration::ProbeCommandRegistration(ProbeCommand command) { registry().push_back(std::move(command)); }

int main(int argc, char** argv) {
    // Before any password or token is read: no core file may carry them.
    if (auto error = disableCoreDumps()) fmt::print(stderr, "korvel-probe: {}\n", error->description);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        printUsage(stderr);
        return kProbeUsage;
    }
    if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
        printUsage(stdout);
        return kProbeOk;
    }
    // As in the application: one session owns the token (the log upload's login, the
    // publish's renewal after a refused session, the --user login).
    ServiceSession::install();
    for (const auto& command : probeCommands()) {
        if (command.name != args[0]) continue;
        try {
            return command.run(std::vector<std::string>(args.begin() + 1, args.end()));
        } catch (const std::exception& e) {
            fmt::print(stderr, "korvel-probe {}: {}\n", command.name, e.what());
            return kProbeFailed;
        }
    }
    fmt::print(stderr, "korvel-probe: unknown command \"{}\"\n", args[0]);
    printUsage(stderr);
    return kProbeUsage;
}

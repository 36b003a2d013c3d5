#pragma once
// The subcommands of korvel-probe. Each lives in a source file of its own and registers itself
// with a static ProbeCommandRegistration, so adding one touches no other file.
#include <string>
#include <vector>

namespace korvel {

struct ProbeCommand {
    std::string name;
    std::string usage;  // the arguments, for the help text
    int (*run)(const std::vector<std::string>& args);
    std::string summary = {};  // one line for the help text
};

struct ProbeCommandRegistration {
    explicit ProbeCommandRegistration(ProbeCommand command);
};

const std::vector<ProbeCommand>& probeCommands();

// Exit statuses shared by the subcommands.
constexpr int kProbeOk = 0;
constexpr int kProbeFailed = 1;  // a missing or unreadable input, a failed reading
constexpr int kProbeUsage = 2;   // wrong arguments

}  // namespace korvel

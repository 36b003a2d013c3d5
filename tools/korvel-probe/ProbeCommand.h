#pragma once
// The subcommands of korvel-probe. Each lives in a source file of its own and registers itself
// with a static ProbeCommandRegistration, so adding one touches no other file.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// Prints a command's JSON result on standard output. File names and service texts need not
// be UTF-8 (a coach's card may hold "sp\xe9l.mpg"): bytes JSON cannot carry are replaced, so a
// result is always printed instead of the dump throwing.
template <typename Json>
void printJson(const Json& json, int indent = -1) {
    std::printf("%s\n", json.dump(indent, ' ', false, Json::error_handler_t::replace).c_str());
}

// Exit statuses shared by the subcommands.
constexpr int kProbeOk = 0;
constexpr int kProbeFailed = 1;  // a missing or unreadable input, a failed reading
constexpr int kProbeUsage = 2;   // wrong arguments

}  // namespace korvel

// korvel-probe: developer views of what the application's readers see.
#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "ProbeCommand.h"

namespace {
std::vector<ProbeCommand>& registry() {
    static std::vector<ProbeCommand> commands;
    return commands;
}
}  // namespace

ProbeCommandRegistration::ProbeCommandRegistration(ProbeCommand command) { registry().push_back(std::move(command)); }

const std::vector<ProbeCommand>& probeCommands() { return registry(); }

int main(int argc, char** argv) {
    // The media library needs a UTF-8 character type to open non-ASCII names.
    if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "");
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty()) {
        for (const auto& c : probeCommands())
            if (c.name == args[0]) return c.run({args.begin() + 1, args.end()});
    }
    std::fprintf(stderr, "usage:\n");
    for (const auto& c : probeCommands()) std::fprintf(stderr, "  korvel-probe %s %s\n", c.name.c_str(), c.usage.c_str());
    return 2;
}

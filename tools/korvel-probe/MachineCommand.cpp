// korvel-probe machine: the machine facts as the log and the publish-complete event show
// them, and one log line as the application would write it with the stored preferences.
#include <chrono>
#include <cstdio>

#include "Platform/Log.h"
#include "ProbeCommand.h"
#include "Utils/DeviceUtil.h"
#include "Utils/QZLogFormatter.h"

using namespace korvel;

namespace {

int runMachine(const std::vector<std::string>& args) {
    if (!args.empty()) {
        std::fprintf(stderr, "usage: korvel-probe machine\n");
        return kProbeUsage;
    }
    std::printf("summary: %s\n", DeviceUtil::deviceSummary().c_str());
    std::printf("os-version-number: %s\n", ProcessInfoHelper::operatingSystemVersionStringNumber().c_str());
    LogMessage m;
    m.flag = LogFlagInfo;
    m.timestamp = std::chrono::system_clock::now();
    m.function = "-[KorvelProbe machine:]";
    m.line = __LINE__;
    Dict details{{"Summary", DeviceUtil::deviceSummary()}};
    m.message = logWorkflow("Probe", &details);
    std::printf("line: %s\n", QZLogFormatter().formatLine(m).c_str());
    Logger::shared().flush();
    return kProbeOk;
}

const ProbeCommandRegistration registration({"machine", "", runMachine, "machine facts and a sample log line"});

}  // namespace

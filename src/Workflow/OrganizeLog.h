#pragma once
// The organise workflow's log line for a failed service request, shared by its requests so
// every failure reads the same: the message, the request's path, the error and any
// parameters. Thread-safety: a pure function of its arguments; logging is thread-safe.
#include <string>
#include <string_view>

#include "Platform/Log.h"
#include "Utils/QZLogFormatter.h"

namespace korvel {

inline void logOrganizeNetworkFailure(std::string_view message, const std::string& path, const Error& error,
                                      const Dict* params = nullptr) {
    Dict details{{"URL", path}, {"Error", error.text()}};
    if (params) details.set("Params", QZLogFormatter::stringForLogging(*params));
    KLOG_ERROR("{}", logNetwork(message, details));
}

}  // namespace korvel

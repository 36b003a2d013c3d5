#pragma once
// The application's log: the file logger in the logs folder with the log line layout,
// attached to the shared logger. The application delegate keeps the returned logger for the
// log upload (roll, closed files) and the crash report (tail).
#include <filesystem>
#include <memory>

#include "Platform/FileLogger.h"

namespace korvel {

std::shared_ptr<FileLogger> startApplicationFileLogger();
// The same in another folder (tools, tests).
std::shared_ptr<FileLogger> startApplicationFileLogger(const std::filesystem::path& folder);

}  // namespace korvel

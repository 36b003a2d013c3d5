/*
 * Builds a file logger whose lines are laid out by a QZLogFormatter and adds it to the shared
 * logger as a sink.
 */
#include "Utils/ApplicationLog.h"

#include "Utils/ApplicationHelper.h"
#include "Utils/QZLogFormatter.h"

namespace korvel {

std::shared_ptr<FileLogger> startApplicationFileLogger() {
    return startApplicationFileLogger(ApplicationHelper::logsDirectory());
}

std::shared_ptr<FileLogger> startApplicationFileLogger(const std::filesystem::path& folder) {
    auto formatter = std::make_shared<QZLogFormatter>();
    // The lambda holds its own reference to the formatter, which therefore lives as long as the
    // logger can call it.
    auto logger =
        std::make_shared<FileLogger>(folder, [formatter](const LogMessage& m) { return formatter->formatLine(m); });
    Logger::shared().addSink(logger);
    return logger;
}

}  // namespace korvel

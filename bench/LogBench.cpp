// The time a log call takes in the calling thread with the file logger attached. An Info
// call only queues its message (the writer thread formats and writes it), so it must stay
// far below the Error call, which waits until its line is in the file.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>

#include "Platform/FileLogger.h"
#include "Platform/Log.h"
#include "Utils/QZLogFormatter.h"

using namespace korvel;

namespace {

struct AttachedFileLogger {
    AttachedFileLogger() {
        std::random_device rd;
        folder = std::filesystem::temp_directory_path() / ("korvel-logbench-" + std::to_string(rd()));
        auto formatter = std::make_shared<QZLogFormatter>([] { return LogContext{"42", "7", "C0FFEE"}; });
        logger =
            std::make_shared<FileLogger>(folder, [formatter](const LogMessage& m) { return formatter->formatLine(m); });
        Logger::shared().addSink(logger);
    }
    ~AttachedFileLogger() {
        Logger::shared().removeSink(logger);
        logger.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    std::filesystem::path folder;
    std::shared_ptr<FileLogger> logger;
};

struct Publisher {
    void info(int64_t n) {
        KLOG_INFO("{}", logVideoPipeline("Encoded clip", Dict{{"Clip", n}, {"File", "clip one.mp4"}}));
    }
    void error(int64_t n) {
        KLOG_ERROR("{}", logNetwork("Failed to load teams", Dict{{"URL", "/api/v2/teams"}, {"Attempt", n}}));
    }
};

void BM_InfoLogCallWithFileLogger(benchmark::State& state) {
    AttachedFileLogger attached;
    Publisher p;
    int64_t n = 0;
    for (auto _ : state) p.info(++n);
    // Draining the queue is the writer's work, not the caller's: outside the timed loop.
    Logger::shared().flush();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoLogCallWithFileLogger);

void BM_ErrorLogCallWithFileLogger(benchmark::State& state) {
    AttachedFileLogger attached;
    Publisher p;
    int64_t n = 0;
    for (auto _ : state) p.error(++n);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ErrorLogCallWithFileLogger);

}  // namespace

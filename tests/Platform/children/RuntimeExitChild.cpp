// A small program that ends while the runtime is busy, for the tests that check what the
// runtime does at process exit. Usage:
//   runtime_exit_child post              posts to the main and global queues from another
//                                        thread every few microseconds while main returns
//   runtime_exit_child log <folder> <count> <return|exit>
//                                        writes count Info lines to a log file in folder,
//                                        then returns from main or calls exit(0)
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "Platform/Dispatch.h"
#include "Platform/FileLogger.h"
#include "Platform/Log.h"

using namespace korvel;

namespace {

int postWhileExiting() {
    std::atomic<bool> posting{false};
    std::thread([&posting] {
        posting = true;
        for (;;) {
            DispatchQueue::main()->async([] {});
            DispatchQueue::global()->async([] {});
            std::this_thread::sleep_for(std::chrono::microseconds(5));
        }
    }).detach();
    while (!posting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 0;
}

int logThenEnd(const char* folder, long count, const char* how) {
    auto sink = std::make_shared<FileLogger>(folder, [](const LogMessage& m) { return m.message; });
    Logger::shared().addSink(sink);
    for (long i = 0; i < count; ++i) KLOG_INFO("line {}", i);
    if (std::strcmp(how, "exit") == 0) std::exit(0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "post") == 0) return postWhileExiting();
    if (argc == 5 && std::strcmp(argv[1], "log") == 0) return logThenEnd(argv[2], std::atol(argv[3]), argv[4]);
    return 2;
}

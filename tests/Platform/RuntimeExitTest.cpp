// What the runtime does while the process exits: shared queues still in use by other
// threads, Info lines still waiting for the log writer. Each case runs a small program
// (also built with AddressSanitizer in a plain build) and looks at how it ended.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <cstring>
#include <random>

#include <unistd.h>

#include "Platform/ChildProcess.h"

using namespace korvel;

namespace fs = std::filesystem;

namespace {

// The program (built with AddressSanitizer in the sanitizer tree, where a use after free at
// exit shows).
std::vector<std::string> exitChildren() { return {RUNTIME_EXIT_CHILD}; }

// Runs the program to its end. A report of the sanitizer is printed unsymbolized: the
// symbolizer can hang in a process that is exiting.
ChildProcess::Result runChild(const std::string& program, std::vector<std::string> args) {
    ChildProcess child(program, std::move(args));
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.emplace_back(*e);
    env.emplace_back("ASAN_OPTIONS=symbolize=0:abort_on_error=0");
    child.setEnvironment(std::move(env));
    return child.run();
}

// A fresh folder, removed at the end of the case.
class TempFolder {
public:
    TempFolder() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("korvel-exit-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

size_t linesInFolder(const fs::path& folder) {
    size_t lines = 0;
    for (auto& entry : fs::directory_iterator(folder)) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) ++lines;
    }
    return lines;
}

}  // namespace

TEST(RuntimeAtExit, SharedQueuesOutliveStaticDestructionWhileOtherThreadsPost) {
    for (const auto& program : exitChildren()) {
        // The window is a few microseconds wide: a handful of runs shows a use after free.
        for (int run = 0; run < 8; ++run) {
            auto result = runChild(program, {"post"});
            ASSERT_TRUE(result.launched) << program;
            EXPECT_EQ(result.signal, 0) << program << " run " << run << "\n" << result.standardError;
            ASSERT_EQ(result.exitStatus, 0) << program << " run " << run << "\n" << result.standardError;
        }
    }
}

TEST(RuntimeAtExit, InfoLinesLoggedBeforeTheProcessEndsReachTheFile) {
    struct Case {
        int count;
        const char* how;
    } cases[] = {{1, "return"}, {100, "return"}, {5000, "return"}, {1, "exit"}, {100, "exit"}, {5000, "exit"}};
    for (const auto& program : exitChildren()) {
        for (const auto& c : cases) {
            TempFolder dir;
            auto result = runChild(program, {"log", dir.path().string(), std::to_string(c.count), c.how});
            ASSERT_EQ(result.exitStatus, 0) << program << "\n" << result.standardError;
            EXPECT_EQ(linesInFolder(dir.path()), size_t(c.count)) << c.count << " lines, then " << c.how;
        }
    }
}

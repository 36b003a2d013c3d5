/*
 * Runs the file logger in a fresh temporary folder with a clock that the tests set by hand, and
 * checks the names, contents and survival of its files. A file is made by the first line written
 * after construction or after a roll, and making it is also the moment when old closed files are
 * deleted. Tests therefore put closed files in place first, then log one line and look at the
 * folder. Further tests read the tail across files, roll while another thread writes, and go
 * through the shared Logger.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "Platform/FileLogger.h"
#include "Platform/Log.h"

using namespace korvel;

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Starts the name of each file that the logger counts as its own; named() and the expected lists
// build on it.
const std::string kBundle = "com.korvel.test";

// A time on one fixed day, taken as UTC by timegm, whatever the machine's time zone. tm_mon counts
// from 0, so 11 is December: at(18, 30) belongs to the name "2026-12-18 18-30".
system_clock::time_point at(int h, int m, int s = 0) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 18;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    return system_clock::from_time_t(timegm(&tm));
}

// A missing file reads as an empty string.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class FileLoggerTest : public ::testing::Test {
protected:
    // Also called by the table tests between cases: it picks a new random folder and sets the
    // clock back to 18:30:05.
    void SetUp() override {
        std::random_device rd;
        folder_ = fs::temp_directory_path() / ("korvel-logs-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(folder_);
        now_ = at(18, 30, 5);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    // The clock reads now_ at each call, so a test can move time on under a living logger. It
    // holds the fixture's address, so the logger must not outlive the test. The formatter puts
    // "line " before each message, which the expected texts and byte counts include.
    std::unique_ptr<FileLogger> make(uint64_t limit = FileLogger::kDefaultClosedFilesLimit) {
        FileLogger::Options o;
        o.closedFilesLimit = limit;
        o.bundleIdentifier = kBundle;
        o.clock = [this] { return now_.load(); };
        return std::make_unique<FileLogger>(
            folder_, [](const LogMessage& m) { return "line " + m.message; }, o);
    }

    // The flush puts the line on disk before the test reads the file.
    static void log(FileLogger& f, const std::string& text) {
        LogMessage m;
        m.message = text;
        f.write(m);
        f.flush();
    }

    fs::path named(const std::string& rest) const { return folder_ / (kBundle + " " + rest); }
    void touch(const std::string& rest, uint64_t size, char fill = 'x') const {
        std::ofstream(named(rest), std::ios::binary) << std::string(size, fill);
    }
    // A file of the given length without writing its bytes (sparse).
    void sparse(const std::string& rest, uint64_t size) const {
        // The file must exist before resize_file can stretch it; its reported size then counts
        // against the limit like that of a written file.
        std::ofstream(named(rest), std::ios::binary).close();
        fs::resize_file(named(rest), size);
    }
    std::vector<std::string> names(const std::vector<fs::path>& paths) const {
        std::vector<std::string> out;
        for (const auto& p : paths) out.push_back(p.filename().string());
        return out;
    }
    // A set, because a directory is listed in no fixed order.
    std::set<std::string> folderContents() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(folder_)) out.insert(e.path().filename().string());
        return out;
    }

    fs::path folder_;
    std::atomic<system_clock::time_point> now_;
};

TEST_F(FileLoggerTest, FileIsMadeOnTheFirstLineAndNamedAfterBundleAndMinute) {
    auto logger = make();
    EXPECT_TRUE(folderContents().empty());
    EXPECT_FALSE(logger->currentLogFile());
    // With no file open, a roll does nothing and returns an empty optional.
    EXPECT_FALSE(logger->rollLogFile());

    log(*logger, "one");
    now_ = at(18, 45);  // later lines stay in the file of its creation minute
    log(*logger, "two");
    ASSERT_TRUE(logger->currentLogFile());
    EXPECT_EQ(*logger->currentLogFile(), named("2026-12-18 18-30.log"));
    EXPECT_EQ(readAll(named("2026-12-18 18-30.log")), "line one\nline two\n");
    EXPECT_TRUE(logger->closedLogFiles().empty()) << "the open file is not a closed one";
}

TEST_F(FileLoggerTest, MissingFolderIsMade) {
    // Both make() and named() start from folder_, so logger and checks move to the missing folder
    // together.
    folder_ /= "nested/Korvel Velmoor";
    auto logger = make();
    log(*logger, "x");
    EXPECT_EQ(readAll(named("2026-12-18 18-30.log")), "line x\n");
}

TEST_F(FileLoggerTest, RollingClosesTheFileAndNeverOverwrites) {
    touch("2026-12-18 18-30.log", 3, 'o');  // an earlier run's file of the same minute
    auto logger = make();
    log(*logger, "a");
    // The minute's plain name is taken, so the new file gets the number 2. The clock stands still
    // in this test, which is why the file after the roll becomes number 3.
    EXPECT_EQ(*logger->currentLogFile(), named("2026-12-18 18-30 2.log"));
    EXPECT_EQ(readAll(named("2026-12-18 18-30.log")), "ooo");

    auto closed = logger->rollLogFile();
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, named("2026-12-18 18-30 2.log"));
    EXPECT_FALSE(logger->currentLogFile());
    EXPECT_FALSE(logger->rollLogFile()) << "nothing open, nothing to close";
    EXPECT_EQ(names(logger->closedLogFiles()),
              (std::vector<std::string>{kBundle + " 2026-12-18 18-30.log", kBundle + " 2026-12-18 18-30 2.log"}));

    log(*logger, "b");
    EXPECT_EQ(*logger->currentLogFile(), named("2026-12-18 18-30 3.log"));
    EXPECT_EQ(readAll(named("2026-12-18 18-30 2.log")), "line a\n");
    EXPECT_EQ(readAll(named("2026-12-18 18-30 3.log")), "line b\n");
}

TEST_F(FileLoggerTest, ClosedFilesOldestFirstAndOtherFilesLeftAlone) {
    // The order must go by number, not by text: as text, "18-30 10" would sort before "18-30 2".
    for (auto rest : {"2026-12-18 18-31.log", "2026-12-18 18-30 10.log", "2026-12-17 23-59.log", "2026-12-18 18-30.log",
                      "2026-12-18 18-30 2.log"})
        touch(rest, 10);
    // Near misses of the name pattern: a wrong ending, a number that is no number, a colon in the
    // time. At 1000 bytes each, they would push out all the closed files if they counted towards
    // the limit of 25.
    const std::set<std::string> aliens = {"other.log", kBundle + " notes.txt", kBundle + " 2026-12-18 18-30 x.log",
                                          kBundle + " 2026-12-18 18:30.log"};
    for (const auto& a : aliens) std::ofstream(folder_ / a) << std::string(1000, 'a');
    fs::create_directory(named("2026-12-18 18-29.log"));  // a folder, not a log file

    // Counted from the newest, 10 + 10 = 20 bytes fit into 25, and a third file would make 30.
    auto logger = make(25);  // room for two of the closed files
    EXPECT_EQ(names(logger->closedLogFiles()),
              (std::vector<std::string>{kBundle + " 2026-12-17 23-59.log", kBundle + " 2026-12-18 18-30.log",
                                        kBundle + " 2026-12-18 18-30 2.log", kBundle + " 2026-12-18 18-30 10.log",
                                        kBundle + " 2026-12-18 18-31.log"}));
    now_ = at(18, 32);
    log(*logger, "new");
    EXPECT_EQ(names(logger->closedLogFiles()),
              (std::vector<std::string>{kBundle + " 2026-12-18 18-30 10.log", kBundle + " 2026-12-18 18-31.log"}));
    auto left = folderContents();
    for (const auto& a : aliens) EXPECT_TRUE(left.count(a)) << a;
    EXPECT_TRUE(left.count(kBundle + " 2026-12-18 18-29.log"));
}

TEST_F(FileLoggerTest, OldestClosedFilesBeyondTheLimitGoWhenANewFileIsMade) {
    struct Case {
        const char* name;
        uint64_t limit;
        std::vector<uint64_t> sizes;  // closed files, oldest first
        size_t kept;                  // how many of the newest survive
    };
    // Sizes are added up from the newest file back, and the first one that crosses the limit goes
    // with all older ones. For {60, 30, 30}, 30 + 30 = 60 fits and 120 does not, so two stay. For
    // {10, 101} the newest is already too large, and the older 10 goes too although it would fit
    // alone.
    const std::vector<Case> cases = {
        {"all fit", 100, {30, 30, 40}, 3},
        {"oldest crosses the limit", 100, {60, 30, 30}, 2},
        {"only the newest fits", 100, {1, 1, 100}, 1},
        {"newest alone is beyond", 100, {10, 101}, 0},
        {"no room at all", 0, {1, 1}, 0},
    };
    for (const auto& c : cases) {
        // Renews the folder by hand, since the framework does so only once per test and files of
        // the last case would count in this one.
        TearDown();
        SetUp();
        // The index becomes the minute, so a later size in the list belongs to a newer file.
        for (size_t i = 0; i < c.sizes.size(); ++i) touch(fmt::format("2026-12-18 17-{:02}.log", i), c.sizes[i]);
        auto logger = make(c.limit);
        EXPECT_EQ(logger->closedLogFiles().size(), c.sizes.size()) << c.name << ": nothing goes before a new file";
        log(*logger, "first line of the new file");
        auto closed = names(logger->closedLogFiles());
        std::vector<std::string> expected;
        // Skips the files that must be gone: with three sizes and two kept, it starts at 1 and
        // expects 17-01 and 17-02.
        for (size_t i = c.sizes.size() - c.kept; i < c.sizes.size(); ++i)
            expected.push_back(fmt::format("{} 2026-12-18 17-{:02}.log", kBundle, i));
        EXPECT_EQ(closed, expected) << c.name;
        EXPECT_EQ(readAll(*logger->currentLogFile()), "line first line of the new file\n") << c.name;
    }
}

TEST_F(FileLoggerTest, OpenFileIsNeverDeletedHoweverLarge) {
    auto logger = make(100);
    for (int i = 0; i < 50; ++i) log(*logger, std::string(20, 'z'));  // 1100 bytes in the open file
    touch("2026-12-18 18-00.log", 10);
    // The small file was made after the logger, so the list reflects the folder at the time of the
    // call.
    EXPECT_EQ(logger->closedLogFiles().size(), 1u);
    // Taken before the roll, after which there is no current file to ask for.
    auto open = *logger->currentLogFile();
    logger->rollLogFile();
    now_ = at(18, 31);
    log(*logger, "next");
    // The big file, now closed, is beyond the limit and goes with the older one; the new one stays.
    EXPECT_TRUE(logger->closedLogFiles().empty());
    EXPECT_FALSE(fs::exists(open));
    EXPECT_EQ(readAll(named("2026-12-18 18-31.log")), "line next\n");
}

TEST_F(FileLoggerTest, TheRealTwentyMebibyteLimitWithSparseFiles) {
    const uint64_t MiB = 1 << 20;
    struct Case {
        std::vector<uint64_t> sizes;
        size_t kept;
    };
    // With 8 MiB files, two make 16 MiB and fit, while a third would make 24. In the last case the
    // one-byte file is the newest and stays.
    const std::vector<Case> cases = {
        {{5 * MiB, 5 * MiB, 5 * MiB, 5 * MiB}, 4},     // exactly 20 MiB in all stays
        {{1, 5 * MiB, 5 * MiB, 5 * MiB, 5 * MiB}, 4},  // one byte beyond: the oldest goes
        {{8 * MiB, 8 * MiB, 8 * MiB}, 2},
        {{21 * MiB, 1}, 1},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        for (size_t i = 0; i < c.sizes.size(); ++i) sparse(fmt::format("2026-12-18 17-{:02}.log", i), c.sizes[i]);
        auto logger = make();
        log(*logger, "x");
        EXPECT_EQ(logger->closedLogFiles().size(), c.kept);
        for (size_t i = 0; i < c.sizes.size(); ++i)
            EXPECT_EQ(fs::exists(named(fmt::format("2026-12-18 17-{:02}.log", i))), i >= c.sizes.size() - c.kept) << i;
    }
}

TEST_F(FileLoggerTest, TailAcrossFilesOldestTextFirst) {
    auto logger = make();
    EXPECT_EQ(logger->tailOfLogs(100), "");
    log(*logger, "alpha");
    logger->rollLogFile();
    log(*logger, "bravo");
    logger->rollLogFile();
    LogMessage m;
    m.message = "charlie";
    logger->write(m);  // not yet flushed: the tail still holds it
    EXPECT_EQ(logger->tailOfLogs(1000), "line alpha\nline bravo\nline charlie\n");
    // "line charlie" and its newline take 13 of the 16 bytes; the other 3 are the end of the file
    // before it.
    EXPECT_EQ(logger->tailOfLogs(16), "vo\nline charlie\n");
    EXPECT_EQ(logger->tailOfLogs(0), "");
    log(*logger, "\xC3\x84rger");  // "Ärger": a cut inside the two-byte character is dropped
    // The sixth byte from the end is the second half of the two-byte character, so only five bytes
    // come back.
    EXPECT_EQ(logger->tailOfLogs(6), "rger\n");
    EXPECT_EQ(logger->tailOfLogs(7), "\xC3\x84rger\n");
}

TEST_F(FileLoggerTest, RollingWhileAnotherThreadWritesLosesAndSplitsNoLine) {
    // No limit in practice: a deleted file would look like lost lines.
    auto logger = make(UINT64_MAX);
    const int lines = 5000;
    std::atomic<int> written{0}, rolls{0};
    std::thread writer([&] {
        for (int i = 0; i < lines; ++i) {
            // Let the roller keep up to one chunk behind, so rolls land amid writes.
            while (i % 50 == 0 && rolls < i / 50 - 1) std::this_thread::yield();
            LogMessage m;
            m.message = fmt::format("{} {}", i, std::string(40, 'p'));
            logger->write(m);
            // Flushing only some lines lets a roll meet text that is still buffered, which must
            // end up in the file being closed.
            if (i % 7 == 0) logger->flush();
            written = i + 1;
        }
        logger->flush();
    });
    // Roll about every 50 lines, as often as the writer lets, while it writes.
    int lastRoll = 0;
    while (written < lines) {
        if (written - lastRoll >= 50 && logger->rollLogFile()) {
            ++rolls;
            lastRoll = written;
            logger->closedLogFiles();
        }
        std::this_thread::yield();
    }
    writer.join();
    // Closes the last file, if one is open, so that its lines are in the list read below.
    logger->rollLogFile();
    std::vector<bool> seen(lines, false);
    for (const auto& f : logger->closedLogFiles()) {
        std::istringstream in(readAll(f));
        std::string line;
        while (std::getline(in, line)) {
            int n = -1;
            ASSERT_EQ(sscanf(line.c_str(), "line %d", &n), 1) << line;
            // Comparing the whole line finds torn and merged lines; seen finds a line written
            // twice, and the count at the end a lost one.
            ASSERT_EQ(line, fmt::format("line {} {}", n, std::string(40, 'p')));
            ASSERT_FALSE(seen[n]) << n;
            seen[n] = true;
        }
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), lines);
    // Without a single roll, the checks above would prove nothing about rolling.
    EXPECT_GT(rolls, 0);
}

TEST_F(FileLoggerTest, ErrorIsInTheFileWhenTheCallReturns) {
    std::shared_ptr<FileLogger> logger = make();
    Logger::shared().addSink(logger);
    for (int i = 0; i < 500; ++i) KLOG_INFO("info {}", i);
    // Nothing flushes here: the error itself must bring the buffered info lines to disk, in order,
    // before the call returns.
    KLOG_ERROR("the error");
    std::string text = readAll(*logger->currentLogFile());
    // Removed before the checks, since a failing ASSERT leaves the test at once and the sink would
    // stay on the shared Logger.
    Logger::shared().removeSink(logger);
    const std::string last = "line info 499\nline the error\n";
    // Keeps the unsigned subtraction below from wrapping around when the text is too short.
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

TEST_F(FileLoggerTest, UnwritableFolderDropsLinesQuietly) {
    // A plain file in the folder's place makes creation fail even for root, whom permission bits
    // would not stop.
    std::ofstream(folder_ / "plain-file") << "x";
    FileLogger::Options o;
    o.bundleIdentifier = kBundle;
    FileLogger logger(folder_ / "plain-file", {}, o);
    log(logger, "lost");
    EXPECT_FALSE(logger.currentLogFile());
    EXPECT_TRUE(logger.closedLogFiles().empty());
    EXPECT_EQ(logger.tailOfLogs(10), "");
}

}  // namespace

/*
 * Checks complete log lines from the logging call to the file, together with the machine facts
 * printed at their end. Fixtures swap the process-wide sources of those facts, the logger's sinks
 * and its clock for fixed ones, and put them back in TearDown, so tests don't affect each other. A
 * test first fills a FakeRoot, hands it to use, and only then formats lines or asks DeviceUtil.
 * The later tests send messages through the shared logger, first into a recording sink and then
 * into the real application log inside a sandboxed folder.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "BuildConfig.h"
#include "Platform/Log.h"
#include "Utils/ApplicationLog.h"
#include "Utils/DeviceUtil.h"
#include "Utils/PreferenceController.h"
#include "Utils/QZLogFormatter.h"
#include "support/XdgSandbox.h"

using namespace korvel;

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// A folder standing in for the machine's root, filled with fixture files.
class FakeRoot {
public:
    // Two random numbers in the name keep test processes running at the same time out of each
    // other's folders.
    FakeRoot() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("korvel-root-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~FakeRoot() {
        // With an error code remove_all reports failure instead of throwing, which in a destructor
        // would end the program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    void write(const std::string& absolute, const std::string& text) const {
        // Joining an absolute path with / would discard path_ and point at the machine's real
        // file, so the leading slash is removed first: /etc/os-release becomes etc/os-release
        // below the fake root.
        fs::path p = path_ / fs::path(absolute).relative_path();
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // any lookup. A string is written by its length, so the zero byte in the device tree
        // fixture is kept.
        std::ofstream(p, std::ios::binary) << text;
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Base for tests that replace where DeviceUtil reads from. The sources are shared by the whole
// process, so they are reset after each test, even when a failed ASSERT leaves the test early.
class WithDeviceSources : public ::testing::Test {
protected:
    void TearDown() override { DeviceUtil::setSourcesForTesting({}); }
    // The FakeRoot must stay alive for as long as device facts are looked up, as its destructor
    // deletes the files. The defaults are 8 CPUs and 8 GiB.
    void use(const FakeRoot& root, long cpus = 8, uint64_t memory = 8ull << 30) {
        DeviceUtil::setSourcesForTesting({root.path(), [cpus] { return cpus; }, [memory] { return memory; }});
    }
};

// Builds a UTC time from calendar fields. tm counts years from 1900 and months from 0, so December
// 2026 is stored as 126 and 11. Milliseconds are added at the end because time_t holds whole
// seconds here.
system_clock::time_point at(int year, int month, int day, int h, int m, int s, int ms) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    // timegm reads the fields as UTC; mktime would apply the local zone and make the expected
    // texts depend on the machine.
    return system_clock::from_time_t(timegm(&tm)) + milliseconds(ms);
}

using LogLine = WithDeviceSources;
using DeviceFacts = WithDeviceSources;

// Compares the entire line, so a change to the order, spacing or quoting of any field shows up
// here. VERSION_ID 12 is filled up to 12.0.0, and the model is quoted because vendor and product
// are joined by a blank.
TEST_F(LogLine, WholeLineWithFixedClockAndContext) {
    FakeRoot root;
    root.write("/etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
    root.write("/sys/class/dmi/id/sys_vendor", "LENOVO\n");
    root.write("/sys/class/dmi/id/product_name", "ThinkPad X1\n");
    use(root);
    QZLogFormatter formatter([] { return LogContext{"42", "7", "C0FFEE-1"}; });
    LogMessage m;
    m.flag = LogFlagInfo;
    m.timestamp = at(2026, 12, 18, 18, 30, 5, 123);
    m.function = "-[MainViewController startImport:]";
    m.line = 12;
    Dict details{{"Files", 2}, {"Source", "My DVD"}};
    m.message = logWorkflow("ProjectStart", &details);
    const std::string expected =
        std::string("2026-12-18 18:30:05,123 [INFO] [MainViewController.startImport:12] "
                    "Type=Workflow,Event=ProjectStart,Details=[Files=2,Source=\"My DVD\"] "
                    "App=") +
        KORVEL_LOG_APP_IDENTIFIER +
        ",AuthUser=42,CurrentTeam=7,Session=C0FFEE-1,Attributes=[Version=" + KORVEL_SHORT_VERSION + "." +
        KORVEL_BUILD_NUMBER + ",OsVersion=12.0.0,Model=\"LENOVO ThinkPad X1\"]";
    EXPECT_EQ(formatter.formatLine(m), expected);
}

TEST_F(LogLine, MissingContextFieldsAndForgedLines) {
    FakeRoot root;
    root.write("/etc/os-release", "VERSION_ID=12\n");
    use(root);
    LogContext context;
    // Captures context by reference, so assigning to it further down changes what this same
    // formatter prints.
    QZLogFormatter formatter([&] { return context; });
    LogMessage m;
    m.flag = LogFlagError;
    m.timestamp = at(2026, 1, 2, 3, 4, 5, 6);
    m.function = "+[KorvelClient load:]";
    m.line = 7;
    // The second half copies the layout of a genuine entry. Left unescaped, it would look like a
    // separate line in the log.
    m.message = "Failed\n2026-01-02 03:04:05,006 [INFO] forged\r";
    std::string line = formatter.formatLine(m);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    EXPECT_NE(line.find("[KorvelClient.load:7] Failed\\n2026-01-02 03:04:05,006 [INFO] forged\\r App="),
              std::string::npos)
        << line;
    // A missing user leaves its field empty, while a missing team or session prints (null).
    EXPECT_NE(line.find(",AuthUser=,CurrentTeam=(null),Session=(null),Attributes=[Version="), std::string::npos)
        << line;
    EXPECT_NE(line.find(",Model=Unknown]"), std::string::npos) << line;

    // The preferences are read anew for every line.
    context = LogContext{"u1", std::nullopt, "s\n2"};
    line = formatter.formatLine(m);
    EXPECT_NE(line.find(",AuthUser=u1,CurrentTeam=(null),Session=s\\n2,"), std::string::npos) << line;
}

TEST(LogLineFields, LevelsAndLocations) {
    // Flags are matched as whole values, not tested bit by bit: 3 combines the bits of ERROR and
    // WARN, yet gives VERBOSE.
    const std::vector<std::pair<int, std::string>> levels = {
        {1, "ERROR"}, {2, "WARN"}, {4, "INFO"}, {8, "DEBUG"}, {0, "VERBOSE"}, {3, "VERBOSE"}, {16, "VERBOSE"}};
    for (const auto& [flag, name] : levels) EXPECT_EQ(QZLogFormatter::levelName(flag), name) << flag;

    // The results fit a rule that drops two characters at each end and turns the first blank into
    // a dot. For "-[A b]" that removes "b]" and leaves "A.", and texts too short for it give an
    // empty name.
    const std::vector<std::pair<std::string, std::string>> locations = {
        {"-[Class operation:]", "Class.operation"},
        {"+[Class operation:]", "Class.operation"},
        {"-[A b]", "A."},  // no trailing colon: the rule eats the last character
        {"-[Stage run:with:]", "Stage.run:with"},
        {"-[]", ""},
        {"", ""},
    };
    for (const auto& [function, name] : locations) EXPECT_EQ(QZLogFormatter::locationName(function), name) << function;
}

// __PRETTY_FUNCTION__ names the function it stands in, so it must be used directly in these
// methods. One is static and one is not, which is what decides between the + and - marks.
struct NamedCaller {
    static std::string classLevel(int) { return logFunctionName(__PRETTY_FUNCTION__); }
    std::string instanceLevel() const { return logFunctionName(__PRETTY_FUNCTION__); }
};

TEST(LogLineFields, OperationNamesMarkClassLevelOperations) {
    // What the compiler itself writes, then its forms by hand.
    EXPECT_EQ(NamedCaller::classLevel(1), "+[NamedCaller classLevel:]");
    EXPECT_EQ(NamedCaller().instanceLevel(), "-[NamedCaller instanceLevel:]");
    // The return type may itself contain blanks and ::, so the class can't be found at the first
    // ::. Only the innermost class is kept, a free function gets Global, and a lambda takes the
    // name of the function around it. The colon is added even without parameters, which suits
    // locationName, as that drops the last two characters.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"static void KorvelClient::load(int)", "+[KorvelClient load:]"},
        {"static std::vector<std::basic_string<char> > VolumeManager::findDvds(bool)", "+[VolumeManager findDvds:]"},
        {"void RemovableDrive::cancelSearch()", "-[RemovableDrive cancelSearch:]"},
        {"const std::string& ns::Stage::name() const", "-[Stage name:]"},
        {"int main()", "-[Global main:]"},
        // The two compilers name anonymous namespaces and lambdas differently.
        {"static int {anonymous}::Probe::run(int)", "+[Probe run:]"},
        {"static int (anonymous namespace)::Probe::run(int)", "+[Probe run:]"},
        {"void (anonymous namespace)::Probe::stop() const", "-[Probe stop:]"},
        {"Stage::start()::<lambda()>", "-[Stage start:]"},
        {"auto Stage::start()::(anonymous class)::operator()() const", "-[Stage start:]"},
    };
    for (const auto& [pretty, name] : cases) EXPECT_EQ(logFunctionName(pretty.c_str()), name) << pretty;
    // Either mark leaves the same location field.
    EXPECT_EQ(QZLogFormatter::locationName(NamedCaller::classLevel(1)), "NamedCaller.classLevel");
}

TEST(LogLineFields, TimestampsInGmtWithMilliseconds) {
    // Times are rounded down, also before 1970. One microsecond before 18:30:00 gives
    // 18:29:59,999, and one millisecond before the epoch gives 1969; cutting toward zero would
    // print 1970 there.
    const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
        {system_clock::time_point{}, "1970-01-01 00:00:00,000"},
        {at(2024, 2, 29, 23, 59, 59, 999), "2024-02-29 23:59:59,999"},
        {at(2026, 12, 18, 18, 30, 0, 0) + microseconds(999), "2026-12-18 18:30:00,000"},
        {at(2026, 12, 18, 18, 30, 0, 0) - microseconds(1), "2026-12-18 18:29:59,999"},
        {system_clock::time_point{} - milliseconds(1), "1969-12-31 23:59:59,999"},
    };
    // The local zone must not matter.
    const char* old = getenv("TZ");
    // Copied because setenv may invalidate the pointer from getenv. Afterwards old only tells
    // whether TZ was set at all, which differs from being set to an empty text.
    std::string saved = old ? old : "";
    setenv("TZ", "America/New_York", 1);
    tzset();
    // EXPECT rather than ASSERT matters here: an early return would leave the New York zone in
    // place for later tests.
    for (const auto& [t, text] : cases) EXPECT_EQ(QZLogFormatter::timestampText(t), text);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Collects the formatted lines in the order the logger writes them.
class RecordingSink : public LogSink {
public:
    // Keeps only a reference, so the formatter must outlive every write to this sink.
    explicit RecordingSink(const QZLogFormatter& f) : formatter_(f) {}
    void write(const LogMessage& m) override {
        std::lock_guard g(mutex_);
        lines_.push_back(formatter_.formatLine(m));
    }
    // Returns a copy made under the lock, so callers can walk through it while the logger may
    // still be writing.
    std::vector<std::string> lines() {
        std::lock_guard g(mutex_);
        return lines_;
    }

private:
    const QZLogFormatter& formatter_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The class and method names end up in the log lines and are matched by the tests below, so
// renaming them breaks those checks. The finished text is passed as an argument to "{}" so that
// braces inside it aren't taken for placeholders.
struct PublishStep {
    void run(int n) { KLOG_INFO("{}", logWorkflow("Step", Dict{{"N", n}})); }
    void fail() { KLOG_ERROR("{}", logNetwork("Failed to load teams", Dict{{"URL", "/api/v2/teams"}})); }
};

class LogLineThroughLogger : public WithDeviceSources {
protected:
    // Sinks go first, so nothing is recorded while the clock and device sources are being reset.
    // This override replaces the base version, which therefore has to be called explicitly.
    void TearDown() override {
        Logger::shared().removeAllSinks();
        Logger::shared().setClockForTesting({});
        WithDeviceSources::TearDown();
    }
};

TEST_F(LogLineThroughLogger, ErrorAfterManyInfosIsWrittenAfterThemBeforeTheCallReturns) {
    FakeRoot root;
    root.write("/etc/os-release", "VERSION_ID=12\n");
    use(root);
    QZLogFormatter formatter([] { return LogContext{"42", "7", "S"}; });
    auto sink = std::make_shared<RecordingSink>(formatter);
    Logger::shared().addSink(sink);
    Logger::shared().setClockForTesting([] { return at(2026, 12, 18, 18, 30, 0, 0); });

    PublishStep step;
    const int infos = 2000;
    for (int i = 0; i < infos; ++i) step.run(i);
    step.fail();
    // No flush: the Error must already be written, after every Info before it.
    auto lines = sink->lines();
    // Must be an ASSERT, because the loops below index up to infos - 1.
    ASSERT_EQ(lines.size(), size_t(infos + 1));
    for (int i = 0; i < infos; ++i) ASSERT_NE(lines[i].find("[INFO] [PublishStep.run:"), std::string::npos) << lines[i];
    // Entry i must carry N=i, which proves the order and not just the count. The closing bracket
    // keeps N=1 from also matching N=10.
    for (int i = 0; i < infos; ++i)
        ASSERT_NE(lines[i].find("Details=[N=" + std::to_string(i) + "] "), std::string::npos) << lines[i];
    // rfind with position 0 can only match at the start, so a result of 0 means "starts with".
    EXPECT_EQ(lines.back().rfind("2026-12-18 18:30:00,000 [ERROR] [PublishStep.fail:", 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find("] Type=Network,Message=Failed to load teams,Details=[URL=/api/v2/teams] App="),
              std::string::npos)
        << lines.back();
}

// Points the XDG folders at a fresh folder for one test and back afterwards.
class WithXdgFolders : public LogLineThroughLogger {
protected:
    // As a member it is set up before the test body and torn down after TearDown, so the sinks are
    // already removed when the sandbox goes away.
    XdgSandbox sandbox_;
};

TEST_F(WithXdgFolders, ApplicationLogWritesTheStoredPreferencesIntoTheLogsFolder) {
    PreferenceController::setUserId("42");
    PreferenceController::setLastTeam(std::nullopt);
    PreferenceController::setSessionId("S-1");
    // Started after the preferences are stored and before the fixed clock is set.
    auto logger = startApplicationFileLogger();
    Logger::shared().setClockForTesting([] { return at(2026, 12, 18, 18, 30, 0, 250); });

    PublishStep step;
    // Logged as an Error on purpose: the file is read below without a flush, relying on errors
    // being written before the call returns.
    step.fail();
    // User and team swap between present and missing, so the second line shows that stored
    // preferences are read for each line, not once at the start.
    PreferenceController::setUserId(std::nullopt);
    PreferenceController::setLastTeam("7");
    step.fail();

    auto file = logger->currentLogFile();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->parent_path(), sandbox_.root() / "state" / "Korvel Velmoor");
    // Named after the bundle and the real UTC minute of its making (the clock above only stamps lines).
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
    const std::string name = file->filename().string();
    // Only the day is compared, so the minute may change between making the file and this check.
    EXPECT_EQ(name.rfind(std::string(KORVEL_BUNDLE_IDENTIFIER) + " " + day + " ", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".log") << name;
    std::ifstream in(*file);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_EQ(first.rfind("2026-12-18 18:30:00,250 [ERROR] [PublishStep.fail:", 0), 0u) << first;
    EXPECT_NE(first.find(" App=" KORVEL_LOG_APP_IDENTIFIER
                         ",AuthUser=42,CurrentTeam=(null),Session=S-1,Attributes=[Version="),
              std::string::npos)
        << first;
    EXPECT_NE(second.find(",AuthUser=,CurrentTeam=7,Session=S-1,"), std::string::npos) << second;
}

TEST_F(DeviceFacts, MachineFactsFromFixtureFiles) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::optional<std::string> osVersion;
        std::string versionNumber;  // empty: from the kernel, only its shape is checked
        std::string model;
        double ghz;
    };
    // Version parts are read as numbers and filled up to three, so 22.04 becomes 22.4.0. The
    // vendor is left out when the product already begins with it, as with QEMU. Speeds come in
    // different units: 3400000 kHz from cpufreq and 2445.406 MHz from cpuinfo give 3.4 and
    // 2.445406 GHz, and 0 stands for no speed found.
    const std::vector<Case> cases = {
        {"debian with firmware tables",
         {{"/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n"},
          {"/sys/class/dmi/id/sys_vendor", "LENOVO\n"},
          {"/sys/class/dmi/id/product_name", "ThinkPad X1\n"},
          {"/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3400000\n"}},
         "12",
         "12.0.0",
         "LENOVO ThinkPad X1",
         3.4},
        {"bare two-part version, product names its vendor, cpuinfo speed",
         {{"/etc/os-release", "# comment\nVERSION_ID=22.04\n"},
          {"/sys/class/dmi/id/sys_vendor", "QEMU"},
          {"/sys/class/dmi/id/product_name", "QEMU Standard PC (i440FX + PIIX, 1996)\n"},
          {"/proc/cpuinfo", "processor\t: 0\nmodel name\t: Virtual CPU\ncpu MHz\t\t: 2445.406\n"}},
         "22.04",
         "22.4.0",
         "QEMU Standard PC (i440FX + PIIX, 1996)",
         2.445406},
        {"single quotes, fallback os-release, device tree model",
         {{"/usr/lib/os-release", "VERSION_ID='3.19.1'\n"},
          {"/proc/device-tree/model", std::string("Raspberry Pi 4 Model B Rev 1.4\0", 31)}},
         "3.19.1",
         "3.19.1",
         "Raspberry Pi 4 Model B Rev 1.4",
         0},
        {"nothing readable", {}, std::nullopt, "", DeviceUtil::kFallbackModel, 0},
        {"rolling release without a version",
         {{"/etc/os-release", "NAME=Arch\nBUILD_ID=rolling\n"}, {"/sys/class/dmi/id/sys_vendor", "Acme\n"}},
         std::nullopt,
         "",
         "Acme",
         0},
    };
    for (const auto& c : cases) {
        // A new root for each case keeps files of one case from filling gaps in the next.
        FakeRoot root;
        for (const auto& [file, text] : c.files) root.write(file, text);
        use(root);
        EXPECT_EQ(DeviceUtil::osVersion(), c.osVersion) << c.name;
        std::string number = ProcessInfoHelper::operatingSystemVersionStringNumber();
        if (c.versionNumber.empty()) {
            int a, b, d;
            char tail;
            // Three matches mean exactly three numbers with nothing behind them. A text like
            // 6.1.0-13 would also fill tail, giving 4.
            EXPECT_EQ(sscanf(number.c_str(), "%d.%d.%d%c", &a, &b, &d, &tail), 3) << c.name << ": " << number;
        } else {
            EXPECT_EQ(number, c.versionNumber) << c.name;
        }
        EXPECT_EQ(DeviceUtil::hardwareModel(), c.model) << c.name;
        // Allows for tiny rounding differences from converting kHz or MHz to GHz.
        EXPECT_DOUBLE_EQ(DeviceUtil::cpuSpeedGHz(), c.ghz) << c.name;
    }
}

TEST_F(DeviceFacts, SummaryAndMemory) {
    FakeRoot root;
    root.write("/etc/os-release", "VERSION_ID=\"12\"\n");
    root.write("/sys/class/dmi/id/sys_vendor", "LENOVO\n");
    root.write("/sys/class/dmi/id/product_name", "ThinkPad X1\n");
    // Chosen just under a rounding limit: 2.449999 GHz printed with one decimal gives 2.4, where
    // anything above 2.45 would give 2.5.
    root.write("/proc/cpuinfo", "cpu MHz\t\t: 2449.999\n");
    use(root, 8, 8ull << 30);
    EXPECT_EQ(DeviceUtil::megabytesOfRam(), 8192u);
    EXPECT_EQ(DeviceUtil::numberOfCpus(), 8);
    EXPECT_EQ(DeviceUtil::deviceSummary(),
              "OSVersion=12,Model='LENOVO ThinkPad X1',NumberOfCPUs=8,CPUSpeedGHz=2.4,MegabytesMemory=8192");

    FakeRoot empty;
    // A negative CPU count is reported as 0. The memory is one byte short of a megabyte, 1048575
    // bytes, and whole-number division makes that 0 rather than rounding up to 1.
    use(empty, -1, (1ull << 20) - 1);
    EXPECT_EQ(DeviceUtil::megabytesOfRam(), 0u);
    EXPECT_EQ(DeviceUtil::numberOfCpus(), 0);
    EXPECT_EQ(DeviceUtil::deviceSummary(),
              "OSVersion=(null),Model='Unknown',NumberOfCPUs=0,CPUSpeedGHz=0.0,MegabytesMemory=0");
}

// Uses no fixture and depends on the others having reset the sources. Real values differ between
// machines, so it only checks that something plausible comes back.
TEST(DeviceUtilRealMachine, FactsAreSane) {
    EXPECT_GT(DeviceUtil::numberOfCpus(), 0);
    EXPECT_GT(DeviceUtil::megabytesOfRam(), 0u);
    EXPECT_FALSE(DeviceUtil::hardwareModel().empty());
}

}  // namespace

/*
 * Checks PreferenceController against a real preferences file. Tests store values through the
 * setters or put text straight on disk, call reload so that the file is read again, and compare
 * the getters with what was stored or with the registered defaults. The controller is used through
 * static functions, so defaults changed by one test would carry over; the fixture registers the
 * standard ones before and after each test. Tests about reported problems attach a capturing log
 * sink and poll it, because the messages are written on another thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "BuildConfig.h"
#include "Platform/Log.h"
#include "Platform/RunLoop.h"
#include "Platform/Value.h"
#include "Utils/ApplicationHelper.h"
#include "Utils/PreferenceController.h"
#include "support/XdgSandbox.h"

using namespace korvel;

namespace fs = std::filesystem;
using PC = PreferenceController;

namespace {

// A file that cannot be opened reads as an empty string, on which the JSON parse in the tests
// throws.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the whole text is on disk before
    // a caller reloads.
    std::ofstream(path, std::ios::binary) << text;
}

// Collects the messages of the log lines written while it is attached.
class CapturingSink : public LogSink {
public:
    explicit CapturingSink(std::function<void()> duringWrite = {}) : duringWrite_(std::move(duringWrite)) {}
    void write(const LogMessage& message) override {
        // Runs before the lock is taken, so the hook may do work of its own, even count messages,
        // without blocking on this mutex.
        if (duringWrite_) duringWrite_();
        std::lock_guard lock(mutex_);
        messages_.push_back(message.message);
    }
    // Counts messages, not occurrences: one message holding the text twice counts once. The lock
    // is needed because tests call this while the logging thread may be appending.
    size_t countContaining(const std::string& text) {
        std::lock_guard lock(mutex_);
        return size_t(std::count_if(messages_.begin(), messages_.end(),
                                    [&](const std::string& m) { return m.find(text) != std::string::npos; }));
    }

private:
    std::function<void()> duringWrite_;
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

struct AttachedSink {
    explicit AttachedSink(std::shared_ptr<CapturingSink> s) : sink(std::move(s)) { Logger::shared().addSink(sink); }
    // Detaching at the end of the scope matters because a hook may hold references to the test's
    // locals.
    ~AttachedSink() { Logger::shared().removeSink(sink); }
    // Problems are logged from another thread a moment later.
    bool waitFor(const std::string& text, size_t count = 1) {
        // Flushes on each pass, since the awaited line may be queued only after an earlier flush.
        // The count is a total since the sink was attached, so a caller expecting a second report
        // must ask for two.
        return RunLoop::runUntil(
            [&] {
                Logger::shared().flush();
                return sink->countContaining(text) >= count;
            },
            std::chrono::seconds(10));
    }
    std::shared_ptr<CapturingSink> sink;
};

class PreferenceTest : public ::testing::Test {
protected:
    void SetUp() override { PC::registerStandardDefaults(); }
    void TearDown() override { PC::registerStandardDefaults(); }
    XdgSandbox sandbox;
};

TEST_F(PreferenceTest, FreshAccountReadsTheDefaults) {
    EXPECT_FALSE(PC::publishHD());
    EXPECT_FALSE(PC::hasSetQuality());
    EXPECT_TRUE(PC::publishAudio());
    EXPECT_EQ(PC::serverAddress(), std::optional<std::string>(KORVEL_SERVICE_HOST));
    EXPECT_EQ(PC::lastGroup(), std::optional<std::string>("18446744073709551615"));
    EXPECT_EQ(PC::userName(), std::nullopt);
    EXPECT_EQ(PC::userId(), std::nullopt);
    EXPECT_EQ(PC::lastTeam(), std::nullopt);
    EXPECT_EQ(PC::sessionId(), std::nullopt);
    EXPECT_FALSE(fs::exists(ApplicationHelper::preferencesFile())) << "reads must not create the file";
}

TEST_F(PreferenceTest, TextSettersStoreAndRemove) {
    using Getter = std::function<std::optional<std::string>()>;
    using Setter = std::function<void(std::optional<std::string>)>;
    struct Case {
        const char* key;
        Getter get;
        Setter set;
        // What the getter gives once nothing is stored: the registered default if the key has one,
        // as QZLastGroup does, otherwise nothing.
        std::optional<std::string> afterRemoval;
    };
    const Case cases[] = {
        {"QZUserName", PC::userName, PC::setUserName, std::nullopt},
        {"QZUserId", PC::userId, PC::setUserId, std::nullopt},
        {"QZLastTeam", PC::lastTeam, PC::setLastTeam, std::nullopt},
        {"QZLastGroup", PC::lastGroup, PC::setLastGroup, "18446744073709551615"},
        {"QZLastSessionId", PC::sessionId, PC::setSessionId, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        c.set("value of " + std::string(c.key));
        EXPECT_EQ(c.get(), "value of " + std::string(c.key));
        // The value is in the file under the system's own key, and survives a reload.
        auto json = nlohmann::json::parse(readFile(ApplicationHelper::preferencesFile()));
        EXPECT_EQ(json[c.key], "value of " + std::string(c.key));
        PC::reload();
        EXPECT_EQ(c.get(), "value of " + std::string(c.key));

        // Setting no value must take the key out of the file. For QZLastGroup the getter then
        // gives 18446744073709551615 again, although the file no longer mentions it.
        c.set(std::nullopt);
        EXPECT_EQ(c.get(), c.afterRemoval);
        json = nlohmann::json::parse(readFile(ApplicationHelper::preferencesFile()));
        EXPECT_FALSE(json.contains(c.key));
        PC::reload();
        EXPECT_EQ(c.get(), c.afterRemoval);
    }
}

TEST_F(PreferenceTest, QualityChoiceIsSeenEvenWhenFalse) {
    // False is also the default, so hasSetQuality can tell the two apart only by whether a value
    // is stored, not by what publishHD returns.
    PC::setPublishHD(false);
    EXPECT_TRUE(PC::hasSetQuality());
    EXPECT_FALSE(PC::publishHD());
    PC::setPublishHD(true);
    PC::reload();
    EXPECT_TRUE(PC::hasSetQuality());
    EXPECT_TRUE(PC::publishHD());
    PC::removeObject("QZPublishHD");
    EXPECT_FALSE(PC::hasSetQuality());
}

TEST_F(PreferenceTest, StoredValuesOfOtherKindsReadAsText) {
    // A file written by an earlier version may hold numbers where text is expected now.
    writeFile(ApplicationHelper::preferencesFile(),
              R"({"QZLastGroup": 18446744073709551615, "QZLastTeam": 42, "QZUserId": -7,
                  "QZLastSessionId": [1], "QZPublishHD": 1, "QZPublishAudio": false})");
    PC::reload();
    // This is 2^64 - 1: too large for a signed 64-bit integer, and a double would round it to
    // 18446744073709551616, so it has to be kept as an unsigned integer.
    EXPECT_EQ(PC::lastGroup(), "18446744073709551615");
    EXPECT_EQ(PC::lastTeam(), "42");
    EXPECT_EQ(PC::userId(), "-7");
    // An array has no text form here, so it reads as if nothing were stored.
    EXPECT_EQ(PC::sessionId(), std::nullopt);
    // Both flags are stored as the opposite of their defaults, which shows that the file wins and
    // that the number 1 counts as true.
    EXPECT_TRUE(PC::publishHD());
    EXPECT_FALSE(PC::publishAudio());
    // Another write keeps the large number exact.
    PC::setUserName("coach");
    // Setting the user name writes the file anew, so the values it did not touch must come through
    // unchanged too.
    auto text = readFile(ApplicationHelper::preferencesFile());
    EXPECT_NE(text.find("18446744073709551615"), std::string::npos) << text;
}

TEST_F(PreferenceTest, MissingOrCorruptFileReadsAsNothingStored) {
    AttachedSink log(std::make_shared<CapturingSink>());
    // A running total, because the sink keeps the messages of earlier rounds.
    size_t reported = 0;
    // The first is broken syntax; the other two are valid JSON whose top level is not an object,
    // and they are refused in the same way.
    for (const char* content : {"{not json", "[1,2]", "\"text\""}) {
        SCOPED_TRACE(content);
        writeFile(ApplicationHelper::preferencesFile(), content);
        PC::reload();
        EXPECT_EQ(PC::userName(), std::nullopt);
        EXPECT_TRUE(PC::publishAudio());
        // Writing replaces the bad file with a good one.
        EXPECT_TRUE(log.waitFor("is not a JSON object", ++reported));
        PC::setUserName("coach");
        PC::reload();
        EXPECT_EQ(PC::userName(), "coach");
    }
    fs::remove(ApplicationHelper::preferencesFile());
    PC::reload();
    EXPECT_EQ(PC::userName(), std::nullopt);
    EXPECT_TRUE(PC::publishAudio());
    Logger::shared().flush();
    EXPECT_EQ(log.sink->countContaining("is not a JSON object"), reported) << "a missing file is no problem";
}

TEST_F(PreferenceTest, AFileNestedTooDeepOrTooLargeIsNotRead) {
    AttachedSink log(std::make_shared<CapturingSink>());
    // Puts a user name beside the extra value, so reading "coach" back shows that the file was
    // accepted and reading nothing shows that it was refused as a whole.
    auto withExtra = [](const std::string& extra) {
        return std::string(R"({")") + PreferenceKeys::UserName + R"(":"coach","extra":)" + extra + "}";
    };
    const size_t deep = 200000;
    // The enclosing object is itself one level, so kMaxJsonDepth - 1 arrays inside it land exactly
    // on the limit. In the last case the string alone has kMaxJsonBytes characters, so the quotes
    // and the rest of the object push the file over the cap.
    struct Case {
        const char* name;
        std::string content;
        const char* problem;  // none: the file is read
    } cases[] = {
        {"nested as deep as allowed",
         withExtra(std::string(Value::kMaxJsonDepth - 1, '[') + std::string(Value::kMaxJsonDepth - 1, ']')), nullptr},
        {"nested far deeper", withExtra(std::string(deep, '[') + std::string(deep, ']')), "levels deep"},
        {"larger than the cap", withExtra('"' + std::string(Value::kMaxJsonBytes, 'a') + '"'), "bytes"},
    };
    size_t reported = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(ApplicationHelper::preferencesFile(), c.content);
        PC::reload();
        EXPECT_EQ(PC::userName(), c.problem ? std::nullopt : std::optional<std::string>("coach"));
        if (c.problem) {
            EXPECT_TRUE(log.waitFor("is not a JSON object", ++reported));
            // Exactly one in the whole log: each refused file names its own problem, and the other
            // case must not produce the same words.
            EXPECT_EQ(log.sink->countContaining(c.problem), 1u);
        }
    }
}

TEST_F(PreferenceTest, WritesLeaveNoTemporaryFiles) {
    for (int i = 0; i < 5; ++i) PC::setSessionId("S" + std::to_string(i));
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(ApplicationHelper::preferencesFile().parent_path())) {
        EXPECT_EQ(entry.path().filename(), "preferences.json");
        ++files;
    }
    // The loop would pass on an empty directory, so the count also proves that the file was
    // written.
    EXPECT_EQ(files, 1u);
}

TEST_F(PreferenceTest, ServerAddressAcceptsOnlyHostOrHostAndPort) {
    struct Case {
        const char* stored;
        bool accepted;
    };
    // A port, when given, is 1 to 65535 without a leading zero: 65535 passes, while 0, 65536, 08
    // and an empty port fail. Name parts between dots may not be empty, and schemes, paths,
    // queries, user names and spaces are refused.
    const Case cases[] = {
        {"www.example.com", true},
        {"localhost", true},
        {"127.0.0.1:8443", true},
        {"my-host.example:65535", true},
        {"host:1", true},
        {"https://evil.example", false},
        {"evil.example/path", false},
        {"evil.example:0", false},
        {"evil.example:65536", false},
        {"evil.example:", false},
        {"evil.example:08", false},
        {"evil.example:80:81", false},
        {"user@evil.example", false},
        {"", false},
        {".example", false},
        {"a..b", false},
        {"evil.example?x=1", false},
        {"white space", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // Stored as a raw object, bad values included, so it is the getter that has to refuse them
        // and fall back to the built-in host.
        PC::setObject("QZServerAddress", Value(c.stored));
        EXPECT_EQ(PC::isValidServerAddress(c.stored), c.accepted);
        EXPECT_EQ(PC::serverAddress(), c.accepted ? std::string(c.stored) : std::string(KORVEL_SERVICE_HOST));
    }
    PC::setObject("QZServerAddress", Value(8080));
    EXPECT_EQ(PC::serverAddress(), "8080");  // digits alone are a (strange) host name
    Logger::shared().flush();
}

TEST_F(PreferenceTest, ABadServerAddressIsLoggedOnceEvenFromTheLoggingThread) {
    // The log formatter reads preferences on the logging thread for every line; a problem
    // found there must be logged without waiting for that same thread.
    PC::setObject("QZServerAddress", Value("https://evil.example/"));
    PC::reload();
    // Declared before the sink so that it outlives the hook that counts into it.
    std::atomic<int> readsOnWriter{0};
    // Does on the logging thread what the formatter does, reading the address while a line is
    // being written.
    AttachedSink log(std::make_shared<CapturingSink>([&] {
        if (PC::serverAddress() == std::string(KORVEL_SERVICE_HOST)) ++readsOnWriter;
    }));
    // Writing this line runs the hook, whose read meets the bad address; the report is then a
    // further line for the same thread, so waiting for it there would never end.
    KLOG_ERROR("a line whose writing reads the preferences");
    EXPECT_TRUE(log.waitFor("Ignoring the preference QZServerAddress \"https://evil.example/\""));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(PC::serverAddress(), std::string(KORVEL_SERVICE_HOST));
    KLOG_ERROR("another line");
    Logger::shared().flush();
    EXPECT_EQ(log.sink->countContaining("Ignoring the preference QZServerAddress"), 1u);
    // The hook runs once for each line written, and the two error lines alone make two.
    EXPECT_GE(readsOnWriter.load(), 2);
}

TEST_F(PreferenceTest, RegisteredDefaultsShowWhereNothingIsStored) {
    // Replaces only the keys it names, and a number given as a default reads as text just as a
    // stored one does: 7 becomes "7".
    PC::registerDefaults(Dict{{"QZPublishAudio", Value(false)}, {"QZLastTeam", Value(uint64_t(7))}});
    EXPECT_FALSE(PC::publishAudio());
    EXPECT_EQ(PC::lastTeam(), "7");
    EXPECT_EQ(PC::lastGroup(), "18446744073709551615") << "other defaults stay";
    PC::setLastTeam("12");
    EXPECT_EQ(PC::lastTeam(), "12");
    // Only the team was set, so the file may hold that but none of the defaults, neither those
    // registered here nor the standard ones.
    auto json = nlohmann::json::parse(readFile(ApplicationHelper::preferencesFile()));
    EXPECT_FALSE(json.contains("QZPublishAudio")) << "defaults are never written";
    EXPECT_FALSE(json.contains("QZLastGroup"));
    PC::registerStandardDefaults();
    EXPECT_TRUE(PC::publishAudio());
}

TEST_F(PreferenceTest, SupportedExtensionsInOrder) {
    const std::vector<std::string> expected = {"ASF",  "AVI", "MTS", "M2TS", "M2T", "MP4", "M4V", "MPG",
                                               "MPEG", "M2V", "MOD", "TOD",  "VOB", "MOV", "WMV", "3GP"};
    // Comparing vectors checks the order as well as the contents, so a new extension must be added
    // here at the same position.
    EXPECT_EQ(PC::supportedExtensions(), expected);
}

TEST_F(PreferenceTest, ReadersOnOtherThreadsSeeWholeValues) {
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop) {
            auto v = PC::sessionId();
            // The only value ever stored has eight characters, so any other length means that the
            // reader saw a string in the middle of a change.
            if (v && v->size() != 8) ++bad;
        }
    });
    // Even rounds remove the value and odd rounds store it, so the reader keeps meeting both
    // transitions.
    for (int i = 0; i < 40; ++i) PC::setSessionId(i % 2 ? std::optional<std::string>("AAAAAAAA") : std::nullopt);
    // Must come before the join, as the reader loops until it sees this flag.
    stop = true;
    reader.join();
    EXPECT_EQ(bad, 0);
}

}  // namespace

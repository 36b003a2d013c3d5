/*
 * Runs the probe program as a child process and compares its exit status, standard output and
 * standard error with what the command line should give. One test creates two clips in a temporary
 * folder and reads the JSON printed for them; the other passes bad arguments and unusable paths.
 * Both go through one helper, so they run under the same fixed environment.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/ChildProcess.h"
#include "support/BuildPaths.h"
#include "support/MediaFixtures.h"

using namespace korvel;

namespace {

// The time zone is pinned because the first test's clip carries a date without a zone,
// 15:30:45.250, and expects it back as 15:30:45.250Z on whatever machine runs the test.
ChildProcess::Result probe(const std::vector<std::string>& args) {
    ChildProcess child(korvel::test::probePath(), args);
    child.setEnvironment({"TZ=UTC", "LC_ALL=C"});
    return child.run();
}

TEST(VideoInfoProbeTest, InfoPrintsEveryFactOfEachFileInOrder) {
    MediaTempDir dir;
    std::string clip = dir / "Spiel_München.mp4", mod = dir / "MOV001.MOD";
    std::string error;
    ASSERT_TRUE(MediaRunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=2", "-c:v", "libx264",
                                "-metadata", "date=2013-07-04 15:30:45.250", "file:" + clip},
                               &error))
        << error;
    ASSERT_TRUE(MediaMakeMpeg2Clip(mod, {.seconds = 0.5}, &error)) << error;
    // utimensat takes the access time first and the modification time second. 1600000000 seconds
    // after the epoch is 2020-09-13 12:26:40 UTC, the date expected below for the MOD file.
    struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, mod.c_str(), times, 0), 0);

    auto result = probe({"info", clip, mod});
    ASSERT_TRUE(result.succeeded()) << result.standardError;
    // The ordered variant keeps the keys as printed; plain nlohmann::json would sort them and the
    // key order check would fail.
    auto json = nlohmann::ordered_json::parse(result.standardOutput);
    ASSERT_EQ(json.size(), 2u);

    const auto& a = json[0];
    std::vector<std::string> keys;
    for (const auto& item : a.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"fullName", "duration", "recordingDate", "fileModifiedDate", "hasVideo",
                                              "hasAudio", "usedFileDate", "width", "height", "aspectRatio", "frameRate",
                                              "fileSize", "reader", "ok"}));
    EXPECT_EQ(a["fullName"], clip);
    EXPECT_DOUBLE_EQ(a["duration"].get<double>(), 2.0);
    EXPECT_EQ(a["recordingDate"], "2013-07-04T15:30:45.250Z");
    EXPECT_TRUE(a["fileModifiedDate"].is_null());
    EXPECT_EQ(a["hasVideo"], true);
    EXPECT_EQ(a["hasAudio"], false);
    EXPECT_EQ(a["usedFileDate"], false);
    EXPECT_EQ(a["width"], 320);
    EXPECT_EQ(a["height"], 180);
    // 320 / 180 is 1.777..., so the probe has to print the ratio rounded to two decimals.
    EXPECT_DOUBLE_EQ(a["aspectRatio"].get<double>(), 1.78);
    EXPECT_DOUBLE_EQ(a["frameRate"].get<double>(), 25.0);
    EXPECT_EQ(a["reader"], "DefaultVideoFileInfo");
    EXPECT_EQ(a["ok"], true);

    // A MOD file without its sidecar: read, but the reading answers false.
    const auto& b = json[1];
    EXPECT_EQ(b["reader"], "ModVideoFileInfo");
    EXPECT_EQ(b["ok"], false);
    EXPECT_EQ(b["usedFileDate"], true);
    EXPECT_EQ(b["fileModifiedDate"], "2020-09-13T12:26:40.000Z");
    EXPECT_EQ(b["width"], 720);
}

TEST(VideoInfoProbeTest, MissingOrUnreadableInputsFailCleanly) {
    MediaTempDir dir;
    std::string clip = dir / "clip.mpg";
    MediaWriteFile(clip, {1, 2, 3});
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{"info", clip, dir / "gone.mpg"}, 1, "gone.mpg"},
        {{"info", dir.path().string()}, 1, "folder"},
        {{"info"}, 2, "usage"},
        {{"dvd"}, 2, "usage"},
        {{"nonsense"}, 2, "unknown command"},
        {{}, 2, "usage"},
    };
    for (const auto& c : cases) {
        auto result = probe(c.args);
        ASSERT_TRUE(result.launched);
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitStatus, c.status) << c.message;
        EXPECT_NE(result.standardError.find(c.message), std::string::npos) << result.standardError;
        // In the first case clip.mpg exists and comes before the missing file, yet nothing may be
        // printed for it either.
        EXPECT_TRUE(result.standardOutput.empty()) << c.message;
    }
}

}  // namespace

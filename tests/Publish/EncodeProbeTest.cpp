// korvel-probe encode over a folder made by korvel-probe import.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "Platform/ChildProcess.h"
#include "Publish/PublishFiles.h"
#include "Publish/PublishHarness.h"
#include "support/BuildPaths.h"
#include "support/MediaFixtures.h"

using namespace korvel;
using namespace korvel::test;
namespace fs = std::filesystem;

namespace {

// Runs the probe as a child process twice over one data folder, first to import a clip and then to
// encode it, so the encode run learns of the clip only through that folder. Each exit status is
// asserted before the output is parsed, because a failed run need not have printed JSON.
TEST(EncodeProbe, TurnsAnImportedProjectIntoPublishedFiles) {
    const std::string probe = korvel::test::probePath();
    ASSERT_TRUE(fs::exists(probe));
    MediaTempDir root("korvel-probe-encode");
    const std::string video = root / "game clip.mpg";
    // The space in the file name checks that arguments reach the child unsplit.
    fs::copy_file(publishSources().interlacedWithAudio, video);
    const std::string data = root / "data";

    auto imported = ChildProcess(probe, {"import", "--data", data, video}).run();
    ASSERT_EQ(imported.exitStatus, 0) << imported.standardError;
    auto encoded = ChildProcess(probe, {"encode", "--data", data}).run();
    ASSERT_EQ(encoded.exitStatus, 0) << encoded.standardError;

    auto out = nlohmann::json::parse(encoded.standardOutput);
    size_t videos = 0, thumbnails = 0;
    for (const auto& f : out["files"]) {
        const std::string path = f["path"];
        EXPECT_EQ(f["publishState"].get<int>(), 1) << path;
        EXPECT_EQ(f["bytes"].get<uint64_t>(), fs::file_size(path)) << path;
        if (f["kind"] == "video") {
            ++videos;
            EXPECT_TRUE(isFastStartMp4(path)) << path;
        } else {
            ++thumbnails;
            EXPECT_TRUE(isJpeg(path)) << path;
        }
    }
    EXPECT_GE(videos, 1u);
    // Two thumbnails go with each video, so one clip gives one video and two JPEG files.
    EXPECT_EQ(thumbnails, 2 * videos);

    // Nothing left to do: a second run changes nothing and succeeds.
    auto again = ChildProcess(probe, {"encode", "--data", data}).run();
    EXPECT_EQ(again.exitStatus, 0) << again.standardError;
    EXPECT_EQ(nlohmann::json::parse(again.standardOutput), out);

    auto usage = ChildProcess(probe, {"encode"}).run();
    // Leaving out the data folder is a usage error, told apart from success by exit status 2.
    EXPECT_EQ(usage.exitStatus, 2);
}

}  // namespace

/*
 * Runs the drive probe as a child process and judges it from outside, by exit status and printed
 * JSON. The search test writes a camera card, builds the expected JSON with the two helpers and
 * compares the whole text, so the order of keys and the form of numbers count as well. The other
 * tests check the statuses for bad calls and the shape of the volume list.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/ChildProcess.h"
#include "support/BuildPaths.h"
#include "support/DriveCardFixtures.h"

using namespace korvel;

using namespace drivefixtures;

namespace {

// ordered_json prints keys in the order they were added, so these lines must follow the probe's
// own order. A null date becomes JSON null; the key is still there.
nlohmann::ordered_json file(const std::string& path, double duration, const char* date) {
    nlohmann::ordered_json f;
    f["path"] = path;
    f["duration"] = duration;
    f["recordingDate"] = date ? nlohmann::ordered_json(date) : nlohmann::ordered_json(nullptr);
    return f;
}

// A null day stands for the group of recordings without a date.
nlohmann::ordered_json group(const char* day, std::vector<nlohmann::ordered_json> files) {
    nlohmann::ordered_json g;
    g["day"] = day ? nlohmann::ordered_json(day) : nlohmann::ordered_json(nullptr);
    g["files"] = std::move(files);
    return g;
}

// The probe prints the groups and files in the order the import screen shows them.
TEST(DriveProbe, SearchPrintsGroupsNewestFirstInCameraOrder) {
    TemporaryVolume card("CAM");
    auto bdmv = card.path() / "PRIVATE/AVCHD/BDMV";
    {
        PinnedTimeZone tz("America/New_York");  // the fixture's dates are local times, like the camera's
        writeAvchdClip(bdmv, "00000", 10, CameraTime{2013, 3, 9, 23, 30, 0});
        writeAvchdClip(bdmv, "00001", 4.5, CameraTime{2013, 3, 10, 0, 10, 0});
        writeAvchdClip(bdmv, "00003", 2, CameraTime{2013, 13, 1, 0, 0, 0});  // no date
    }
    auto stream = (bdmv / "STREAM").string();

    ChildProcess probe(korvel::test::probePath(), {"search", card.string()});
    // The pinned zone above ended with its block, so the child gets the same zone through its
    // environment.
    probe.setEnvironment({"TZ=America/New_York", "LC_ALL=C.UTF-8"});
    auto result = probe.run();
    ASSERT_TRUE(result.succeeded()) << result.standardError;

    nlohmann::ordered_json expected;
    expected["driveType"] = 2;
    // Both offsets are -05:00 because New York's clocks went forward at 2:00 on 10 March 2013,
    // after the clip of 00:10.
    expected["groups"] = {
        group("2013-03-10", {file(stream + "/00001.MTS", 4.5, "2013-03-10T00:10:00-05:00")}),
        group("2013-03-09", {file(stream + "/00000.MTS", 10.0, "2013-03-09T23:30:00-05:00")}),
        group(nullptr, {file(stream + "/00003.MTS", 2.0, nullptr)}),
    };
    EXPECT_EQ(result.standardOutput, expected.dump() + "\n");
}

TEST(DriveProbe, WrongArgumentsAndMissingFolders) {
    // Status 2 stands for a wrong number of arguments, 1 for a well-formed call whose folder
    // doesn't exist.
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{"search"}, 2},
        {{"search", "/nonexistent/card"}, 1},
        {{"search", "a", "b"}, 2},
        {{"volumes", "extra"}, 2},
    };
    for (const auto& [args, status] : cases) {
        ChildProcess probe(korvel::test::probePath(), args);
        EXPECT_EQ(probe.run().exitStatus, status) << args.size();
    }
}

TEST(DriveProbe, VolumesPrintsTheClassifiedLists) {
    ChildProcess probe(korvel::test::probePath(), {"volumes"});
    auto result = probe.run();
    ASSERT_TRUE(result.succeeded()) << result.standardError;
    // Output that isn't JSON makes parse throw, and a missing key makes at throw; either fails the
    // test.
    auto json = nlohmann::json::parse(result.standardOutput);
    EXPECT_TRUE(json.at("volumes").is_array());
    EXPECT_TRUE(json.at("dvds").is_array());
    EXPECT_TRUE(json.at("drives").is_array());
    // The system's root must not be offered as a volume.
    for (const auto& v : json.at("volumes")) EXPECT_NE(v.at("path"), "/");
}

}  // namespace

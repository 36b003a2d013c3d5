// korvel-probe review on a project that the import probe made from a real two-scene clip:
// the edits, their counters and undo history reach the store, and wrong actions are refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/ChildProcess.h"
#include "support/BuildPaths.h"
#include "support/MediaFixtures.h"

using namespace korvel;

namespace {

// Runs the probe as a separate process and waits for its exit status and output. The fixed time
// zone and locale keep the output from depending on the machine.
ChildProcess::Result probe(const std::vector<std::string>& args) {
    ChildProcess child(korvel::test::probePath(), args);
    child.setEnvironment({"TZ=UTC", "LC_ALL=C.UTF-8"});
    return child.run();
}

TEST(ReviewProbe, EditsAnImportedProjectAndKeepsThemInTheStore) {
    MediaTempDir dir("korvel-review-probe");
    std::string clip = dir / "game.mp4";
    std::string error;
    // Four seconds of one test picture followed by three of another: the change at 4 s is the
    // scene cut that the import must find.
    ASSERT_TRUE(MediaRunFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=4", "-f", "lavfi", "-i",
                                "testsrc2=size=160x120:rate=25:duration=3", "-filter_complex", "[0][1]concat=n=2:v=1",
                                "-c:v", "libx264", "-pix_fmt", "yuv420p", "file:" + clip},
                               &error))
        << error;
    std::string data = dir / "data";
    auto imported = probe({"import", "--data", data, clip});
    ASSERT_TRUE(imported.succeeded()) << imported.standardError;
    ASSERT_EQ(nlohmann::json::parse(imported.standardOutput)["clips"].size(), 2u) << imported.standardOutput;

    // The split makes three clips of two, undo brings back two, and delete:2 then leaves only the
    // first, which runs to the cut at 4 s.
    auto edited = probe({"review", "--data", data, "split:1:2", "undo", "delete:2"});
    ASSERT_TRUE(edited.succeeded()) << edited.standardError;
    auto out = nlohmann::json::parse(edited.standardOutput);
    ASSERT_EQ(out["clips"].size(), 1u);
    EXPECT_EQ(out["clips"][0]["markOut"], 4.0) << "the undone split gave the clip its span back";
    EXPECT_EQ(out["splitClipCount"], 0);
    EXPECT_EQ(out["deletedClipCount"], 1);
    EXPECT_EQ(out["undo"], "Remove Clip");
    // Deleting after the undo starts a new branch of history, so the undone split can no longer be
    // redone.
    EXPECT_EQ(out["redo"], "");
    std::vector<std::string> names;
    for (auto& n : out["notices"]) names.push_back(n["name"]);
    // The whole list is compared, so the order and the repeats count as much as the names.
    EXPECT_EQ(names, (std::vector<std::string>{"QZClipWasEdited", "QZClipDidBecomeReady", "QZClipWasEdited",
                                               "QZClipWasDeleted", "QZClipWasDeleted"}));

    // A second run reads what the first saved; its history starts empty.
    auto again = probe({"review", "--data", data, "undo", "next"});
    ASSERT_TRUE(again.succeeded()) << again.standardError;
    auto second = nlohmann::json::parse(again.standardOutput);
    EXPECT_EQ(second["clips"].size(), 1u);
    EXPECT_EQ(second["deletedClipCount"], 1);
    EXPECT_EQ(second["notices"].back()["name"], "QZReviewDidComplete");
}

TEST(ReviewProbe, WrongArgumentsAndAnEmptyDataFolder) {
    MediaTempDir dir("korvel-review-probe");
    // Status 2 stands for a command line that is incomplete or has an unknown option, status 1 for
    // a well-formed one whose data folder has no project to review.
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{"review"}, 2},
        {{"review", "--data"}, 2},
        {{"review", "--frobnicate"}, 2},
        {{"review", "--data", dir / "empty"}, 1},
    };
    for (const auto& [args, status] : cases) {
        auto result = probe(args);
        EXPECT_EQ(result.exitStatus, status) << args.back() << ": " << result.standardError;
    }
}

}  // namespace

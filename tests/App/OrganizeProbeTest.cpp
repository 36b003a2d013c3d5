// korvel-probe organize against the fake service, on a reviewed project in a store of its
// own: the screen's automatic choices, the choices given on the command line, and the publish
// settings Next wrote.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/VideoClip.h"
#include "Platform/ChildProcess.h"
#include "support/BuildPaths.h"
#include "support/FakeVideoService.h"
#include "support/StoreFixture.h"

using namespace korvel;

// POSIX leaves this declaration to the program; the array ends with a null pointer, which stops
// the copying loop below.
extern char** environ;

namespace {

// Gives 8 in the morning, local time. tm counts years from 1900 and months from 0, so 2013, 9, 13
// is stored as 113, 8, 13. With tm_isdst at -1, mktime works out daylight saving for that date
// itself.
Date localNoon(int year, int month, int day) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 8;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

}  // namespace

TEST(OrganizeProbe, ChoosesAndFillsThePublishSettings) {
    FakeVideoService service;
    service.seedStandardData();
    service.withState([](FakeVideoService::State& s) {
        // The first case expects this id, c-g2, which shows that the category came from the chosen
        // game's own list.
        s.gameCategories["game-2"] = Array{Dict{{"name", "Game"}, {"categoryId", "c-g2"}, {"classification", 4}}};
    });
    // The process id keeps test runs at the same time from sharing a file.
    auto passwordFile = std::filesystem::temp_directory_path() / ("organize-probe-" + std::to_string(::getpid()));
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // probe starts.
    std::ofstream(passwordFile) << "secret\n";

    std::vector<std::string> env;
    // rfind at position 0 tests for a prefix. The inherited bus address is dropped, not just
    // followed by a second entry, so the child sees only the unreachable one added below and stays
    // off the desktop's session bus.
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0) env.emplace_back(*e);
    env.push_back("KORVEL_SERVICE_CA_FILE=" + service.caFile().string());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus");

    struct Case {
        const char* name;
        std::vector<std::string> choices;
        const char* category;
        const char* categoryId;
        const char* gameName;
    } cases[] = {
        {"the recording day's game, as the screen chooses", {}, "Game Footage", "c-g2", "West"},
        {"a clinic named on the command line",
         {"--category", "2", "--name", "Clinic night"},
         "Clinic",
         "c-cl",
         "Other Items"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case, so the settings written by the first cannot show up in the
        // second.
        StoreFixture store;
        {
            // The inner block lets go of the project and the clip before the store is closed.
            auto ctx = KorvelCoreData::mainContext();
            auto project = Project::create(ctx);
            project->setProgressState(ProjectProgressReviewed);
            auto clip = VideoClip::create(ctx);
            clip->setRecordingDate(localNoon(2013, 9, 13));
            clip->setMarkOut(30);
            project->addClipsObject(clip);
            ASSERT_TRUE(project->save());
        }
        // Pending work is finished and the store closed before the child process opens the same
        // data folder.
        store.settle();
        store.close();

        std::vector<std::string> args{"organize",  "--data",          store.dataHome().string(),
                                      "--service", service.host(),    "--user",
                                      "coach",     "--password-file", passwordFile.string()};
        args.insert(args.end(), c.choices.begin(), c.choices.end());
        ChildProcess probe(korvel::test::probePath(), args);
        probe.setEnvironment(env);
        auto result = probe.run();
        // Puts the probe's error output into the message of each failed check below.
        SCOPED_TRACE(result.standardError);
        // Stops here if the probe failed, as parse throws on output that is not JSON.
        ASSERT_EQ(result.exitStatus, 0);
        auto out = nlohmann::json::parse(result.standardOutput);
        EXPECT_EQ(out["completed"], true);
        EXPECT_EQ(out["team"], "t1");
        EXPECT_EQ(out["settings"]["categoryName"], c.category);
        EXPECT_EQ(out["settings"]["categoryId"], c.categoryId);
        EXPECT_EQ(out["settings"]["gameName"], c.gameName);
        EXPECT_EQ(out["settings"]["seasonName"], "2013-2014");
        EXPECT_EQ(out["settings"]["shareGroupId"], "g1");
    }
    std::filesystem::remove(passwordFile);
}

// korvel-test-store seed <state> | list: puts a project in the given state into the store
// of the XDG data folder, or prints the states of the stored projects, one a line.
#include <cstdio>
#include <filesystem>
#include <string>

#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Platform/RunLoop.h"
#include "Utils/ApplicationHelper.h"

using namespace korvel;

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string command = argv[1];
    auto context = KorvelCoreData::mainContext();
    if (command == "seed" && argc == 3) {
        auto project = Project::create(context);
        project->setProgressState(int16_t(std::stoi(argv[2])));
        auto folder = ApplicationHelper::applicationFilesDirectory() / "2026_12_19 10_00_00";
        std::filesystem::create_directories(folder / "Video");
        project->setDirectory(folder.string());
        project->setSessionId("seeded-session");
        Error error;
        if (!KorvelCoreData::sharedInstance()->saveContextChanges(&error)) {
            std::fprintf(stderr, "%s\n", error.text().c_str());
            return 1;
        }
        RunLoop::runUntilIdle();
        return 0;
    }
    if (command == "list") {
        for (auto& p : Project::fetchAll(context))
            std::printf("%d %s\n", int(p->progressState()), p->sessionId().value_or("").c_str());
        return 0;
    }
    return 2;
}

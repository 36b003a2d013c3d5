// korvel-test-store seed <state> | list | clips: puts a project in the given state into the
// store of the XDG data folder, prints the states of the stored projects, one a line, or
// prints every stored project's clips as one JSON line each: the project's folder and
// state, and per clip its source file, span and the files made for publishing.
#include <cstdio>
#include <filesystem>
#include <string>

#include "Data/EncodedVideo.h"
#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/Thumbnail.h"
#include "Data/VideoClip.h"
#include "Data/VideoFile.h"
#include "Platform/RunLoop.h"
#include "Platform/Value.h"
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
    if (command == "clips") {
        for (auto& p : Project::fetchAll(context)) {
            Array clips;
            for (auto& clip : p->clips()) {
                Array files;
                auto addFile = [&](const PublishedFile& f) {
                    files.push_back(Dict{{"fileName", f.fileName().value_or("")}, {"publishState", f.publishState()}});
                };
                for (auto& v : clip->encodedVideos()) addFile(*v);
                for (auto& t : clip->thumbnails()) addFile(*t);
                auto file = clip->file();
                clips.push_back(Dict{{"file", file ? file->fullName().value_or("") : ""},
                                     {"fileDuration", file ? file->duration() : 0.0},
                                     {"isFullFile", clip->isFullFile()},
                                     {"markIn", clip->markIn()},
                                     {"markOut", clip->markOut()},
                                     {"duration", clip->duration()},
                                     {"clipId", clip->korvelClipId().value_or("")},
                                     {"angleId", clip->korvelClipAngleId().value_or("")},
                                     {"files", files}});
            }
            Dict line{{"directory", p->directory().value_or("")}, {"state", int(p->progressState())}, {"clips", clips}};
            std::printf("%s\n", Value(line).toJsonText().value_or("{}").c_str());
        }
        return 0;
    }
    return 2;
}

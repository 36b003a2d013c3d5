#pragma once
// A publish coordinator of its own on a fresh store, its own publish queues (suspended until
// a test lets them run, so a graph can be read as it was built), the fake video service as
// the shared client's peer, and virtual time for every delay.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/Store/ObjectModel.h"
#include "Publish/PublishApplicationDelegate.h"
#include "Publish/PublishCoordinator.h"
#include "support/FakeVideoService.h"
#include "support/StoreFixture.h"

namespace korvel {
class PublishSettings;
}

namespace korvel::test {

// One clip as a test describes it: span and the states of its video and two thumbnails
// (64 and 320 wide).
struct ClipSpec {
    double markIn = 0;
    double markOut = 2;
    int videoState = 0;
    int smallThumbState = 0;
    int largeThumbState = 0;
    std::optional<std::string> clipAngleId;
    std::optional<std::string> korvelClipId;
    std::optional<std::string> fileKey;  // given to every file at state 2 or more
    bool filesOnDisk = true;             // the files of states 1 to 3 are written (a few bytes)
};

struct MadeClip {
    ObjectId clip = 0, video = 0, smallThumb = 0, largeThumb = 0;
};

class FakeApplication : public PublishApplicationDelegate {
public:
    void restartApp() override { ++restarts; }
    bool isShowingSheetOrAlert() const override { return sheetUp; }
    int restarts = 0;
    bool sheetUp = false;
};

class CoordinatorFixture {
public:
    CoordinatorFixture();
    ~CoordinatorFixture();

    // A project at state 3 with settings (team "t1", school "s1", category "c1") and the clips.
    ObjectId makeProject(const std::vector<ClipSpec>& clips, int progressState = 3);
    std::vector<MadeClip> clips;
    std::shared_ptr<Project> project() const;
    std::shared_ptr<PublishSettings> settings() const;

    // Runs the main queue until idle, moving virtual time on by the seconds first.
    void advance(double seconds);
    void settle();
    // Lets the queues run (they start suspended).
    void resumeQueues();

    StoreFixture store;
    std::shared_ptr<VirtualScheduler> scheduler;
    FakeVideoService service;
    std::shared_ptr<PublishQueues> queues;
    std::shared_ptr<PublishCoordinator> coordinator;
    std::shared_ptr<FakeApplication> application;
    ObjectId projectId = 0;
};

}  // namespace korvel::test

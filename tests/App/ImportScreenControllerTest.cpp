// The import screen's logic with a fake view, fake volumes and the real window controller,
// over a real store, importing real clips made with ffmpeg and a disc made with dvdauthor.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "App/ShellFakes.h"
#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/VideoClip.h"
#include "Data/VideoFile.h"
#include "Platform/RunLoop.h"
#include "Platform/VolumeNotifier.h"
#include "Shell/ImportScreenController.h"
#include "Shell/MainWindowController.h"
#include "Shell/WorkflowNotices.h"
#include "Utils/PreferenceController.h"
#include "support/DriveCardFixtures.h"
#include "support/MediaFixtures.h"
#include "support/StoreFixture.h"

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

// Writes the calls whose order matters to events and keeps the latest state of the rest. Questions
// are not answered here: the callback is stored and the import waits until the test calls it.
class FakeImportView : public ImportScreenView {
public:
    void sourcesChanged() override {}
    void selectDvdRow(size_t row) override { events.push_back("select dvd " + std::to_string(row)); }
    void selectDriveRow(size_t row) override { events.push_back("select drive " + std::to_string(row)); }
    void setDropHighlighted(bool on) override { highlighted = on; }
    void openProgressSheet() override {
        events.push_back("open sheet");
        sheetOpen = true;
    }
    void setProgressMaximum(double m) override { maximum = m; }
    void setProgressValue(double v) override { value = v; }
    void closeProgressSheet() override {
        events.push_back("close sheet");
        sheetOpen = false;
    }
    void askVideoQuality(std::function<void(bool)> answered) override {
        events.push_back("ask quality");
        quality = std::move(answered);
    }
    // Each call replaces the stored callback, so after two panels have been opened choose belongs
    // to the second, while choices remembers both.
    void chooseFiles(ImportChoice choice, std::function<void(std::vector<std::string>)> chosen) override {
        choices.push_back(choice);
        choose = std::move(chosen);
    }

    std::vector<std::string> events;
    bool highlighted = false, sheetOpen = false;
    // The maximum starts at -1, which no file size can be, so a bar that was never set up cannot
    // pass for one with an empty total.
    double maximum = -1, value = 0;
    std::function<void(bool)> quality;
    std::function<void(std::vector<std::string>)> choose;
    std::vector<ImportChoice> choices;
};

// The names of the notices seen, in order. Notices arrive on the thread that posts them: a
// failing stage posts its error on its queue's worker, and two copies can fail at once.
class SeenNotices {
public:
    void add(const std::string& name) {
        std::lock_guard lock(mutex_);
        names_.push_back(name);
    }
    size_t count(const std::string& name) const {
        std::lock_guard lock(mutex_);
        return size_t(std::count(names_.begin(), names_.end(), name));
    }
    bool empty() const {
        std::lock_guard lock(mutex_);
        return names_.empty();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        names_.clear();
    }

private:
    // Mutable because count and empty are const and still have to take the lock against a worker
    // that is adding a name.
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
};

// The import screen as the window's registry makes it, over the controller.
class ImportScreen : public ProjectReceiver {
public:
    // Passes the window's active and inactive calls on to the controller. The project the window
    // hands over is stored here, apart from the one the controller reports for its import.
    explicit ImportScreen(std::shared_ptr<ImportScreenController> c) : controller(std::move(c)) {}
    void setProject(std::shared_ptr<Project> p) override { project_ = std::move(p); }
    std::shared_ptr<Project> project() const override { return project_; }
    void viewActive() override { controller->viewActive(); }
    void viewInactive() override { controller->viewInactive(); }
    std::string screenClassName() const override { return ScreenClass::Import; }
    std::shared_ptr<ImportScreenController> controller;

private:
    std::shared_ptr<Project> project_;
};

// The controllers get raw pointers to the fakes, and the window gets one to events, so the fakes
// are declared before the shell and outlive it. Tests act through screen(), mount() and the view's
// stored callbacks, then run the main loop until the effect shows.
class ImportScreenTest : public ::testing::Test {
protected:
    StoreFixture store;
    std::vector<std::string> events;
    FakeWindow window{&events};
    FakeAlerts alerts;
    FakeUrls urls;
    FakeImportView view;
    NotificationCenter workspace;
    std::vector<std::string> dvdVolumes, driveVolumes, validVolumes;
    std::unique_ptr<MainWindowController> shell;
    // Follows the screen made last. The pointer is weak, but made holds the same controllers, so
    // screen() keeps returning it until the teardown clears that list.
    std::weak_ptr<ImportScreenController> current;
    // Every screen made, so that the teardown can wait for the stages they started.
    std::vector<std::shared_ptr<ImportScreenController>> made;
    int importScreensMade = 0;
    SeenNotices notices;
    // Declared after notices and therefore destroyed before it, since its callbacks write into
    // that list.
    NotificationObservations watch;
    MediaTempDir media{"korvel-import-screen"};

    // The volume lookups read the fixture's lists at the time of the call, so a test can change
    // what is mounted or valid after the screen was made.
    ImportScreenController::Seams seams() {
        ImportScreenController::Seams s;
        s.view = &view;
        s.alerts = &alerts;
        s.supportPageURL = "https://support.example/help";
        s.findVolumes = [this](bool dvds) { return dvds ? dvdVolumes : driveVolumes; };
        s.isValidVolume = [this](const std::string& p) {
            return std::find(validVolumes.begin(), validVolumes.end(), p) != validVolumes.end();
        };
        s.workspace = &workspace;
        return s;
    }

    void SetUp() override {
        // The observers are in place before the window exists, so a notice posted while the first
        // screen is being made would be counted too.
        for (const char* name : {Notice::ProjectDidStart, Notice::ProjectDidCancel, Notice::AddVideoDidComplete,
                                 Notice::PreparationDidStart, Notice::PreparationDidError})
            watch.add(name, [this, name](const Notification&) { notices.add(name); });
        shell = std::make_unique<MainWindowController>(MainWindowController::Seams{&window, &alerts, &urls, nullptr});
        // Runs for each new import screen. Besides making the controller it records it three ways:
        // as the current one, for the teardown to wait on, and as a number that lets tests see
        // that a fresh screen replaced the old one.
        shell->registerScreen(ScreenClass::Import, [this] {
            auto controller = ImportScreenController::create(seams());
            current = controller;
            made.push_back(controller);
            ++importScreensMade;
            return std::make_shared<ImportScreen>(controller);
        });
        for (const char* name : {ScreenClass::Review, ScreenClass::Organize, ScreenClass::Upload})
            shell->registerScreen(name, [this, name] { return std::make_shared<FakeScreen>(name, &events); });
    }
    void TearDown() override {
        // The window goes first: its screen factory appends to made, which must not grow while the
        // loop below walks it and runs the main loop.
        shell.reset();
        for (auto& c : made) {
            EXPECT_TRUE(RunLoop::runUntil([&] { return c->session()->isIdle(); }));
            // A cancelled search still runs out on its queues (a step that had begun, the
            // search's end), announcing to the main thread as it goes: it ends before the
            // test does, or it would meet the program's teardown.
            EXPECT_TRUE(RunLoop::runUntil([&] { return searchesEnded(*c); }));
        }
        // The controllers are released only when their queues are empty. The main loop then runs
        // once more for work already posted to it, and the store settles last.
        made.clear();
        RunLoop::runUntilIdle();
        store.settle();
    }

    // Looks at the screen's own queue and at both queues of each listed drive. A drive that has
    // been unmounted is no longer in drives(), so its queues are not waited for here.
    static bool searchesEnded(const ImportScreenController& c) {
        if (c.searchQueue()->operationCount() != 0) return false;
        for (const auto& drive : c.drives())
            if (drive->searchQueue()->operationCount() != 0 || drive->processQueue()->operationCount() != 0)
                return false;
        return true;
    }
    std::shared_ptr<ImportScreenController> screen() { return current.lock(); }
    // Posts the mount and lets the main loop handle what follows from it. Reading a disc or
    // searching a card goes on in queues after this returns, so tests wait for that separately.
    void mount(const std::string& path) {
        workspace.post(kWorkspaceDidMountNotification, Dict{{kWorkspaceDevicePathKey, path}});
        RunLoop::runUntilIdle();
    }
    void unmount(const std::string& path) {
        workspace.post(kWorkspaceDidUnmountNotification, Dict{{kWorkspaceDevicePathKey, path}});
        RunLoop::runUntilIdle();
    }
    // An empty VIDEO_TS folder is enough to be taken for a DVD, but it has no title sets, so
    // nothing can be imported from it.
    std::string dvdFolder(const std::string& name) {
        fs::create_directories(media.path() / name / "VIDEO_TS");
        return (media.path() / name).string();
    }
    // The defaults give a small SD clip of 50 frames: 2 seconds at 25 a second. A name may contain
    // a folder, as in "Saturday/first.mov", but that folder has to exist already.
    std::string clip(const std::string& name, const std::string& size = "160x120", double seconds = 2) {
        std::string path = media / name;
        // The "file:" prefix makes ffmpeg take the rest as a plain path, even if it contains a
        // colon. EXPECT is used because the fatal ASSERT form cannot return from a function with a
        // result.
        EXPECT_TRUE(MediaRunFfmpeg({"-f", "lavfi", "-i",
                                    "testsrc=duration=" + std::to_string(seconds) + ":size=" + size + ":rate=25",
                                    "-c:v", "mpeg4", "-f", "mov", "file:" + path}));
        return path;
    }
    // Runs until the window shows the review screen or an alert waits for an answer.
    bool runImport() {
        // True means the import came to an end, not that it worked: an alert ends the wait as
        // well, so callers check the alerts. It returns at once if the review screen is already
        // showing, so a second import needs the import screen back first.
        return RunLoop::runUntil(
            [&] { return shell->currentScreenClassName() == ScreenClass::Review || alerts.waiting() > 0; },
            std::chrono::seconds(120));
    }
    size_t projectCount() { return Project::fetchAll(KorvelCoreData::mainContext()).size(); }
    size_t count(const std::vector<std::string>& list, const std::string& name) {
        return size_t(std::count(list.begin(), list.end(), name));
    }
    size_t count(const SeenNotices& seen, const std::string& name) { return seen.count(name); }
    // A card whose search has ended, mounted on the screen and chosen with its first day.
    // The card's files are read on the drive's own queue, also after the search ended: the
    // day is chosen once it holds all `videos`.
    std::shared_ptr<RecordingGroup> chooseCard(const std::string& path, size_t videos = 1) {
        // The path has to be valid before the mount is posted, because the controller asks
        // isValidVolume while it handles the mount; otherwise the card would be ignored like a
        // network share.
        validVolumes.push_back(path);
        mount(path);
        // A mounted drive is selected by the screen itself, so the selected drive is the card just
        // mounted.
        auto drive = screen()->selectedDrive();
        EXPECT_TRUE(drive);
        if (!drive) return nullptr;
        EXPECT_TRUE(RunLoop::runUntil([&] {
            auto groups = drive->recordingGroups();
            // The drive's own search flag is not enough: the screen's count must also have dropped
            // to 0, and the first day must hold all expected videos. A day chosen too early could
            // be imported with clips missing.
            return !drive->searching() && screen()->removableDriveCount() == 0 && !groups.empty() &&
                   groups[0]->videos().size() == videos;
        }));
        screen()->recordingGroupsTableSelectionDidChange(0);
        return screen()->selectedRecordingGroup();
    }
};

TEST_F(ImportScreenTest, OpensOnTheTabOfWhatIsMounted) {
    struct Case {
        const char* name;
        bool dvd, drive;
        int tab;
        bool nextHidden;
    } cases[] = {
        {"nothing mounted", false, false, ImportScreenController::kTabFiles, true},
        {"a DVD and a drive", true, true, ImportScreenController::kTabDvd, false},
        {"a drive", false, true, ImportScreenController::kTabDrive, false},
    };
    drivefixtures::TemporaryVolume card("CARD");
    // With both kinds mounted the DVD tab wins, and with nothing mounted the files tab opens and
    // hides Next. Even where Next is visible it stays disabled, since nothing has been read or
    // chosen yet.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dvdVolumes = c.dvd ? std::vector<std::string>{dvdFolder("DISC")} : std::vector<std::string>{};
        driveVolumes = c.drive ? std::vector<std::string>{card.string()} : std::vector<std::string>{};
        // Made directly, without the window, because only the state right after creation matters.
        // Each one is made inactive again before the next case changes the volumes.
        auto controller = ImportScreenController::create(seams());
        controller->viewActive();
        EXPECT_EQ(controller->selectedTabIndex(), c.tab);
        EXPECT_EQ(controller->nextHidden(), c.nextHidden);
        EXPECT_FALSE(controller->canGoNext());
        EXPECT_TRUE(controller->canSelectFiles());
        EXPECT_EQ(controller->hasDvds(), c.dvd);
        EXPECT_EQ(controller->hasDrives(), c.drive);
        controller->viewInactive();
    }
}

TEST_F(ImportScreenTest, MountsSwitchTheTabAndSelectTheNewSource) {
    drivefixtures::TemporaryVolume card("CARD");
    drivefixtures::TemporaryVolume usbWithDisc("USBDISC");
    fs::create_directories(usbWithDisc.path() / "VIDEO_TS");
    // The same stick already mounted when the screen is made is a drive (the list comes from
    // the medium); mounted while the screen shows, its folder makes it a DVD.
    driveVolumes = {usbWithDisc.string()};
    shell->loadInitialScreen();
    auto s = screen();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->selectedTabIndex(), ImportScreenController::kTabDrive);
    EXPECT_EQ(s->drives().size(), 1u);
    EXPECT_TRUE(s->dvds().empty());

    // Moving to the files tab first makes the next check count: the DVD tab can then only come
    // from the mount.
    s->setSelectedTabIndex(ImportScreenController::kTabFiles);
    std::string error;
    const std::string disc = MediaTestDisc("ntsc169", &error);
    ASSERT_FALSE(disc.empty()) << error;
    mount(disc);
    EXPECT_EQ(s->selectedTabIndex(), ImportScreenController::kTabDvd);
    ASSERT_EQ(s->dvds().size(), 1u);
    EXPECT_EQ(s->selectedDvd(), s->dvds()[0]);
    EXPECT_TRUE(s->hasDvds());
    // Next waits for the disc to be read.
    ASSERT_TRUE(RunLoop::runUntil([&] { return s->canGoNext(); }));
    EXPECT_FALSE(s->selectedDvd()->sequences().empty());
    // A disc folder without titles never enables Next.
    const std::string blank = dvdFolder("BLANK");
    mount(blank);
    // The first disc is still mounted, so the blank one is at index 1, and the newest mount takes
    // the selection.
    ASSERT_EQ(s->selectedDvd(), s->dvds()[1]);
    // While a disc is being read Next is disabled anyway. Only after parsing and the queue have
    // finished does a disabled Next show that the disc has no titles.
    ASSERT_TRUE(
        RunLoop::runUntil([&] { return !s->selectedDvd()->isParsing() && s->searchQueue()->operationCount() == 0; }));
    RunLoop::runUntilIdle();
    EXPECT_FALSE(s->canGoNext());
    unmount(blank);

    validVolumes = {card.string()};
    mount(card.string());
    EXPECT_EQ(s->selectedTabIndex(), ImportScreenController::kTabDrive);
    ASSERT_EQ(s->drives().size(), 2u);
    // The stick found at the start holds index 0, so the card is row 1.
    EXPECT_EQ(s->selectedDrive(), s->drives()[1]);
    EXPECT_FALSE(s->canGoNext());  // no day chosen yet
    // Rows are selected in the view for mounts only: the stick that was there when the screen
    // opened left no "select drive 0" in the list.
    EXPECT_EQ(view.events, (std::vector<std::string>{"select dvd 0", "select dvd 1", "select drive 1"}));

    // A network share is neither: nothing at all happens.
    mount((media.path() / "share").string());
    EXPECT_EQ(s->drives().size(), 2u);
    EXPECT_EQ(s->selectedTabIndex(), ImportScreenController::kTabDrive);

    // Unmounting keeps the selection; a path in neither list only recounts.
    auto chosen = s->selectedDrive();
    unmount(card.string());
    // The card leaves the list, but the screen keeps its own reference to the selected drive, so
    // what was chosen does not vanish under the user.
    EXPECT_EQ(s->drives().size(), 1u);
    EXPECT_EQ(s->selectedDrive(), chosen);
    unmount(disc);
    EXPECT_TRUE(s->dvds().empty());
    EXPECT_FALSE(s->hasDvds());
    unmount("/nowhere");
    EXPECT_EQ(s->drives().size(), 1u);

    // The screen that is gone observes no mounts.
    s->viewInactive();
    mount(dvdFolder("LATE"));
    EXPECT_TRUE(s->dvds().empty());
}

TEST_F(ImportScreenTest, ChoosingAnotherDriveClearsTheDay) {
    drivefixtures::TemporaryVolume card("CARD");
    ASSERT_TRUE(drivefixtures::makeClip(card.path() / "Movies" / "game.mov", "mov"));
    drivefixtures::TemporaryVolume empty("EMPTY");
    shell->loadInitialScreen();
    // Mounts the card, waits for its search and picks the first day, which is the state the rest
    // of the test tries to disturb.
    auto group = chooseCard(card.string());
    ASSERT_TRUE(group);
    auto s = screen();
    EXPECT_TRUE(s->canGoNext());
    // A click that leaves no row selected keeps the choice.
    s->recordingGroupsTableSelectionDidChange(-1);
    s->drivesTableSelectionDidChange(-1);
    EXPECT_EQ(s->selectedRecordingGroup(), group);
    EXPECT_TRUE(s->canGoNext());

    validVolumes.push_back(empty.string());
    // The mount alone selects the new drive, and that already clears the day that belonged to the
    // first card.
    mount(empty.string());
    EXPECT_FALSE(s->selectedRecordingGroup());
    EXPECT_FALSE(s->canGoNext());
    // Row 0 is the first card again. Its earlier day does not come back, so Next stays disabled
    // until a day is chosen anew.
    s->drivesTableSelectionDidChange(0);
    EXPECT_FALSE(s->selectedRecordingGroup());
    EXPECT_FALSE(s->canGoNext());
}

// A card searched to the end, or a disc read to the end, goes with its eject once another
// source is chosen: the screen keeps nothing of it.
TEST_F(ImportScreenTest, AnEjectedSourceIsLetGo) {
    drivefixtures::TemporaryVolume first("FIRST");
    drivefixtures::TemporaryVolume second("SECOND");
    for (auto* card : {&first, &second})
        ASSERT_TRUE(drivefixtures::makeClip(card->path() / "Movies" / "game.mov", "mov"));
    shell->loadInitialScreen();
    auto s = screen();
    auto searchedToTheEnd = [&] {
        ASSERT_TRUE(RunLoop::runUntil([&] { return searchesEnded(*s); }));
        RunLoop::runUntilIdle();
    };
    ASSERT_TRUE(chooseCard(first.string()));
    // A weak pointer watches the drive without keeping it alive. It is taken while the first card
    // is still the selected one.
    std::weak_ptr<RemovableDrive> ejectedCard = s->selectedDrive();
    // The second card has to be chosen before the first is ejected, because the screen holds on to
    // a selected drive even after its unmount.
    ASSERT_TRUE(chooseCard(second.string()));
    searchedToTheEnd();
    unmount(first.string());
    // A queue's thread may still be letting go of the search's last step as the count falls.
    EXPECT_TRUE(RunLoop::runUntil([&] { return ejectedCard.expired(); }));

    // Discs without titles: each says so once it is read.
    const std::string blank = dvdFolder("BLANK");
    std::weak_ptr<Dvd> ejectedDisc;
    for (const std::string& disc : {blank, dvdFolder("OTHER")}) {
        mount(disc);
        // Taken while the blank disc is selected. The next pass mounts the other disc, which takes
        // the selection over and leaves the blank one free to go.
        if (disc == blank) ejectedDisc = s->selectedDvd();
        ASSERT_TRUE(RunLoop::runUntil([&] { return alerts.waiting() > 0; }));
        // Each alert is answered before the next disc is mounted; a waiting one would end the next
        // wait before that disc had been read.
        alerts.answer("OK");
    }
    searchedToTheEnd();
    unmount(blank);
    EXPECT_TRUE(RunLoop::runUntil([&] { return ejectedDisc.expired(); }));
}

TEST_F(ImportScreenTest, ADroppedFileBecomesAProjectOfClipsAndTheReviewScreen) {
    const std::string file = clip("game.mov");
    drivefixtures::TemporaryVolume card("CARD");
    // The mounted card gives the screen a search at the start, so that the drop has something to
    // stop.
    driveVolumes = {card.string()};
    shell->loadInitialScreen();
    auto s = screen();
    ASSERT_TRUE(s);
    s->dragEntered();
    EXPECT_TRUE(view.highlighted);
    EXPECT_FALSE(s->canSelectFiles());
    s->performFileDrop({file});
    // The drop stopped the drive searches and the drag feedback.
    EXPECT_TRUE(s->searchCanceled());
    // The count is 0 although the card is still mounted: it follows the drives being searched, not
    // the drives listed.
    EXPECT_EQ(s->removableDriveCount(), 0u);
    EXPECT_FALSE(view.highlighted);
    EXPECT_TRUE(s->canSelectFiles());
    // The project is there as soon as the drop returns, and the window holds the same one. Copying
    // and scanning come afterwards.
    auto project = s->project();
    ASSERT_TRUE(project);
    EXPECT_EQ(project->videoSourceType(), VideoSourceFiles);
    EXPECT_EQ(shell->project(), project);
    // A second drop while the import runs starts nothing.
    s->performFileDrop({file});
    EXPECT_EQ(projectCount(), 1u);

    ASSERT_TRUE(runImport());
    EXPECT_EQ(alerts.shown.size(), 0u);
    EXPECT_EQ(shell->currentScreenClassName(), ScreenClass::Review);
    EXPECT_EQ(project->progressState(), ProjectProgressImported);
    EXPECT_GE(project->clipCount(), 1u);
    EXPECT_EQ(project->initialClipCount(), int16_t(project->clipCount()));
    EXPECT_TRUE(project->publishStartDate());
    EXPECT_GE(project->preparingTime(), 0.0);
    // The bar: its maximum the file's size, and every byte counted once (copy 0.2, scan 0.8).
    EXPECT_DOUBLE_EQ(view.maximum, double(fs::file_size(file)));
    // A file of 1000 bytes would add 200 for the copy and 800 for the scan. A stage counted twice,
    // or left out, would miss the total.
    EXPECT_DOUBLE_EQ(view.value, double(fs::file_size(file)));
    // The list is compared whole, so it also shows that no quality question came and that the
    // drive present at the start selected no row.
    EXPECT_EQ(view.events, (std::vector<std::string>{"open sheet", "close sheet"}));
    EXPECT_EQ(count(notices, Notice::ProjectDidStart), 1u);
    EXPECT_EQ(count(notices, Notice::AddVideoDidComplete), 1u);
    EXPECT_EQ(count(notices, Notice::PreparationDidError), 0u);
    EXPECT_TRUE(fs::exists(fs::path(*project->directory()) / "Video" / "game.mov"));
    // An SD file asks no quality question.
    EXPECT_FALSE(PreferenceController::hasSetQuality());
}

TEST_F(ImportScreenTest, AChosenFolderImportsTheVideosInIt) {
    const fs::path folder = media.path() / "Saturday";
    fs::create_directories(folder);
    clip("Saturday/first.mov");
    clip("Saturday/second.mov");
    shell->loadInitialScreen();
    auto s = screen();
    ASSERT_TRUE(s);
    s->chooseFile();
    s->chooseFolder();
    EXPECT_EQ(view.choices, (std::vector<ImportChoice>{ImportChoice::Files, ImportChoice::Folder}));
    ASSERT_TRUE(view.choose);
    // The callback is the one from chooseFolder, as the view keeps only the last. It gets the
    // folder's path, and finding the videos inside is left to the controller.
    view.choose({folder.string()});
    ASSERT_TRUE(RunLoop::runUntil([&] { return s->project() != nullptr; }));
    auto project = s->project();
    EXPECT_EQ(project->videoSourceType(), VideoSourceFiles);
    ASSERT_TRUE(runImport());
    EXPECT_EQ(alerts.shown.size(), 0u);
    EXPECT_EQ(shell->currentScreenClassName(), ScreenClass::Review);
    for (const char* name : {"first.mov", "second.mov"})
        EXPECT_TRUE(fs::exists(fs::path(*project->directory()) / "Video" / name)) << name;
}

TEST_F(ImportScreenTest, AFailingStageShowsOneAlertAndCancelsTheProject) {
    drivefixtures::TemporaryVolume card("CARD");
    ASSERT_TRUE(drivefixtures::makeClip(card.path() / "DCIM" / "a.mov", "mov", 1));
    ASSERT_TRUE(drivefixtures::makeClip(card.path() / "DCIM" / "b.mov", "mov", 1));
    shell->loadInitialScreen();
    // Both clips must be in the chosen day before the files are removed, or only one copy would
    // fail and the check for a single alert would prove little.
    auto group = chooseCard(card.string(), 2);
    ASSERT_TRUE(group);
    ASSERT_EQ(group->videos().size(), 2u);
    // The card is pulled after its search: both copies fail.
    fs::remove_all(card.path() / "DCIM");
    auto s = screen();
    s->goNext();
    auto project = s->project();
    ASSERT_TRUE(project);
    EXPECT_EQ(project->videoSourceType(), VideoSourceExternalHD);
    // The path is kept now because the project and its folder are deleted once the alert is
    // answered.
    const fs::path folder = *project->directory();
    ASSERT_TRUE(runImport());
    // Whatever else the chain does before it stops adds nothing.
    ASSERT_TRUE(RunLoop::runUntil([&] { return s->session()->isIdle(); }));
    RunLoop::runUntilIdle();

    // Two copies failed, yet there is one alert. It is counted only after the session is idle and
    // the main loop has drained, so a late second one would be seen.
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].alert.style, AlertStyle::Critical);
    EXPECT_EQ(alerts.shown[0].alert.message, "Sorry, there was a problem preparing your video.");
    EXPECT_EQ(alerts.shown[0].alert.informativeText,
              "Please try again. If you continue to have trouble please contact support: "
              "https://support.example/help");
    EXPECT_EQ(alerts.shown[0].alert.buttons, std::vector<std::string>{"OK"});
    EXPECT_FALSE(view.sheetOpen);
    // The failure closes the sheet at once, but the project is cancelled only when the user
    // answers the alert.
    EXPECT_EQ(count(notices, Notice::ProjectDidCancel), 0u);

    const int screensBefore = importScreensMade;
    alerts.answer("OK");
    RunLoop::runUntilIdle();
    EXPECT_EQ(count(notices, Notice::ProjectDidCancel), 1u);
    EXPECT_EQ(count(notices, Notice::AddVideoDidComplete), 0u);
    EXPECT_EQ(projectCount(), 0u);
    EXPECT_FALSE(fs::exists(folder));
    // Cancelling brings up a new import screen and does not reuse the failed one, and the window
    // no longer holds a project.
    EXPECT_EQ(importScreensMade, screensBefore + 1);
    EXPECT_EQ(shell->currentScreenClassName(), ScreenClass::Import);
    EXPECT_FALSE(shell->project());
}

TEST_F(ImportScreenTest, CancellingFromTheSheetShowsNoAlert) {
    const std::string file = clip("game.mov");
    shell->loadInitialScreen();
    auto s = screen();
    s->performFileDrop({file});
    // Waits for the sheet so that the cancel arrives while the import is under way, as it would
    // from the sheet's own button.
    ASSERT_TRUE(RunLoop::runUntil([&] { return view.sheetOpen; }));
    const fs::path folder = *s->project()->directory();
    s->cancelPrep();
    ASSERT_TRUE(RunLoop::runUntil([&] { return s->session()->isIdle(); }));
    RunLoop::runUntilIdle();

    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_FALSE(view.sheetOpen);
    // No alert has to be answered here: the cancel itself removes the project and its folder, and
    // the notice comes exactly once.
    EXPECT_EQ(count(notices, Notice::ProjectDidCancel), 1u);
    EXPECT_EQ(count(notices, Notice::PreparationDidError), 0u);
    EXPECT_EQ(count(notices, Notice::AddVideoDidComplete), 0u);
    EXPECT_EQ(projectCount(), 0u);
    EXPECT_FALSE(fs::exists(folder));
    // One screen from loadInitialScreen and one that replaced it after the cancel.
    EXPECT_EQ(importScreensMade, 2);
    EXPECT_EQ(shell->currentScreenClassName(), ScreenClass::Import);
}

TEST_F(ImportScreenTest, TheFirstHdImportAsksOnceForTheQuality) {
    drivefixtures::TemporaryVolume card("CARD");
    // 540 lines are enough to bring up the quality question even at a width of 320, which keeps
    // the clip small and quick to encode.
    const std::string hd = clip("hd.mov", "320x540", 1);
    fs::create_directories(card.path() / "DCIM");
    // A copy goes on the card, and the original stays in the media folder to be dropped for the
    // second import.
    fs::copy_file(hd, card.path() / "DCIM" / "hd.mov");
    shell->loadInitialScreen();
    auto group = chooseCard(card.string());
    ASSERT_TRUE(group);
    screen()->goNext();
    // The import stops at the question with its sheet open and goes on only when the stored
    // callback is called.
    ASSERT_TRUE(RunLoop::runUntil([&] { return bool(view.quality); }));
    EXPECT_EQ(view.events, (std::vector<std::string>{"select drive 0", "open sheet", "ask quality"}));
    // True chooses HD publishing, and the answer is saved as a preference.
    view.quality(true);
    ASSERT_TRUE(runImport());
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_TRUE(PreferenceController::hasSetQuality());
    EXPECT_TRUE(PreferenceController::publishHD());

    // The answer holds for every later import.
    view.quality = nullptr;
    shell->changeViewTo(ScreenClass::Import);
    screen()->performFileDrop({hd});
    // Waits for the second completion notice, as the first import's notice is still in the list.
    ASSERT_TRUE(RunLoop::runUntil([&] { return count(notices, Notice::AddVideoDidComplete) == 2; }));
    EXPECT_EQ(count(view.events, "ask quality"), 1u);
}

TEST_F(ImportScreenTest, ADropWithoutVideoFilesStartsNothingButStopsTheSearches) {
    drivefixtures::TemporaryVolume card("CARD");
    driveVolumes = {card.string()};
    shell->loadInitialScreen();
    std::ofstream(media / "notes.txt") << "x";
    // Two kinds of unusable path: a file that exists but is no video, and a video name with no
    // file behind it.
    screen()->performFileDrop({media / "notes.txt", media / "missing.mp4"});
    RunLoop::runUntilIdle();
    EXPECT_TRUE(screen()->searchCanceled());
    EXPECT_FALSE(screen()->project());
    EXPECT_EQ(projectCount(), 0u);
    EXPECT_TRUE(notices.empty());
    // Without a project there is no progress sheet either, so the view was asked for nothing that
    // it records.
    EXPECT_TRUE(view.events.empty());
}

// Each source that cannot be imported says why, and leaves the coach on the import screen
// with nothing started: no project, no progress sheet.
TEST_F(ImportScreenTest, EveryDeadEndSaysWhyAndGivesTheScreenBack) {
    std::ofstream(media / "notes.txt") << "x";
    const std::string notes = media / "notes.txt";
    drivefixtures::TemporaryVolume empty("EMPTY");
    struct Case {
        const char* name;
        std::function<void()> act;
        // Compared as a prefix only, so a case may give just the start of a message, as the one
        // for the drive does.
        std::string message;
    } cases[] = {
        {"a drop without an accepted video", [&] { screen()->performFileDrop({notes}); }, "No video files to import"},
        {"a chosen set without an accepted video",
         [&] {
             screen()->chooseFile();
             ASSERT_TRUE(view.choose);
             view.choose({notes});
         },
         "No video files to import"},
        {"a DVD folder without title sets opened with the application",
         [&] { WorkflowNotices::postAppDidStartWithFiles({dvdFolder("OPENED")}); }, "This disc has no video to import"},
        {"a mounted disc without title sets",
         [&] {
             mount(dvdFolder("BLANK"));
             // Waits until the disc has been read and the screen's queue is empty; the loop below
             // then waits for the alert itself.
             ASSERT_TRUE(RunLoop::runUntil([&] {
                 return screen()->selectedDvd() && !screen()->selectedDvd()->isParsing() &&
                        screen()->searchQueue()->operationCount() == 0;
             }));
         },
         "This disc has no video to import"},
        {"a drive whose search found no recording days",
         [&] {
             // This card is valid but holds no files, so its search runs to the end and finds no
             // day.
             validVolumes = {empty.string()};
             mount(empty.string());
             ASSERT_TRUE(RunLoop::runUntil([&] { return alerts.waiting() > 0; }));
         },
         "No recordings were found on"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case must raise exactly one alert of its own, so those of the case before are
        // dropped first.
        alerts.shown.clear();
        shell->changeViewTo(ScreenClass::Import);
        auto s = screen();
        c.act();
        ASSERT_TRUE(RunLoop::runUntil([&] { return alerts.waiting() > 0; }));
        RunLoop::runUntilIdle();
        ASSERT_EQ(alerts.shown.size(), 1u);
        EXPECT_EQ(alerts.shown[0].alert.message.substr(0, c.message.size()), c.message);
        EXPECT_FALSE(alerts.shown[0].alert.informativeText.empty());
        EXPECT_FALSE(view.sheetOpen);
        // The sheet is checked before and after the answer, so neither the alert nor its dismissal
        // may open one.
        alerts.answer("OK");
        RunLoop::runUntilIdle();
        EXPECT_FALSE(view.sheetOpen);
        EXPECT_EQ(screen(), s);  // the same screen, ready for another source
        EXPECT_FALSE(s->project());
        EXPECT_TRUE(s->canSelectFiles());
        EXPECT_EQ(projectCount(), 0u);
        EXPECT_EQ(count(notices, Notice::ProjectDidStart), 0u);
    }
}

TEST_F(ImportScreenTest, AFileWithoutVideoEndsInTheAlertInsteadOfAnOpenSheet) {
    std::ofstream(media / "broken.mp4") << "no video here";
    shell->loadInitialScreen();
    screen()->performFileDrop({media / "broken.mp4"});
    // The name ends in .mp4, so the file is accepted and an import starts. That it holds no video
    // shows only later, and the wait ends on the alert.
    ASSERT_TRUE(runImport());
    EXPECT_EQ(alerts.shown.size(), 1u);
    EXPECT_FALSE(view.sheetOpen);
    alerts.answer("OK");
    RunLoop::runUntilIdle();
    // Answering the alert cancels the import and deletes the project that the drop had created.
    EXPECT_EQ(projectCount(), 0u);
}

TEST_F(ImportScreenTest, OpenedFilesStartAnImportOnlyWhileTheScreenShows) {
    std::string error;
    const std::string disc = MediaTestDisc("ntsc169", &error);
    ASSERT_FALSE(disc.empty()) << error;
    const std::string file = clip("game.mov", "160x120", 1);
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        int16_t sourceType;
    } cases[] = {
        {"one DVD folder is a disc", {disc}, VideoSourceDVD},
        {"a DVD folder among other paths adds no files", {disc, file}, VideoSourceFiles},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        notices.clear();
        // The case before ended on the review screen. Opened files are taken only while the import
        // screen shows, and runImport would return at once if review were still up.
        shell->changeViewTo(ScreenClass::Import);
        WorkflowNotices::postAppDidStartWithFiles(c.paths);
        RunLoop::runUntilIdle();
        auto project = screen()->project();
        ASSERT_TRUE(project);
        // The paths decide the type: a single DVD folder makes a disc project, while the same
        // folder next to a file makes a files project.
        EXPECT_EQ(project->videoSourceType(), c.sourceType);
        ASSERT_TRUE(runImport());
        EXPECT_TRUE(alerts.shown.empty());
        EXPECT_EQ(project->progressState(), ProjectProgressImported);
        if (c.sourceType == VideoSourceDVD) {
            EXPECT_GE(project->clipCount(), 1u);
            ASSERT_EQ(project->files().size(), 1u);  // the disc's one title set, ripped
            EXPECT_EQ(fs::path(project->files()[0]->fullName().value_or("")).filename(), "Title Set 01.m2v");
        } else {
            // Two paths were opened but one file was imported: the DVD folder is skipped and only
            // game.mov arrives.
            ASSERT_EQ(project->files().size(), 1u);
            EXPECT_EQ(fs::path(project->files()[0]->fullName().value_or("")).filename(), "game.mov");
        }
    }
    // On another screen, opened files are not imported.
    ASSERT_EQ(shell->currentScreenClassName(), ScreenClass::Review);
    // The imports above have left their projects in the store, so the check compares with this
    // count and not with zero.
    const size_t before = projectCount();
    WorkflowNotices::postAppDidStartWithFiles({file});
    RunLoop::runUntilIdle();
    EXPECT_EQ(projectCount(), before);
}

}  // namespace

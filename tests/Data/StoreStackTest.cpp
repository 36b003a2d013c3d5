// The store stack: opening, the three context tiers, saves, merges, deletes and quitting.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <sqlite3.h>

#include "Data/EncodedVideo.h"
#include "Data/KorvelCoreDataOperation.h"
#include "Data/Project.h"
#include "Data/PublishSettings.h"
#include "Data/S3SingleFileCredentials.h"
#include "Data/Thumbnail.h"
#include "Data/VideoClip.h"
#include "Data/VideoFile.h"
#include "Platform/Dispatch.h"
#include "Platform/RunLoop.h"
#include "support/ServiceTestSupport.h"
#include "support/StoreFixture.h"

using namespace korvel;

namespace fs = std::filesystem;

namespace {
// Holds ids and not objects, because an object belongs to the context it was made in while an id
// can be looked up in another. The four lists run in parallel: index i in each belongs to clip i.
struct MadeProject {
    ObjectId project = 0, file = 0, settings = 0;
    std::vector<ObjectId> clips, videos, thumbnails, credentials;
};

// A project with one file, n clips, each with an encoded video (with credentials) and a
// thumbnail, made and saved in a child context.
MadeProject makeProject(int clips) {
    MadeProject made;
    KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
        auto project = Project::create(ctx);
        project->setDirectory("/tmp/p");
        auto settings = PublishSettings::create(ctx);
        project->setPublishSettings(settings);
        auto file = VideoFile::create(ctx);
        file->setDuration(100);
        project->addFilesObject(file);
        for (int i = 0; i < clips; ++i) {
            auto clip = VideoClip::create(ctx);
            clip->setFile(file);
            // Clip i covers i to i + 1, so clip 0 has marks 0 and 1 and clip 1 has 1 and 2. Later
            // tests compare against these values.
            clip->setMarkIn(i);
            clip->setMarkOut(i + 1);
            project->addClipsObject(clip);
            auto video = EncodedVideo::create(ctx);
            video->setClip(clip);
            auto credentials = S3SingleFileCredentials::create(ctx);
            video->setUploadInfo(credentials);
            auto thumbnail = Thumbnail::create(ctx);
            clip->addThumbnailsObject(thumbnail);
            // An id is assigned at creation and stays the same through the save, so it can be
            // collected before ctx->save().
            made.clips.push_back(clip->objectId());
            made.videos.push_back(video->objectId());
            made.thumbnails.push_back(thumbnail->objectId());
            made.credentials.push_back(credentials->objectId());
        }
        EXPECT_TRUE(ctx->save());
        made.project = project->objectId();
        made.file = file->objectId();
        made.settings = settings->objectId();
    });
    return made;
}

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Counts the master's reports about its writes. A failed one raises both counters, so the
// successes are saves minus failures. The counters are atomic because a report may arrive on
// another thread while the test reads them.
class CountingDelegate : public KorvelCoreDataDelegate {
public:
    void coreDataDidSaveWithError(KorvelCoreData&, const Error* error) override {
        ++saves;
        if (error) ++failures;
    }
    std::atomic<int> saves{0}, failures{0};
};
}  // namespace

// Follows one save through the tiers: made in a child context, merged into the main context, then
// read again from the file.
TEST(StoreStack, ChildInsertReachesMainContextAndSurvivesReopen) {
    StoreFixture store;
    auto made = makeProject(3);
    store.settle();

    auto main = KorvelCoreData::mainContext();
    auto project = Project::existingObjectWithId(made.project, main);
    ASSERT_TRUE(project);
    ASSERT_EQ(project->clips().size(), 3u);
    EXPECT_EQ(project->clips()[1]->markIn(), 1.0);
    // Only one side of each relationship was set in makeProject; these lines check that the other
    // side was filled in.
    EXPECT_EQ(project->clips()[2]->project(), project);
    EXPECT_EQ(project->publishSettings()->project(), project);

    // From here on the objects come from the file and no longer from the memory of the contexts
    // that made them.
    store.reopen();
    main = KorvelCoreData::mainContext();
    auto projects = Project::fetchAll(main);
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0]->objectId(), made.project);
    auto clips = projects[0]->clips();
    ASSERT_EQ(clips.size(), 3u);
    for (size_t i = 0; i < clips.size(); ++i) {
        // The clip list must come back in the order the clips were added, not merely with the same
        // members.
        EXPECT_EQ(clips[i]->objectId(), made.clips[i]);
        EXPECT_EQ(clips[i]->encodedVideos().size(), 1u);
        EXPECT_EQ(clips[i]->thumbnails().size(), 1u);
        EXPECT_EQ(clips[i]->encodedVideos()[0]->clip(), clips[i]);
        EXPECT_TRUE(clips[i]->encodedVideos()[0]->uploadInfo());
    }
    EXPECT_EQ(projects[0]->files()[0]->clips().size(), 3u);
    EXPECT_EQ(projects[0]->publishSettings()->objectId(), made.settings);
}

TEST(StoreStack, FirstStartCreatesFolderAndLogsInstallOnce) {
    const char* line = "AppInstalled Func=Installed Op=App";
    // The capture has to exist before the fixture, whose constructor performs the first open and
    // logs the line.
    ScopedLogCapture capture;
    StoreFixture store;  // the first open: no folder, no file
    EXPECT_TRUE(fs::is_directory(store.applicationFolder()));
    EXPECT_TRUE(store.coreData()->hasStore());
    EXPECT_EQ(capture.sink().containing(line).size(), 1u);
    store.reopen();
    // Still one line: opening a store that already exists is not an installation.
    EXPECT_EQ(capture.sink().containing(line).size(), 1u);
    // Missing parent folders are made as well.
    auto deep = KorvelCoreData::createInDirectory(store.dataHome() / "no" / "such" / "folder");
    EXPECT_TRUE(deep->hasStore());
    // A store made in another new folder counts as an installation of its own, which makes the
    // second line.
    EXPECT_EQ(capture.sink().containing(line).size(), 2u);
}

// Every background context and the main context sit directly under the private master, so children
// are siblings that learn of each other's saves through it.
TEST(StoreStack, ContextTiersAndTheirNames) {
    StoreFixture store;
    auto& core = *store.coreData();
    auto a = KorvelCoreData::backgroundContext();
    auto b = KorvelCoreData::backgroundContext();
    ASSERT_TRUE(a && b);
    // Each call makes a new context; two callers do not share unsaved changes.
    EXPECT_NE(a, b);
    EXPECT_EQ(a->parentContext(), core.privateMasterManagedObjectContext());
    EXPECT_EQ(KorvelCoreData::mainContext()->parentContext(), core.privateMasterManagedObjectContext());
    EXPECT_EQ(KorvelCoreData::mainContext()->queue(), DispatchQueue::main());
    std::string name;
    // The identifier of a context with its own queue is read on that queue; the main context's can
    // be read directly, as the test runs on the main thread.
    a->performAndWait([&] { name = a->identifier(); });
    EXPECT_EQ(name, "Child Context");
    EXPECT_EQ(KorvelCoreData::mainContext()->identifier(), "Main Thread");
    core.privateMasterManagedObjectContext()->performAndWait(
        [&] { name = core.privateMasterManagedObjectContext()->identifier(); });
    EXPECT_EQ(name, "Private Queue");
}

// An empty save must stop early in each tier: no report to the delegate and no write to the file.
TEST(StoreStack, SaveWithoutChangesTriggersNothing) {
    StoreFixture store;
    auto delegate = std::make_shared<CountingDelegate>();
    store.coreData()->setDelegate(delegate);
    auto main = KorvelCoreData::mainContext();
    EXPECT_TRUE(main->save());
    auto child = KorvelCoreData::backgroundContext();
    child->performAndWait([&] { EXPECT_TRUE(child->save()); });
    Error error;
    EXPECT_TRUE(store.coreData()->saveContextChanges(&error));
    store.settle();
    EXPECT_EQ(delegate->saves.load(), 0);

    makeProject(1);
    store.settle();
    // One child save with several objects leads to exactly one write by the master, and so to one
    // report.
    EXPECT_EQ(delegate->saves.load(), 1);
    EXPECT_EQ(delegate->failures.load(), 0);

    // With everything written, the save at quit leaves the file and its log as they are.
    const std::string wal = store.storeFile().string() + "-wal";
    // In WAL mode a commit goes to the log first, so comparing the database file alone could miss
    // a write.
    const std::string fileBefore = readAll(store.storeFile()), walBefore = readAll(wal);
    EXPECT_TRUE(store.coreData()->saveContextChanges(&error));
    EXPECT_EQ(readAll(store.storeFile()), fileBefore);
    EXPECT_EQ(readAll(wal), walBefore);
}

TEST(StoreStack, MainContextSaveWritesWithoutMerge) {
    StoreFixture store;
    auto main = KorvelCoreData::mainContext();
    auto project = Project::create(main);
    project->setSessionId("s1");
    // Saving through the object saves the context it lives in; afterwards the project no longer
    // counts as newly inserted there.
    EXPECT_TRUE(project->save());
    EXPECT_FALSE(project->isInserted());
    store.settle();
    store.reopen();
    auto projects = Project::fetchAll(KorvelCoreData::mainContext());
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0]->sessionId(), std::optional<std::string>("s1"));
}

// The same clip is changed in two contexts. Properties with unsaved changes in the main context
// keep their value there, the others take the child's, and observers hear only of those that
// really changed.
TEST(StoreStack, MergeKeepsMainContextsUnsavedValuesPerProperty) {
    StoreFixture store;
    auto made = makeProject(1);
    store.settle();
    auto main = KorvelCoreData::mainContext();
    auto clip = VideoClip::existingObjectWithId(made.clips[0], main);
    ASSERT_TRUE(clip);
    std::vector<std::string> announced;
    // An empty key observes all properties, and the callback is told which one changed.
    clip->addObserver("", [&](const std::string& key) { announced.push_back(key); });
    clip->setMarkIn(0.5);  // unsaved here
    // Setting markIn has just announced itself; the list is emptied so that it holds nothing but
    // what the merge announces.
    announced.clear();

    KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
        auto mine = VideoClip::existingObjectWithId(made.clips[0], ctx);
        mine->setMarkIn(7);
        mine->setMarkOut(9);
        mine->setFlagged(true);
        EXPECT_TRUE(ctx->save());
    });
    EXPECT_EQ(clip->markOut(), 1.0);  // the merge runs on the main queue, later
    store.settle();
    // The child saved 7 for markIn, but the unsaved 0.5 wins. markOut was untouched here and goes
    // from 1 to 9. For the same reason markIn is missing from the announced keys.
    EXPECT_EQ(clip->markIn(), 0.5);
    EXPECT_EQ(clip->markOut(), 9.0);
    EXPECT_TRUE(clip->flagged());
    EXPECT_EQ(announced, (std::vector<std::string>{"markOut", "flagged"}));

    // The main context's value reaches the file when it saves.
    EXPECT_TRUE(main->save());
    store.settle();
    store.reopen();
    auto again = VideoClip::existingObjectWithId(made.clips[0], KorvelCoreData::mainContext());
    EXPECT_EQ(again->markIn(), 0.5);
    EXPECT_EQ(again->markOut(), 9.0);
}

// A busy main thread must not hold back the file: the master writes a child's save while
// the merge into the main context still waits on the main queue.
TEST(StoreStack, ChildSaveReachesTheFileBeforeTheMainQueueMerges) {
    StoreFixture store;
    auto made = makeProject(1);
    store.settle();
    auto main = KorvelCoreData::mainContext();
    auto project = Project::existingObjectWithId(made.project, main);
    ASSERT_TRUE(project);

    KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
        Project::existingObjectWithId(made.project, ctx)->setSessionId("written-first");
        EXPECT_TRUE(ctx->save());
    });
    // The write was queued on the master's queue by the child's save, so an empty block run there
    // synchronously returns once the write is done. Settling the store instead would also run the
    // merge, which has to stay pending here.
    store.coreData()->privateMasterManagedObjectContext()->queue()->sync([] {});  // the main queue is not run

    // A separate read-only connection shows what is in the file, independent of the contexts'
    // memory.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(store.storeFile().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* query = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT \"sessionId\" FROM \"Project\" WHERE Z_ID = ?", -1, &query, nullptr),
              SQLITE_OK);
    sqlite3_bind_int64(query, 1, made.project);
    ASSERT_EQ(sqlite3_step(query), SQLITE_ROW);
    // The text belongs to the statement and is gone after sqlite3_finalize, so it is copied into a
    // string first.
    std::string inFile = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
    sqlite3_finalize(query);
    sqlite3_close(db);
    EXPECT_EQ(inFile, "written-first");
    EXPECT_FALSE(project->sessionId());  // the merge has not run yet

    // Runs the waiting merge, after which the object held by the main context shows the saved
    // value.
    RunLoop::runUntilIdle();
    EXPECT_EQ(project->sessionId(), std::optional<std::string>("written-first"));
}

// A child holds an unsaved change to a clip while the main context deletes the clip's project and
// saves. The child's later save must not insert the clip again.
TEST(StoreStack, UpdateOfObjectDeletedMeanwhileDoesNotBringItBack) {
    StoreFixture store;
    auto made = makeProject(2);
    store.settle();
    auto child = KorvelCoreData::backgroundContext();
    child->performAndWait([&] {
        auto clip = VideoClip::existingObjectWithId(made.clips[0], child);
        ASSERT_TRUE(clip);
        clip->setMarkOut(50);
    });
    auto main = KorvelCoreData::mainContext();
    // Deleting the project takes its clips along, including the one the child has changed.
    main->deleteObject(Project::existingObjectWithId(made.project, main));
    EXPECT_TRUE(main->save());
    child->performAndWait([&] {
        // An update whose object is gone is not an error: the save succeeds and drops the change.
        EXPECT_TRUE(child->save());
        EXPECT_FALSE(VideoClip::existingObjectWithId(made.clips[0], child));  // the saver learns it is gone
    });
    store.settle();

    KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
        EXPECT_FALSE(VideoClip::existingObjectWithId(made.clips[0], ctx));
        EXPECT_FALSE(Project::existingObjectWithId(made.project, ctx));
    });
    store.reopen();
    EXPECT_FALSE(VideoClip::existingObjectWithId(made.clips[0], KorvelCoreData::mainContext()));
    // Neither clip is left: the second was deleted with the project, and the first was not brought
    // back by the update.
    EXPECT_TRUE(VideoClip::fetchAll(KorvelCoreData::mainContext()).empty());
}

TEST(StoreStack, DeletingAProjectCascadesToEverythingOfIt) {
    StoreFixture store;
    auto made = makeProject(2);
    // A second project that must survive; it shows that the cascade stays within the deleted
    // project.
    auto other = makeProject(1);
    store.settle();
    auto main = KorvelCoreData::mainContext();
    auto clip = VideoClip::existingObjectWithId(made.clips[1], main);  // held by a screen
    ASSERT_TRUE(clip);

    KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
        auto project = Project::existingObjectWithId(made.project, ctx);
        ctx->deleteObject(project);
        EXPECT_TRUE(project->isDeleted());
        EXPECT_FALSE(Project::existingObjectWithId(made.project, ctx));
        EXPECT_FALSE(VideoClip::existingObjectWithId(made.clips[0], ctx));  // cascaded at once
        EXPECT_TRUE(ctx->save());
    });
    store.settle();
    // The object was fetched before the delete and is still held here. The merge marks it as
    // deleted, so its holder can tell.
    EXPECT_TRUE(clip->isDeleted());

    // Run once against the main context after the merge and once after reopening, so that memory
    // and file are both checked.
    auto gone = [&](const KorvelContextPtr& ctx) {
        std::vector<ObjectId> ids = {made.project, made.file, made.settings};
        for (auto* list : {&made.clips, &made.videos, &made.thumbnails, &made.credentials})
            ids.insert(ids.end(), list->begin(), list->end());
        // Looks the id up without naming an entity, so an object left over from any of the
        // cascaded kinds is found.
        for (auto id : ids) EXPECT_FALSE(ctx->existingObjectWithId(id)) << id;
        EXPECT_TRUE(Project::existingObjectWithId(other.project, ctx));
        // The one clip and the one set of credentials left belong to the other project.
        EXPECT_EQ(VideoClip::fetchAll(ctx).size(), 1u);
        EXPECT_EQ(S3SingleFileCredentials::fetchAll(ctx).size(), 1u);
    };
    gone(main);
    store.reopen();
    gone(KorvelCoreData::mainContext());
}

// A deleted object can no longer be looked up from the moment of the delete, in its own context
// before the save and in other contexts after it.
TEST(StoreStack, ExistingObjectOfDeletedObjectIsNone) {
    StoreFixture store;
    auto made = makeProject(1);
    store.settle();
    auto main = KorvelCoreData::mainContext();
    auto clip = VideoClip::existingObjectWithId(made.clips[0], main);
    main->deleteObject(clip);
    EXPECT_FALSE(VideoClip::existingObjectWithId(made.clips[0], main));  // before the save
    EXPECT_TRUE(main->save());
    EXPECT_FALSE(VideoClip::existingObjectWithId(made.clips[0], main));
    auto project = Project::existingObjectWithId(made.project, main);
    EXPECT_TRUE(project->clips().empty());  // nullified
    KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
        EXPECT_FALSE(VideoClip::existingObjectWithId(made.clips[0], ctx));
        EXPECT_TRUE(Project::existingObjectWithId(made.project, ctx)->clips().empty());
    });
    // An id of another entity is none as well.
    EXPECT_FALSE(VideoClip::existingObjectWithId(made.project, main));
}

TEST(StoreStack, SaveContextChangesAtQuitSavesTheMainContextFirst) {
    StoreFixture store;
    auto made = makeProject(1);
    store.settle();
    auto main = KorvelCoreData::mainContext();
    auto project = Project::existingObjectWithId(made.project, main);
    // The change exists in the main context alone, so saving just the master would lose it.
    project->setProgressState(ProjectProgressReviewed);  // never saved by the screen
    Error error;
    EXPECT_TRUE(store.coreData()->saveContextChanges(&error));
    // Both tiers must be empty afterwards: the main context handed its change to the master, and
    // the master wrote it.
    EXPECT_FALSE(main->hasChanges());
    EXPECT_FALSE(store.coreData()->privateMasterManagedObjectContext()->hasChanges());
    store.reopen();
    EXPECT_EQ(Project::existingObjectWithId(made.project, KorvelCoreData::mainContext())->progressState(),
              ProjectProgressReviewed);
}

// The secret key and the session token travel between the contexts of one process but are not
// written to disk, so they are gone after a reopen while the access key is still there.
TEST(StoreStack, TransientSecretsStayInMemoryAndNeverReachTheFile) {
    StoreFixture store;
    const std::string secret = "SecretKeyValue-4f1c9a", token = "SessionTokenValue-77ab02",
                      access = "AccessKeyValue-9d3e";
    ObjectId id = 0;
    KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
        auto credentials = S3SingleFileCredentials::create(ctx);
        credentials->setAccessKey(access);
        credentials->setSecretKey(secret);
        credentials->setSessionToken(token);
        ASSERT_TRUE(ctx->save());
        id = credentials->objectId();
    });
    store.settle();
    // Another context of the same process sees them.
    auto main = KorvelCoreData::mainContext();
    EXPECT_EQ(S3SingleFileCredentials::existingObjectWithId(id, main)->secretKey(), std::optional<std::string>(secret));

    // The latest commit may still be in the log and not yet in the database file, so both are
    // searched.
    std::string bytes = readAll(store.storeFile()) + readAll(store.storeFile().string() + "-wal");
    // Finding the access key proves that the search works on these bytes; without it, not finding
    // the other two would mean nothing.
    EXPECT_NE(bytes.find(access), std::string::npos);  // the file does hold the stored values
    EXPECT_EQ(bytes.find(secret), std::string::npos);
    EXPECT_EQ(bytes.find(token), std::string::npos);

    store.reopen();
    auto again = S3SingleFileCredentials::existingObjectWithId(id, KorvelCoreData::mainContext());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->accessKey(), std::optional<std::string>(access));
    EXPECT_FALSE(again->secretKey());
    EXPECT_FALSE(again->sessionToken());
}

// Writes values at the edges of their types and reads them back from a reopened file, together
// with properties that were never set.
TEST(StoreStack, EveryAttributeTypeRoundTrips) {
    StoreFixture store;
    // The last six digits, 456789, are microseconds within the second, so storing whole seconds or
    // milliseconds would change the value.
    const Date when = Date(std::chrono::microseconds(1'797'000'123'456'789LL));
    ObjectId fileId = 0, settingsId = 0, emptyId = 0;
    KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
        auto file = VideoFile::create(ctx);
        file->setFullName("/data/Ünïcode clip \"1\".MTS");
        // Far beyond 32 bits, so a size cut to an int on the way would not come back the same.
        file->setFileSize(9'000'000'000'123LL);
        file->setDuration(12.345678901234);
        // The lowest value of a signed 16-bit integer, which shows a lost sign or a narrower
        // range.
        file->setWidth(-32768);
        file->setHeight(1080);
        file->setHasAudio(true);
        file->setRecordingDate(when);
        auto settings = PublishSettings::create(ctx);
        settings->setTeamId("");  // empty, not absent
        settings->setSchoolId("school-9");
        // Nothing is set on this one; it shows what unset properties read as after a round trip.
        auto empty = PublishSettings::create(ctx);
        ASSERT_TRUE(ctx->save());
        fileId = file->objectId();
        settingsId = settings->objectId();
        emptyId = empty->objectId();
    });
    store.settle();
    store.reopen();
    auto main = KorvelCoreData::mainContext();
    auto file = VideoFile::existingObjectWithId(fileId, main);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->fullName(), std::optional<std::string>("/data/Ünïcode clip \"1\".MTS"));
    EXPECT_EQ(file->fileSize(), 9'000'000'000'123LL);
    // An exact comparison is right here: SQLite stores a double in full, so the same bits must
    // come back.
    EXPECT_EQ(file->duration(), 12.345678901234);
    EXPECT_EQ(file->width(), -32768);
    EXPECT_EQ(file->height(), 1080);
    EXPECT_TRUE(file->hasAudio());
    EXPECT_FALSE(file->hasVideo());
    EXPECT_EQ(file->recordingDate(), std::optional<Date>(when));
    EXPECT_FALSE(file->fileModifiedDate());
    auto settings = PublishSettings::existingObjectWithId(settingsId, main);
    // An empty string must stay different from no value: teamId is "" here and absent on the empty
    // settings below.
    EXPECT_EQ(settings->teamId(), std::optional<std::string>(""));
    EXPECT_EQ(settings->schoolId(), std::optional<std::string>("school-9"));
    auto empty = PublishSettings::existingObjectWithId(emptyId, main);
    EXPECT_FALSE(empty->teamId());
    // A number that was never set reads as 0, whereas the unset strings and relationships read as
    // none.
    EXPECT_EQ(empty->contentServerId(), 0);
    EXPECT_FALSE(empty->sharedPlaylist());
}

TEST(StoreStack, IdsAreNeverHandedOutTwiceAcrossRestarts) {
    StoreFixture store;
    auto first = makeProject(1);
    store.settle();
    store.reopen();
    auto second = makeProject(1);
    // The id counter continues from what the file holds; if it began again after the reopen, the
    // new project would collide with objects of the first.
    EXPECT_GT(second.project, first.credentials.back());
    auto projects = Project::fetchAll(KorvelCoreData::mainContext());
    ASSERT_EQ(projects.size(), 2u);
    EXPECT_EQ(projects[0]->objectId(), first.project);  // creation order
}

namespace {
// Takes notes while the work runs and lets the test compare them afterwards. onMainThread starts
// as true, so an operation that never ran fails the check instead of passing it.
class CountClipsOperation : public KorvelCoreDataOperation {
public:
    void performOperation(const KorvelContextPtr& context) override {
        contextName = context->identifier();
        clips = VideoClip::fetchAll(context).size();
        onMainThread = isMainThread();
    }
    std::string contextName;
    size_t clips = 0;
    bool onMainThread = true;
};
}  // namespace

TEST(StoreStack, OperationRunsItsWorkInAChildContext) {
    StoreFixture store;
    // There is no settle after this: the child's save is in the master at once, so the operation's
    // new context sees all four clips.
    makeProject(4);
    auto queue = OperationQueue::create("store-test", 1);
    auto op = std::make_shared<CountClipsOperation>();
    queue->addOperation(op);
    // The fields are plain members written on another thread; waiting for the end is what makes
    // reading them here correct.
    op->waitUntilFinished();
    EXPECT_EQ(op->contextName, "Child Context");
    EXPECT_EQ(op->clips, 4u);
    EXPECT_FALSE(op->onMainThread);

    KorvelCoreDataOperation base;
    // The base class has no work of its own, so running it without an override of performOperation
    // throws.
    EXPECT_THROW(base.main(), InternalInconsistencyException);
}

namespace {
// What a store-backed operation sees of its queue while its work runs in the child context.
class QueueSeeingOperation : public KorvelCoreDataOperation {
public:
    void performOperation(const KorvelContextPtr& context) override {
        // The work runs on the context's queue, yet the current operation queue has to remain the
        // one that started the operation.
        running = OperationQueue::current();
        onContextQueue = context->queue()->isCurrent();
    }
    std::shared_ptr<OperationQueue> running;
    bool onContextQueue = false;
};
}  // namespace

TEST(StoreStack, OperationWorkKnowsTheQueueRunningIt) {
    // A retry re-queues a failed store-backed operation on the queue running it.
    StoreFixture store;
    auto queue = OperationQueue::create("Encoding Queue", 1);
    auto op = std::make_shared<QueueSeeingOperation>();
    queue->addOperation(op);
    op->waitUntilFinished();
    EXPECT_EQ(op->running, queue);
    EXPECT_TRUE(op->onContextQueue);
}

// Both children start from the same list and add a clip each. Saving a list as a whole would let
// the later save drop the earlier clip, so additions have to be merged.
TEST(StoreStack, TwoChildrenAddingClipsToOneProjectKeepAllOfThem) {
    StoreFixture store;
    auto made = makeProject(1);
    store.settle();
    auto main = KorvelCoreData::mainContext();
    auto shown = Project::existingObjectWithId(made.project, main);
    auto a = KorvelCoreData::backgroundContext();
    auto b = KorvelCoreData::backgroundContext();
    ObjectId fromA = 0, fromB = 0;
    // Adds the clip without saving, so that both contexts hold their change at the same time and
    // neither has seen the other's.
    auto addClip = [&](const KorvelContextPtr& ctx, ObjectId& id) {
        ctx->performAndWait([&] {
            auto clip = VideoClip::create(ctx);
            Project::existingObjectWithId(made.project, ctx)->addClipsObject(clip);
            id = clip->objectId();
        });
    };
    addClip(a, fromA);
    addClip(b, fromB);
    a->performAndWait([&] { EXPECT_TRUE(a->save()); });
    b->performAndWait([&] { EXPECT_TRUE(b->save()); });
    store.settle();
    auto ids = [](const std::shared_ptr<Project>& p) {
        std::vector<ObjectId> out;
        for (auto& c : p->clips()) out.push_back(c->objectId());
        return out;
    };
    // Both children started from the one existing clip. Had b replaced the list with its own,
    // fromA would be missing; the order follows the order of the saves.
    std::vector<ObjectId> expected = {made.clips[0], fromA, fromB};
    EXPECT_EQ(ids(shown), expected);
    store.reopen();
    EXPECT_EQ(ids(Project::existingObjectWithId(made.project, KorvelCoreData::mainContext())), expected);
}

TEST(StoreStack, FailedMasterSaveIsLoggedToldAndWrittenWithTheNextSave) {
    StoreFixture store;
    auto delegate = std::make_shared<CountingDelegate>();
    store.coreData()->setDelegate(delegate);
    // Another connection holds the write lock, so the master's write fails (busy).
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(store.storeFile().c_str(), &other), SQLITE_OK);
    // An exclusive transaction keeps other connections from writing until the ROLLBACK below.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    ScopedLogCapture capture;
    // The child's own save still succeeds inside makeProject, since it only passes its changes to
    // the master in memory; the failure comes when the master writes them.
    auto first = makeProject(1);
    store.settle();
    EXPECT_EQ(delegate->failures.load(), 1);
    EXPECT_FALSE(capture.sink().containing("error saving the project store").empty());
    // The master keeps the changes it could not write, which is what lets the next save carry
    // them.
    EXPECT_TRUE(store.coreData()->privateMasterManagedObjectContext()->hasChanges());
    // At quit the caller learns of it.
    Error error;
    // The lock is still held, so this attempt fails too, and the error goes to the caller.
    EXPECT_FALSE(store.coreData()->saveContextChanges(&error));
    EXPECT_EQ(error.domain, "SQLiteStoreError");
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    auto second = makeProject(1);
    store.settle();
    // Two reports: the first failed write and the one that has just succeeded. The failed attempt
    // at quit went to its caller and is not counted here.
    EXPECT_EQ(delegate->saves.load(), 2);
    EXPECT_EQ(delegate->failures.load(), 1);
    store.reopen();
    auto main = KorvelCoreData::mainContext();
    // The first project was never saved again by the test; it reached the file along with the
    // second one.
    EXPECT_TRUE(Project::existingObjectWithId(first.project, main));
    EXPECT_TRUE(Project::existingObjectWithId(second.project, main));
    EXPECT_EQ(VideoClip::fetchAll(main).size(), 2u);
}

// A save carries only the properties its context changed: a context that loaded the clip
// before another one saved must not write back the value it read then.
TEST(StoreStack, SaveWritesOnlyTheChangedPropertiesOverAnotherContextsSave) {
    StoreFixture store;
    auto made = makeProject(1);
    store.settle();
    auto a = KorvelCoreData::backgroundContext();
    auto b = KorvelCoreData::backgroundContext();
    // The object is fetched on its context's queue and handed out, but it is used below only
    // inside performAndWait of the same context.
    auto load = [&](const KorvelContextPtr& ctx) {
        std::shared_ptr<VideoClip> clip;
        ctx->performAndWait([&] { clip = VideoClip::existingObjectWithId(made.clips[0], ctx); });
        return clip;
    };
    // Both contexts load the clip before either saves, so b holds a markIn of 0.0 that is about to
    // be outdated.
    auto inA = load(a);
    auto inB = load(b);
    ASSERT_TRUE(inA && inB);
    a->performAndWait([&] {
        inA->setMarkIn(0.25);
        EXPECT_TRUE(a->save());
    });
    b->performAndWait([&] {
        EXPECT_EQ(inB->markIn(), 0.0);  // b still holds what it loaded
        inB->setFlagged(true);
        // Writing the whole row would put the 0.0 back over a's 0.25; the save must carry flagged
        // and nothing else.
        EXPECT_TRUE(b->save());
    });
    store.settle();
    auto shown = VideoClip::existingObjectWithId(made.clips[0], KorvelCoreData::mainContext());
    EXPECT_EQ(shown->markIn(), 0.25);
    EXPECT_TRUE(shown->flagged());
    store.reopen();
    auto again = VideoClip::existingObjectWithId(made.clips[0], KorvelCoreData::mainContext());
    EXPECT_EQ(again->markIn(), 0.25);
    // Neither context touched markOut, so it still has the value makeProject gave it.
    EXPECT_EQ(again->markOut(), 1.0);
    EXPECT_TRUE(again->flagged());
}

// ---- Merging a big save in slices ----

TEST(StoreMergeSlices, CutTheChangesInTheirOrderWithinTheLimit) {
    struct Case {
        const char* name;
        size_t inserted, updated, deleted, limit;
        size_t slices;
    } cases[] = {
        {"nothing", 0, 0, 0, 3, 0},  {"within the limit", 2, 1, 0, 3, 1}, {"exactly the limit", 1, 1, 1, 3, 1},
        {"one over", 2, 1, 1, 3, 2}, {"across the kinds", 5, 4, 3, 4, 3}, {"one a slice", 2, 0, 1, 1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto changes = std::make_shared<ChangeSet>();
        // Ids rise through the inserted, then the updated, then the deleted objects, so an
        // ascending sequence later proves that the order was kept.
        ObjectId id = 1;
        for (size_t i = 0; i < c.inserted; ++i) changes->inserted.push_back({id++});
        for (size_t i = 0; i < c.updated; ++i) changes->updated.push_back({id++});
        for (size_t i = 0; i < c.deleted; ++i) changes->deleted.push_back({id++});
        auto slices = KorvelCoreData::mergeSlices(changes, c.limit);
        // For 5, 4 and 3 changes with a limit of 4, the 12 changes fill three slices: four
        // inserts, then one insert with three updates, then one update with three deletes.
        ASSERT_EQ(slices.size(), c.slices);
        // Comparing the pointers shows that a change set within the limit is passed on as it is.
        if (c.slices == 1) EXPECT_EQ(slices[0], changes);  // not copied
        ChangeSet joined;
        for (const auto& s : slices) {
            EXPECT_LE(s->inserted.size() + s->updated.size() + s->deleted.size(), c.limit);
            EXPECT_FALSE(s->empty());
            for (auto& x : s->inserted) joined.inserted.push_back(x);
            for (auto& x : s->updated) joined.updated.push_back(x);
            for (auto& x : s->deleted) joined.deleted.push_back(x);
        }
        EXPECT_EQ(joined.insertedIds(), changes->insertedIds());
        EXPECT_EQ(joined.updatedIds(), changes->updatedIds());
        EXPECT_EQ(joined.deletedIds(), changes->deletedIds());
        // Every id once, in the order of one merge.
        std::vector<ObjectId> order;
        for (const auto& s : slices)
            for (auto* kind : {&s->inserted, &s->updated, &s->deleted})
                for (auto& x : *kind) order.push_back(x.id);
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
        // The sorted check alone would accept a repeated or a missing id; the count together with
        // the joined lists rules that out.
        EXPECT_EQ(order.size(), c.inserted + c.updated + c.deleted);
    }
}

// A save bigger than a slice reaches the main context in several main-queue tasks, each
// observer told once as one merge would tell it, and what is queued after the save runs
// after the last slice.
TEST(StoreMergeSlices, ABigSaveMergesInSeveralTasksBeforeWhatWasQueuedAfterIt) {
    StoreFixture store;
    // The clips alone outnumber one slice, so the merge has to be cut whatever the limit is.
    const int clips = int(KorvelCoreData::kMergeSliceObjects) + 200;
    auto made = makeProject(clips);
    store.settle();
    auto main = KorvelCoreData::mainContext();
    auto project = Project::existingObjectWithId(made.project, main);
    // Holding the main context's objects keeps them and their observers alive while the slices are
    // merged.
    std::vector<std::shared_ptr<VideoClip>> held = project->clips();
    std::vector<ObjectId> told;
    std::vector<Observable::Token> tokens;
    for (const auto& clip : held)
        tokens.push_back(
            clip->addObserver("markOut", [&told, id = clip->objectId()](const std::string&) { told.push_back(id); }));

    bool afterRan = false;
    size_t toldWhenAfterRan = 0;
    KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
        for (ObjectId id : made.clips) VideoClip::existingObjectWithId(id, ctx)->setMarkOut(5000);
        for (ObjectId id : made.thumbnails) Thumbnail::existingObjectWithId(id, ctx)->setWidth(64);
        ASSERT_TRUE(ctx->save());
        // Queued after the save and therefore behind its slices. It notes how many observers had
        // been told by then, which shows whether a slice was still outstanding.
        DispatchQueue::main()->async([&] {
            afterRan = true;
            toldWhenAfterRan = told.size();
        });
    });
    // The queue is drained one task at a time so that the tasks can be counted.
    size_t tasks = 0;
    while (mainQueueHasTasks()) tasks += drainMainQueue(1);
    EXPECT_GE(tasks, 3u);  // 2 * clips changes: at least two slices, then the task queued after
    // Equal lists mean that each clip was announced once, in creation order, with no repeats where
    // one slice ends and the next begins.
    EXPECT_EQ(told, made.clips);
    EXPECT_TRUE(afterRan);
    EXPECT_EQ(toldWhenAfterRan, made.clips.size());
    for (const auto& clip : held) EXPECT_EQ(clip->markOut(), 5000);
    // The callbacks refer to the local list told, which is destroyed before the store, so they are
    // taken off first.
    for (size_t i = 0; i < held.size(); ++i) held[i]->removeObserver(tokens[i]);
}

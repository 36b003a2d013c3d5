// The store stack when the screens and background work edit one project at once: late
// merges, two savers of one value, a reorder meeting an append, a delete meeting additions.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Data/EncodedVideo.h"
#include "Data/Project.h"
#include "Data/Thumbnail.h"
#include "Data/VideoClip.h"
#include "Platform/RunLoop.h"
#include "support/StoreFixture.h"

using namespace korvel;

namespace {
// A project with n clips, made and saved in a child context; the clips' ids in order.
ObjectId makeProject(int clips, std::vector<ObjectId>* clipIds = nullptr) {
    ObjectId id = 0;
    KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
        auto project = Project::create(ctx);
        for (int i = 0; i < clips; ++i) {
            auto clip = VideoClip::create(ctx);
            project->addClipsObject(clip);
            if (clipIds) clipIds->push_back(clip->objectId());
        }
        EXPECT_TRUE(ctx->save());
        id = project->objectId();
    });
    return id;
}

std::vector<ObjectId> clipIds(const std::shared_ptr<Project>& project) {
    std::vector<ObjectId> out;
    for (auto& c : project->clips()) out.push_back(c->objectId());
    return out;
}

// A value as the store holds it, read in a fresh child context.
template <class F>
auto storedProject(ObjectId id, F read) {
    decltype(read(std::shared_ptr<Project>())) out{};
    KorvelCoreData::executeReadWriteOperation(
        [&](const KorvelContextPtr& ctx) { out = read(Project::existingObjectWithId(id, ctx)); });
    return out;
}
}  // namespace

TEST(StoreConcurrentEdits, MergeOfAnOlderSaveDoesNotUndoTheMainContextsSave) {
    StoreFixture store;
    ObjectId id = makeProject(0);
    store.settle();
    auto main = KorvelCoreData::mainContext();
    auto project = Project::existingObjectWithId(id, main);

    KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
        Project::existingObjectWithId(id, ctx)->setProgressState(ProjectProgressImported);
        EXPECT_TRUE(ctx->save());
    });
    // The child's merge waits on the main queue while the screen moves on and saves.
    project->setProgressState(ProjectProgressReviewed);
    ASSERT_TRUE(main->save());
    store.settle();

    EXPECT_EQ(project->progressState(), ProjectProgressReviewed);
    EXPECT_FALSE(main->hasChanges());
    EXPECT_EQ(storedProject(id, [](auto p) { return p->progressState(); }), ProjectProgressReviewed);
    store.reopen();
    EXPECT_EQ(Project::existingObjectWithId(id, KorvelCoreData::mainContext())->progressState(),
              ProjectProgressReviewed);
}

// Two operations save the same value at once, many times over: whichever save the store
// took last, the main context shows it once the merges have run.
TEST(StoreConcurrentEdits, TwoSaversOfOneValueLeaveMainEqualToTheStore) {
    StoreFixture store;
    ObjectId id = makeProject(0);
    store.settle();
    auto project = Project::existingObjectWithId(id, KorvelCoreData::mainContext());
    constexpr int kRounds = 300;
    int disagreements = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> ready{0};
        auto saver = [&](double value) {
            return std::thread([&, value] {
                ++ready;
                while (ready.load() < 2) std::this_thread::yield();
                KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
                    Project::existingObjectWithId(id, ctx)->setEncodingTime(value);
                    EXPECT_TRUE(ctx->save());
                });
            });
        };
        auto a = saver(round * 10.0 + 1), b = saver(round * 10.0 + 2);
        a.join();
        b.join();
        store.settle();
        double inStore = storedProject(id, [](auto p) { return p->encodingTime(); });
        if (project->encodingTime() != inStore) ++disagreements;
    }
    EXPECT_EQ(disagreements, 0);
    EXPECT_FALSE(KorvelCoreData::mainContext()->hasChanges());
}

// The review screen reorders the clips while an import stage appends one; the reorder is
// kept whether the screen saved it before the stage's save or not, and reaches the file.
TEST(StoreConcurrentEdits, ReorderOfTheClipsSurvivesAnAppendByAnotherContext) {
    for (bool reorderSavedFirst : {false, true}) {
        SCOPED_TRACE(reorderSavedFirst ? "reorder saved first" : "reorder unsaved");
        StoreFixture store;
        std::vector<ObjectId> c;
        ObjectId id = makeProject(3, &c);
        store.settle();
        auto main = KorvelCoreData::mainContext();
        auto project = Project::existingObjectWithId(id, main);
        auto stage = KorvelCoreData::backgroundContext();
        std::shared_ptr<Project> stageProject;  // read before the reorder
        stage->performAndWait([&] { stageProject = Project::existingObjectWithId(id, stage); });

        project->insertObjectInClipsAtIndex(project->clips()[2], 0);
        if (reorderSavedFirst) { ASSERT_TRUE(main->save()); }
        ObjectId added = 0;
        stage->performAndWait([&] {
            auto clip = VideoClip::create(stage);
            stageProject->addClipsObject(clip);
            added = clip->objectId();
            EXPECT_TRUE(stage->save());
        });
        store.settle();
        const std::vector<ObjectId> expected = {c[2], c[0], c[1], added};
        EXPECT_EQ(clipIds(project), expected);
        ASSERT_TRUE(main->save());
        store.settle();
        EXPECT_EQ(storedProject(id, clipIds), expected);
        store.reopen();
        EXPECT_EQ(clipIds(Project::existingObjectWithId(id, KorvelCoreData::mainContext())), expected);
    }
}

// A stage adds clips to a project that another context deletes; in either save order the
// clips and what hangs off them go with the project, in every context and in the file.
TEST(StoreConcurrentEdits, DeletedProjectTakesTheClipsSavedIntoItMeanwhile) {
    for (bool deleteSavedFirst : {true, false}) {
        SCOPED_TRACE(deleteSavedFirst ? "delete saved first" : "clips saved first");
        StoreFixture store;
        ObjectId id = makeProject(1);
        store.settle();
        auto main = KorvelCoreData::mainContext();
        auto shown = Project::existingObjectWithId(id, main);

        auto stage = KorvelCoreData::backgroundContext();
        std::vector<ObjectId> added;
        stage->performAndWait([&] {
            auto project = Project::existingObjectWithId(id, stage);
            for (int i = 0; i < 5; ++i) {
                auto clip = VideoClip::create(stage);
                clip->addEncodedVideosObject(EncodedVideo::create(stage));
                clip->addThumbnailsObject(Thumbnail::create(stage));
                project->addClipsObject(clip);
                added.push_back(clip->objectId());
            }
        });
        auto deleter = KorvelCoreData::backgroundContext();
        deleter->performAndWait([&] { deleter->deleteObject(Project::existingObjectWithId(id, deleter)); });
        auto saveStage = [&] { stage->performAndWait([&] { EXPECT_TRUE(stage->save()); }); };
        auto saveDelete = [&] { deleter->performAndWait([&] { EXPECT_TRUE(deleter->save()); }); };
        if (deleteSavedFirst) {
            saveDelete();
            saveStage();
        } else {
            saveStage();
            saveDelete();
        }
        store.settle();

        if (deleteSavedFirst) {
            // The stage's save tells it that its clips went with the project.
            stage->performAndWait([&] {
                for (auto clip : added) EXPECT_FALSE(VideoClip::existingObjectWithId(clip, stage)) << clip;
            });
        }
        EXPECT_TRUE(shown->isDeleted());
        auto nothingLeft = [](const KorvelContextPtr& ctx) {
            EXPECT_TRUE(Project::fetchAll(ctx).empty());
            EXPECT_TRUE(VideoClip::fetchAll(ctx).empty());
            EXPECT_TRUE(EncodedVideo::fetchAll(ctx).empty());
            EXPECT_TRUE(Thumbnail::fetchAll(ctx).empty());
        };
        nothingLeft(main);
        store.reopen();
        nothingLeft(KorvelCoreData::mainContext());
    }
}

// The project store's real stack (the master writing the file, the main context merging each
// child's save) under concurrent saves; this program also runs under ThreadSanitizer. Children
// on their own threads save while the main queue merges and the master writes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/VideoClip.h"
#include "Platform/RunLoop.h"
#include "Platform/Store/ManagedObjectContext.h"
#include "support/StoreFixture.h"

using namespace korvel;

namespace {

// A saved project with one clip; returns their ids.
std::pair<ObjectId, ObjectId> makeProjectWithClip() {
    ObjectId project = 0, clip = 0;
    KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
        auto p = Project::create(ctx);
        p->setDirectory("/tmp/p");
        auto c = VideoClip::create(ctx);
        p->addClipsObject(c);
        EXPECT_TRUE(ctx->save());
        project = p->objectId();
        clip = c->objectId();
    });
    return {project, clip};
}

// Runs fn on n threads at once and pumps the main queue (where the merges run) until all ended.
void onThreads(int n, const std::function<void(int)>& fn) {
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < n; ++w)
        threads.emplace_back([&, w] {
            fn(w);
            ++done;
        });
    EXPECT_TRUE(RunLoop::runUntil([&] { return done == n; }));
    for (auto& t : threads) t.join();
}

}  // namespace

TEST(StoreContextConcurrency, RebaseOfMemberLists) {
    using V = std::vector<ObjectId>;
    struct Case {
        V base, mine, theirs, expected;
    } cases[] = {
        {{1, 2}, {1, 2, 3}, {1, 2}, {1, 2, 3}},              // only mine changed
        {{1, 2}, {1, 2}, {1, 2, 4}, {1, 2, 4}},              // only theirs changed
        {{1, 2}, {1, 2, 3}, {1, 2, 4}, {1, 2, 4, 3}},        // both appended: mine after theirs
        {{1, 2}, {1, 3, 2}, {1, 2, 4}, {1, 3, 2, 4}},        // mine inserted after its predecessor
        {{}, {3}, {4}, {4, 3}},                              // a first member on both sides: in save order
        {{1, 2, 3}, {1, 3}, {1, 2, 3, 4}, {1, 3, 4}},        // mine removed 2
        {{1, 2}, {5, 1, 2}, {1, 2, 4}, {5, 1, 2, 4}},        // mine inserted at the front
        {{1, 2}, {1, 2, 3}, {2}, {2, 3}},                    // theirs removed my predecessor
        {{1, 2}, {2, 1}, {1, 2, 4}, {2, 1, 4}},              // mine reordered: kept, theirs' addition after it
        {{0, 1, 2}, {2, 0, 1}, {0, 1, 2, 3}, {2, 0, 1, 3}},  // a reorder meets an append
        {{0, 1, 2}, {0, 1, 2, 3}, {2, 0, 1}, {2, 0, 1, 3}},  // theirs reordered, mine appended
        {{1, 2, 3}, {3, 1, 2}, {1, 4, 2, 3}, {3, 1, 4, 2}},  // theirs inserted after its predecessor
        {{1, 2, 3}, {3, 2}, {2, 1, 3, 4}, {3, 2, 4}},        // both reordered: mine wins; mine removed 1
        {{1, 2}, {2, 1, 5}, {1, 2, 4}, {2, 1, 4, 5}},        // both appended after a reorder: in save order
        {{1, 2}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}},           // both added the same member
    };
    for (auto& c : cases) EXPECT_EQ(rebaseMembers(c.base, c.mine, c.theirs), c.expected);
}

TEST(StoreContextConcurrency, ConcurrentChildSavesAllReachMainAndFile) {
    StoreFixture store;
    const auto made = makeProjectWithClip();
    const ObjectId projectId = made.first, firstClip = made.second;
    store.settle();
    auto shown = Project::existingObjectWithId(projectId, KorvelCoreData::mainContext());
    ASSERT_TRUE(shown);
    std::atomic<int> observedChanges{0};
    shown->addObserver("clips", [&](const std::string&) { ++observedChanges; });

    constexpr int kWorkers = 6, kSaves = 15;
    onThreads(kWorkers, [&](int w) {
        for (int i = 0; i < kSaves; ++i)
            KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
                auto clip = VideoClip::create(ctx);
                clip->setMarkIn(w * 1000 + i);
                // Every child adds to the same list: none of the additions may be lost.
                Project::existingObjectWithId(projectId, ctx)->addClipsObject(clip);
                EXPECT_TRUE(ctx->save());
            });
    });
    store.settle();
    const size_t expected = 1 + kWorkers * kSaves;
    EXPECT_EQ(shown->clips().size(), expected);
    EXPECT_GT(observedChanges.load(), 0);
    EXPECT_FALSE(store.coreData()->privateMasterManagedObjectContext()->hasChanges());
    KorvelCoreData::executeReadOnlyOperation([&](const KorvelContextPtr& ctx) {
        EXPECT_EQ(Project::existingObjectWithId(projectId, ctx)->clips().size(), expected);
    });
    store.reopen();
    auto again = Project::existingObjectWithId(projectId, KorvelCoreData::mainContext());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->clips().size(), expected);
    EXPECT_EQ(again->clips().front()->objectId(), firstClip);
}

TEST(StoreContextConcurrency, MainEditsDuringMergesKeepTheirValues) {
    StoreFixture store;
    const ObjectId clipId = makeProjectWithClip().second;
    store.settle();
    auto clip = VideoClip::existingObjectWithId(clipId, KorvelCoreData::mainContext());
    ASSERT_TRUE(clip);
    clip->setMarkIn(-7);  // unsaved while the merges run
    onThreads(2, [&](int w) {
        for (int i = 0; i < 20; ++i)
            KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
                auto mine = VideoClip::existingObjectWithId(clipId, ctx);
                mine->setMarkIn(w * 100 + i);
                mine->setMarkOut(w * 100 + i + 1);
                EXPECT_TRUE(ctx->save());
            });
    });
    store.settle();
    EXPECT_EQ(clip->markIn(), -7);
    EXPECT_GE(clip->markOut(), 1.0);  // the other property merged
    ASSERT_TRUE(KorvelCoreData::mainContext()->save());
    store.settle();
    store.reopen();
    EXPECT_EQ(VideoClip::existingObjectWithId(clipId, KorvelCoreData::mainContext())->markIn(), -7);
}

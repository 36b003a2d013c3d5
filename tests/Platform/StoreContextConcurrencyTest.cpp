// The object store's contexts under concurrent saves (this program also runs under
// ThreadSanitizer): children on their own queues save while the main queue merges and
// the root writes the file.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "Platform/RunLoop.h"
#include "Platform/Store/ManagedObjectContext.h"
#include "Platform/Store/SQLiteStore.h"

using namespace korvel;

namespace fs = std::filesystem;

namespace {
class Item : public ManagedObject {
public:
    int64_t count() const { return valueForKey("count").intOr(0); }
};

const ObjectModel& model() {
    static const ObjectModel m = [] {
        std::vector<EntityDescription> list(2);
        list[0].name = "Box";
        list[0].attributes = {{"label", AttributeType::String, {}, false}};
        list[0].relationships = {{"items", "Item", "box", true, true, DeleteRule::Cascade}};
        list[0].factory = [] { return std::make_shared<Item>(); };
        list[1].name = "Item";
        list[1].attributes = {{"count", AttributeType::Int64, Value(0), false}};
        list[1].relationships = {{"box", "Box", "items", false, false, DeleteRule::Nullify}};
        list[1].factory = [] { return std::make_shared<Item>(); };
        return ObjectModel("Concurrency", 1, std::move(list));
    }();
    return m;
}

struct Stack {
    fs::path dir;
    std::shared_ptr<ManagedObjectContext> root, main;
    std::shared_ptr<ContextSaveObserver> rules;
};

// Merges every child save into main and writes the root after it, as the application's stack does.
struct Rules : ContextSaveObserver {
    std::weak_ptr<ManagedObjectContext> root, main;
    void contextDidSave(ManagedObjectContext& ctx, const std::shared_ptr<const ChangeSet>& changes) override {
        auto m = main.lock();
        if (m && &ctx != m.get()) m->perform([m, changes] { m->mergeChangesFromContextDidSave(*changes); });
        if (auto r = root.lock()) r->perform([r] { r->save(); });
    }
};

Stack makeStack() {
    Stack s;
    char tmpl[] = "/tmp/korvel-ctx-XXXXXX";
    s.dir = mkdtemp(tmpl);
    Error error;
    auto coordinator = std::make_shared<PersistentStoreCoordinator>(model());
    EXPECT_TRUE(coordinator->addStore(SQLiteStore::open(s.dir / "c.storedata", model(), true, &error), &error));
    s.root = std::make_shared<ManagedObjectContext>(ManagedObjectContext::ConcurrencyType::PrivateQueue);
    s.root->setPersistentStoreCoordinator(coordinator);
    s.main = std::make_shared<ManagedObjectContext>(ManagedObjectContext::ConcurrencyType::MainQueue);
    s.main->setParentContext(s.root);
    auto rules = std::make_shared<Rules>();
    rules->root = s.root;
    rules->main = s.main;
    s.rules = rules;
    s.main->addSaveObserver(rules);
    return s;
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
    auto s = makeStack();
    auto box = s.main->insertNewObject("Box");
    ASSERT_TRUE(s.main->save());
    ObjectId boxId = box->objectId();
    std::atomic<int> observedChanges{0};
    box->addObserver("items", [&](const std::string&) { ++observedChanges; });

    constexpr int kWorkers = 6, kSaves = 15;
    std::vector<std::thread> workers;
    std::atomic<int> done{0};
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < kSaves; ++i) {
                auto child =
                    std::make_shared<ManagedObjectContext>(ManagedObjectContext::ConcurrencyType::PrivateQueue);
                child->setParentContext(s.root);
                child->addSaveObserver(s.rules);
                child->performAndWait([&] {
                    auto item = child->insertNewObject("Item");
                    item->setValueForKey("count", Value(int64_t(w * 1000 + i)));
                    // Every child adds to the same list: none of the additions may be lost.
                    item->setObjectForKey("box", child->existingObjectWithId(boxId));
                    child->save();
                });
            }
            ++done;
        });
    }
    ASSERT_TRUE(RunLoop::runUntil([&] { return done == kWorkers; }));
    for (auto& t : workers) t.join();
    // Merges hop between the master's queue and the main queue; let both settle (bounded),
    // however the scheduler interleaved them under load.
    RunLoop::runUntil(
        [&] {
            s.root->queue()->sync([] {});
            RunLoop::runUntilIdle();
            return s.main->fetchObjects("Item").size() == size_t(kWorkers * kSaves) && !s.root->hasChanges();
        },
        std::chrono::seconds(20));

    EXPECT_EQ(s.main->fetchObjects("Item").size(), size_t(kWorkers * kSaves));
    EXPECT_EQ(box->countForKey("items"), size_t(kWorkers * kSaves));
    EXPECT_GT(observedChanges.load(), 0);
    auto reader = std::make_shared<ManagedObjectContext>(ManagedObjectContext::ConcurrencyType::PrivateQueue);
    reader->setParentContext(s.root);
    reader->performAndWait(
        [&] { EXPECT_EQ(reader->existingObjectWithId(boxId)->countForKey("items"), size_t(kWorkers * kSaves)); });
    EXPECT_FALSE(s.root->hasChanges());
    fs::remove_all(s.dir);
}

TEST(StoreContextConcurrency, MainEditsDuringMergesKeepTheirValues) {
    auto s = makeStack();
    auto item = s.main->insertNewObject("Item");
    ASSERT_TRUE(s.main->save());
    ObjectId id = item->objectId();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 40 && !stop; ++i) {
            auto child = std::make_shared<ManagedObjectContext>(ManagedObjectContext::ConcurrencyType::PrivateQueue);
            child->setParentContext(s.root);
            child->addSaveObserver(s.rules);
            child->performAndWait([&] {
                if (auto mine = child->existingObjectWithId(id)) mine->setValueForKey("count", Value(int64_t(i)));
                child->save();
            });
        }
    });
    item->setValueForKey("count", Value(int64_t(-7)));  // unsaved while the merges run
    RunLoop::runFor(std::chrono::milliseconds(20));
    writer.join();
    s.root->queue()->sync([] {});
    RunLoop::runUntilIdle();
    EXPECT_EQ(std::static_pointer_cast<Item>(item)->count(), -7);
    ASSERT_TRUE(s.main->save());
    s.root->queue()->sync([] {});
    auto child = std::make_shared<ManagedObjectContext>(ManagedObjectContext::ConcurrencyType::PrivateQueue);
    child->setParentContext(s.root);
    child->performAndWait([&] { EXPECT_EQ(child->existingObjectWithId(id)->valueForKey("count").intOr(0), -7); });
    fs::remove_all(s.dir);
}

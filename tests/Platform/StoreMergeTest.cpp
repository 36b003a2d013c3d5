// The object store's contexts against each other: merges that arrive late or out of order,
// delete rules meeting objects saved by another context, and member lists on their way to
// the file. Change sets are handed to the main context by the test, in the order it picks.
#include <gtest/gtest.h>

#include <filesystem>

#include <sqlite3.h>

#include "Platform/Store/ManagedObjectContext.h"
#include "Platform/Store/SQLiteStore.h"

using namespace korvel;

namespace fs = std::filesystem;

namespace {
class Thing : public ManagedObject {};

// A box holds items (deleted with it) and tags (left without a box).
const ObjectModel& model() {
    static const ObjectModel m = [] {
        std::vector<EntityDescription> list(3);
        list[0].name = "Box";
        list[0].attributes = {{"label", AttributeType::String, {}, false}};
        list[0].relationships = {{"items", "Item", "box", true, true, DeleteRule::Cascade},
                                 {"tags", "Tag", "box", true, true, DeleteRule::Nullify}};
        list[1].name = "Item";
        list[1].attributes = {{"count", AttributeType::Int64, Value(0), false}};
        list[1].relationships = {{"box", "Box", "items", false, false, DeleteRule::Nullify}};
        list[2].name = "Tag";
        list[2].attributes = {{"name", AttributeType::String, {}, false}};
        list[2].relationships = {{"box", "Box", "tags", false, false, DeleteRule::Nullify}};
        for (auto& e : list) e.factory = [] { return std::make_shared<Thing>(); };
        return ObjectModel("Merge", 1, std::move(list));
    }();
    return m;
}

using Context = std::shared_ptr<ManagedObjectContext>;
using ChangeSetPtr = std::shared_ptr<const ChangeSet>;

// Keeps the change set of the last save of every context it watches.
struct Recorder : ContextSaveObserver {
    ChangeSetPtr last;
    void contextDidSave(ManagedObjectContext&, const ChangeSetPtr& changes) override { last = changes; }
};

class Stack {
public:
    Stack() {
        char tmpl[] = "/tmp/korvel-merge-XXXXXX";
        dir_ = mkdtemp(tmpl);
        open();
    }
    ~Stack() {
        close();
        fs::remove_all(dir_);
    }
    fs::path file() const { return dir_ / "m.storedata"; }

    void open() {
        Error error;
        auto store = SQLiteStore::open(file(), model(), true, &error);
        ASSERT_TRUE(store) << error.text();
        coordinator = std::make_shared<PersistentStoreCoordinator>(model());
        ASSERT_TRUE(coordinator->addStore(std::move(store), &error)) << error.text();
        root = std::make_shared<ManagedObjectContext>(ManagedObjectContext::ConcurrencyType::PrivateQueue);
        root->setPersistentStoreCoordinator(coordinator);
        main = std::make_shared<ManagedObjectContext>(ManagedObjectContext::ConcurrencyType::MainQueue);
        main->setParentContext(root);
    }
    void close() {
        main.reset();
        root.reset();
        coordinator.reset();
    }
    void reopen() {
        close();
        open();
    }
    // Writes what the coordinator holds to the file; false when the write failed.
    bool write() {
        bool ok = false;
        root->performAndWait([&] { ok = root->save(); });
        return ok;
    }
    Context child() {
        auto c = std::make_shared<ManagedObjectContext>(ManagedObjectContext::ConcurrencyType::PrivateQueue);
        c->setParentContext(root);
        c->addSaveObserver(recorder);
        return c;
    }
    // Saves the context on its queue and answers the change set of that save.
    ChangeSetPtr save(const Context& c) {
        recorder->last.reset();
        c->performAndWait([&] { EXPECT_TRUE(c->save()); });
        return recorder->last;
    }

    std::shared_ptr<PersistentStoreCoordinator> coordinator;
    Context root, main;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

private:
    fs::path dir_;
};

std::vector<ObjectId> ids(const std::vector<std::shared_ptr<ManagedObject>>& objects) {
    std::vector<ObjectId> out;
    for (auto& o : objects) out.push_back(o->objectId());
    return out;
}

// The members of a list as the store holds them, read in a fresh context.
std::vector<ObjectId> stored(Stack& s, ObjectId owner, const char* key) {
    auto reader = s.child();
    std::vector<ObjectId> out;
    reader->performAndWait([&] {
        if (auto o = reader->existingObjectWithId(owner)) out = ids(o->objectsForKey(key));
    });
    return out;
}

std::string storedLabel(Stack& s, ObjectId id) {
    auto row = s.coordinator->row(id);
    if (!row) return "(gone)";
    return row->attributes[size_t(row->entity->attributeIndex("label"))].stringOr();
}

bool contains(const std::vector<ObjectId>& list, ObjectId id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}
}  // namespace

// Two children change one box; their change sets reach the main context in either order,
// with or without an unsaved value of the main context's own.
TEST(StoreMerge, MergesInAnyOrderLeaveMainEqualToTheStore) {
    struct Case {
        const char* name;
        bool reversed;
        bool mainEditsLabel;
    } cases[] = {
        {"in save order", false, false},
        {"the older merge last", true, false},
        {"the older merge last, main's unsaved label", true, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stack s;
        auto box = s.main->insertNewObject("Box");
        auto first = s.main->insertNewObject("Item");
        box->addObjectForKey("items", first);
        ASSERT_TRUE(s.main->save());
        ObjectId boxId = box->objectId(), firstId = first->objectId();

        auto edit = [&](const char* label, int64_t count) {
            auto ctx = s.child();
            ObjectId added = 0;
            ctx->performAndWait([&] {
                auto mine = ctx->existingObjectWithId(boxId);
                mine->setValueForKey("label", Value(label));
                ctx->existingObjectWithId(firstId)->setValueForKey("count", Value(count));
                auto item = ctx->insertNewObject("Item");
                mine->addObjectForKey("items", item);
                added = item->objectId();
            });
            auto changes = s.save(ctx);
            return std::make_pair(changes, added);
        };
        auto [older, a] = edit("a", 1);
        auto [newer, b] = edit("b", 2);
        ASSERT_TRUE(older && newer);
        if (c.mainEditsLabel) box->setValueForKey("label", Value("mine"));
        for (auto& changes : c.reversed ? std::vector{newer, older} : std::vector{older, newer})
            s.main->mergeChangesFromContextDidSave(*changes);

        EXPECT_EQ(storedLabel(s, boxId), "b");
        EXPECT_EQ(box->valueForKey("label").stringOr(), c.mainEditsLabel ? "mine" : "b");
        EXPECT_EQ(s.main->existingObjectWithId(firstId)->valueForKey("count").intOr(-1), 2);
        EXPECT_EQ(ids(box->objectsForKey("items")), (std::vector<ObjectId>{firstId, a, b}));
        EXPECT_EQ(stored(s, boxId, "items"), (std::vector<ObjectId>{firstId, a, b}));
        EXPECT_EQ(s.main->hasChanges(), c.mainEditsLabel);
    }
}

// A delete saved in one context and objects saved into the deleted box in another, in
// either order: the box's delete rules reach every object that points at it, the items
// go, the tags stay without a box, and the later save's change set says so.
TEST(StoreMerge, DeleteRulesReachObjectsSavedIntoADeletedObject) {
    for (bool deleteSavedFirst : {true, false}) {
        SCOPED_TRACE(deleteSavedFirst ? "delete saved first" : "additions saved first");
        Stack s;
        auto box = s.main->insertNewObject("Box");
        auto oldItem = s.main->insertNewObject("Item");
        auto oldTag = s.main->insertNewObject("Tag");
        box->addObjectForKey("items", oldItem);
        box->addObjectForKey("tags", oldTag);
        ASSERT_TRUE(s.main->save());
        ObjectId boxId = box->objectId(), oldItemId = oldItem->objectId(), oldTagId = oldTag->objectId();

        auto stage = s.child();
        std::vector<ObjectId> newItems;
        ObjectId newTag = 0;
        std::shared_ptr<ManagedObject> stageItem, stageTag;
        stage->performAndWait([&] {
            auto mine = stage->existingObjectWithId(boxId);
            for (int i = 0; i < 3; ++i) {
                auto item = stage->insertNewObject("Item");
                mine->addObjectForKey("items", item);
                newItems.push_back(item->objectId());
                stageItem = item;
            }
            stageTag = stage->insertNewObject("Tag");
            stageTag->setObjectForKey("box", mine);
            newTag = stageTag->objectId();
        });
        auto deleter = s.child();
        deleter->performAndWait([&] { deleter->deleteObject(deleter->existingObjectWithId(boxId)); });

        ChangeSetPtr first, last;
        if (deleteSavedFirst) {
            first = s.save(deleter);
            last = s.save(stage);
        } else {
            first = s.save(stage);
            s.main->existingObjectWithId(newTag);  // the main context holds the new tag as well
            last = s.save(deleter);
        }
        ASSERT_TRUE(first && last);
        // The later save reports the items it deleted and the tag it took out of the box.
        auto deleted = last->deletedIds();
        for (auto id : newItems) EXPECT_TRUE(contains(deleted, id)) << id;
        EXPECT_FALSE(contains(last->insertedIds(), newItems[0]));
        if (deleteSavedFirst) {
            // The stage's own save tells it what became of its objects.
            stage->performAndWait([&] {
                EXPECT_TRUE(stageItem->isDeleted());
                EXPECT_FALSE(stage->existingObjectWithId(newItems[0]));
                EXPECT_FALSE(stageTag->isDeleted());
                EXPECT_FALSE(stageTag->objectForKey("box"));
            });
        } else {
            EXPECT_TRUE(contains(last->updatedIds(), newTag));
        }
        s.main->mergeChangesFromContextDidSave(*first);
        s.main->mergeChangesFromContextDidSave(*last);
        EXPECT_TRUE(box->isDeleted());
        EXPECT_TRUE(oldItem->isDeleted());
        for (auto id : newItems) EXPECT_FALSE(s.main->existingObjectWithId(id)) << id;
        for (auto id : {oldTagId, newTag}) {
            auto tag = s.main->existingObjectWithId(id);
            ASSERT_TRUE(tag) << id;
            EXPECT_FALSE(tag->objectForKey("box"));
            EXPECT_TRUE(s.coordinator->row(id)->relationships[0].empty()) << id;
        }
        EXPECT_FALSE(s.main->hasChanges());

        ASSERT_TRUE(s.write());
        s.reopen();
        EXPECT_TRUE(s.main->fetchObjects("Item").empty());
        EXPECT_TRUE(s.main->fetchObjects("Box").empty());
        auto tags = s.main->fetchObjects("Tag");
        EXPECT_EQ(ids(tags), (std::vector<ObjectId>{oldTagId, newTag}));
        for (auto& tag : tags) EXPECT_FALSE(tag->objectForKey("box"));
        EXPECT_FALSE(s.coordinator->row(oldItemId));
    }
}

// The store's cascade follows the members as the deleting save leaves them: an item that
// save moved to another box before deleting the old one stays.
TEST(StoreMerge, CascadeSparesMembersTheDeletingSaveMovedAway) {
    Stack s;
    auto gone = s.main->insertNewObject("Box");
    auto kept = s.main->insertNewObject("Box");
    std::vector<ObjectId> items;
    for (int i = 0; i < 3; ++i) {
        auto item = s.main->insertNewObject("Item");
        gone->addObjectForKey("items", item);
        items.push_back(item->objectId());
    }
    ASSERT_TRUE(s.main->save());
    ObjectId goneId = gone->objectId(), keptId = kept->objectId();

    auto deleter = s.child();
    deleter->performAndWait([&] {
        auto box = deleter->existingObjectWithId(goneId);
        deleter->existingObjectWithId(items[1])->setObjectForKey("box", deleter->existingObjectWithId(keptId));
        deleter->deleteObject(box);
    });
    auto changes = s.save(deleter);
    ASSERT_TRUE(changes);
    auto deleted = changes->deletedIds();
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, (std::vector<ObjectId>{goneId, items[0], items[2]}));
    EXPECT_EQ(stored(s, keptId, "items"), (std::vector<ObjectId>{items[1]}));
    EXPECT_TRUE(s.coordinator->row(items[1]));
}

// Each save writes the lists it changed; the others keep what the file holds, also when a
// list change first met a failed write and only a later save got through.
TEST(StoreMerge, MemberListsReachTheFileAsChanged) {
    Stack s;
    auto box = s.main->insertNewObject("Box");
    std::vector<ObjectId> items, tags;
    for (int i = 0; i < 3; ++i) {
        auto item = s.main->insertNewObject("Item");
        box->addObjectForKey("items", item);
        items.push_back(item->objectId());
    }
    for (int i = 0; i < 2; ++i) {
        auto tag = s.main->insertNewObject("Tag");
        box->addObjectForKey("tags", tag);
        tags.push_back(tag->objectId());
    }
    ASSERT_TRUE(s.main->save());
    ASSERT_TRUE(s.write());
    ObjectId boxId = box->objectId();
    box.reset();

    using Edit = std::function<void(const std::shared_ptr<ManagedObject>& box, const Context& ctx)>;
    struct Step {
        const char* name;
        Edit edit;
        bool failWrite;
        std::vector<ObjectId> items, tags;
    } steps[] = {
        {"a label only", [](auto& b, auto&) { b->setValueForKey("label", Value("one")); }, false, items, tags},
        {"items reordered",
         [&](auto& b, auto& ctx) { b->insertObjectForKey("items", ctx->existingObjectWithId(items[2]), 0); },
         false,
         {items[2], items[0], items[1]},
         tags},
        {"a tag removed",
         [&](auto& b, auto& ctx) { b->removeObjectForKey("tags", ctx->existingObjectWithId(tags[0])); },
         false,
         {items[2], items[0], items[1]},
         {tags[1]}},
        {"items reordered, the write fails",
         [&](auto& b, auto& ctx) { b->insertObjectForKey("items", ctx->existingObjectWithId(items[0]), 0); },
         true,
         {items[0], items[2], items[1]},
         {tags[1]}},
        {"then a label only",
         [](auto& b, auto&) { b->setValueForKey("label", Value("two")); },
         false,
         {items[0], items[2], items[1]},
         {tags[1]}},
    };
    for (auto& step : steps) {
        SCOPED_TRACE(step.name);
        auto ctx = s.child();
        ctx->performAndWait([&] { step.edit(ctx->existingObjectWithId(boxId), ctx); });
        s.save(ctx);
        if (step.failWrite) {
            // Another connection holds the write lock: the write fails and stays pending.
            sqlite3* other = nullptr;
            ASSERT_EQ(sqlite3_open(s.file().c_str(), &other), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
            EXPECT_FALSE(s.write());
            sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(other);
            continue;
        }
        ASSERT_TRUE(s.write());
        s.reopen();
        EXPECT_EQ(stored(s, boxId, "items"), step.items);
        EXPECT_EQ(stored(s, boxId, "tags"), step.tags);
    }
}

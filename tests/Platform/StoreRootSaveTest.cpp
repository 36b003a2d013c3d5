// A root context's write to its store: a failed write stays pending and goes with the next.
#include <gtest/gtest.h>

#include "Platform/Store/ManagedObjectContext.h"

using namespace korvel;

namespace {
class Thing : public ManagedObject {};

const ObjectModel& model() {
    static const ObjectModel m = [] {
        std::vector<EntityDescription> list(1);
        list[0].name = "Thing";
        list[0].attributes = {{"name", AttributeType::String, {}, false}};
        list[0].factory = [] { return std::make_shared<Thing>(); };
        return ObjectModel("RootSave", 1, std::move(list));
    }();
    return m;
}

// Remembers every write; fails the ones it is told to.
class RecordingStore : public PersistentStore {
public:
    std::string type() const override { return "Recording"; }
    bool loadAll(std::vector<LoadedObject>&, ObjectId& nextId, Error*) override {
        nextId = 1;
        return true;
    }
    bool write(const std::vector<PendingWrite>& writes, ObjectId, Error* error) override {
        std::vector<ObjectId> ids;
        for (auto& w : writes) ids.push_back(w.row ? w.id : -w.id);
        attempts->push_back(ids);
        if (failNext && *failNext) {
            *failNext = false;
            if (error) *error = Error("Test", 13, "disk full");
            return false;
        }
        return true;
    }
    std::shared_ptr<std::vector<std::vector<ObjectId>>> attempts =
        std::make_shared<std::vector<std::vector<ObjectId>>>();
    std::shared_ptr<bool> failNext = std::make_shared<bool>(false);
};
}  // namespace

TEST(StoreRootSave, FailedWriteIsWrittenAgainWithTheNextSave) {
    auto store = std::make_unique<RecordingStore>();
    auto attempts = store->attempts;
    auto failNext = store->failNext;
    auto coordinator = std::make_shared<PersistentStoreCoordinator>(model());
    ASSERT_TRUE(coordinator->addStore(std::move(store), nullptr));
    auto root = std::make_shared<ManagedObjectContext>(ManagedObjectContext::ConcurrencyType::PrivateQueue);
    root->setPersistentStoreCoordinator(coordinator);
    auto child = std::make_shared<ManagedObjectContext>(ManagedObjectContext::ConcurrencyType::PrivateQueue);
    child->setParentContext(root);

    ObjectId first = 0, second = 0;
    child->performAndWait([&] {
        first = child->insertNewObject("Thing")->objectId();
        EXPECT_TRUE(child->save());
    });
    *failNext = true;
    root->performAndWait([&] {
        Error error;
        EXPECT_FALSE(root->save(&error));
        EXPECT_EQ(error.code, 13);
        EXPECT_TRUE(root->hasChanges());  // still pending
    });
    child->performAndWait([&] {
        auto thing = child->existingObjectWithId(first);
        child->deleteObject(thing);
        second = child->insertNewObject("Thing")->objectId();
        EXPECT_TRUE(child->save());
    });
    root->performAndWait([&] {
        EXPECT_TRUE(root->save());
        EXPECT_FALSE(root->hasChanges());
        EXPECT_TRUE(root->save());  // nothing left: nothing written
    });
    ASSERT_EQ(attempts->size(), 2u);
    EXPECT_EQ((*attempts)[0], std::vector<ObjectId>{first});
    EXPECT_EQ((*attempts)[1], (std::vector<ObjectId>{-first, second}));
}

#pragma once
// Contexts of the object store.
//
// A root context is attached to a PersistentStoreCoordinator, which holds the committed
// values of every object in memory and writes them to the store file; saving the root
// writes what is pending in one transaction. Other contexts have the root as parent:
// saving one pushes its changes into the coordinator at once (the changed properties of
// the saving context win, property by property), and leaves the file write to the root.
// Each context tracks its own inserted, updated (per property) and deleted objects and
// holds at most one object per id. All work on a context runs on its queue.
//
// What a save guarantees (the coordinator takes each save whole, under its lock, so saves
// of sibling contexts on different threads are ordered one after the other):
// - Attributes and to-one relationships: the saving context's changed properties replace
//   the stored ones; properties it did not change keep what other saves stored.
// - To-many lists: the saving context's edit is joined with the stored list by
//   rebaseMembers (ManagedObject.h): additions and removals of both sides survive, a reorder
//   of the saving side is kept.
// - Deletes: the delete rules run in the store as well as in the deleting context, on the
//   members the store holds, so a cascade also takes objects another context saved into
//   the deleted object before or after the delete. An object saved with a relationship to
//   an object that is gone is deleted with it when the gone object's side cascades, or
//   loses the link when it nullifies. The save's change set lists every object so deleted
//   (also those the save inserted) under deleted, and every stored object that lost a link
//   under updated; the saving context applies both to the objects it holds.
// - An update of an object deleted meanwhile is dropped; the object stays deleted.
//
// What a merge (mergeChangesFromContextDidSave) guarantees, in any order and however late
// the change sets arrive: the merged properties take the store's current values, not those
// of the save that sent them, so once every save's change set has been merged the context
// holds what the store holds, except for the values it changed and has not saved. Those
// win property by property; an unsaved edit of a to-many list is joined with the stored
// list as a save would join it (its reorder kept, others' additions and removals taken).
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Dispatch.h"
#include "Platform/Error.h"
#include "Platform/Mutex.h"
#include "Platform/Store/ManagedObject.h"
#include "Platform/Store/ObjectModel.h"

namespace korvel {

// One object of a save: its id and entity, the properties that changed (every property
// for an insert; none for a delete), and its values after the save.
struct ObjectChange {
    ObjectId id = 0;
    const EntityDescription* entity = nullptr;
    std::vector<int> properties;  // attribute indices, then attributes.size() + relationship index
    std::shared_ptr<const ObjectRow> row;
};

struct ChangeSet {
    std::vector<ObjectChange> inserted, updated, deleted;
    bool empty() const { return inserted.empty() && updated.empty() && deleted.empty(); }
    std::vector<ObjectId> insertedIds() const;
    std::vector<ObjectId> updatedIds() const;
    std::vector<ObjectId> deletedIds() const;
};

// What a root context's save hands to the store: the object's values, or none when the
// object is to be removed.
struct PendingWrite {
    PendingWrite() = default;
    PendingWrite(ObjectId id, const EntityDescription* entity, std::shared_ptr<const ObjectRow> row,
                 std::optional<std::vector<int>> changedRelationships = std::nullopt)
        : id(id), entity(entity), row(std::move(row)), changedRelationships(std::move(changedRelationships)) {}

    ObjectId id = 0;
    const EntityDescription* entity = nullptr;
    std::shared_ptr<const ObjectRow> row;
    // The relationships (indices into the entity's allRelationships) whose members changed
    // since the store last took the object; none: any of them may have (a new object).
    std::optional<std::vector<int>> changedRelationships;
};

struct LoadedObject {
    ObjectId id = 0;
    std::shared_ptr<ObjectRow> row;
};

// The file behind a coordinator.
class PersistentStore {
public:
    virtual ~PersistentStore() = default;
    virtual std::string type() const = 0;
    // Every stored object, ordered by id, and the next id to hand out.
    virtual bool loadAll(std::vector<LoadedObject>& objects, ObjectId& nextId, Error* error) = 0;
    // Writes the objects in one transaction; on failure nothing of it is kept.
    virtual bool write(const std::vector<PendingWrite>& writes, ObjectId nextId, Error* error) = 0;
};

class PersistentStoreCoordinator {
public:
    explicit PersistentStoreCoordinator(const ObjectModel& model) : model_(model) {}
    const ObjectModel& model() const { return model_; }

    // Attaches the store and reads every object from it.
    bool addStore(std::unique_ptr<PersistentStore> store, Error* error);
    bool hasStore() const;

    ObjectId allocateId();
    std::shared_ptr<const ObjectRow> row(ObjectId id) const;
    bool exists(ObjectId id) const;
    // The ids of the objects of the entity and of its subentities, in creation order.
    std::vector<ObjectId> objectIds(const EntityDescription* entity) const;
    size_t objectCount() const;

    // Takes a context's save as the header comment says: fills in each change's row, drops
    // updates of objects that no longer exist and members that are gone, applies the delete
    // rules and adds what they deleted or unlinked to the change set. Marks the objects
    // pending, with the lists that changed.
    void apply(ChangeSet& changes, const std::unordered_map<ObjectId, const ManagedObject*>& sources);
    bool hasPendingWrites() const;
    // Writes what is pending; on failure it stays pending for the next write.
    bool writePending(Error* error);

private:
    const ObjectModel& model_;
    mutable Mutex mutex_;
    std::unique_ptr<PersistentStore> store_ GUARDED_BY(mutex_);
    std::unordered_map<ObjectId, std::shared_ptr<const ObjectRow>> rows_ GUARDED_BY(mutex_);
    std::map<const EntityDescription*, std::set<ObjectId>> byEntity_ GUARDED_BY(mutex_);
    struct Pending {
        const EntityDescription* entity = nullptr;
        bool allRelationships = false;
        std::vector<int> relationships;
    };
    // Notes the object for the next write; relationships none: every list of it.
    void markPending(ObjectId id, const EntityDescription* entity, const std::vector<int>* relationships)
        REQUIRES(mutex_);
    std::unordered_map<ObjectId, Pending> pending_ GUARDED_BY(mutex_);
    ObjectId nextId_ GUARDED_BY(mutex_) = 1;
    bool idsDirty_ GUARDED_BY(mutex_) = false;
};

class ManagedObjectContext;

// Told of every save of the contexts it is registered with, on the saving context's queue.
class ContextSaveObserver {
public:
    virtual ~ContextSaveObserver() = default;
    virtual void contextWillSave(ManagedObjectContext& context, const ChangeSet& changes) {}
    virtual void contextDidSave(ManagedObjectContext& context, const std::shared_ptr<const ChangeSet>& changes) {}
};

class ManagedObjectContext : public std::enable_shared_from_this<ManagedObjectContext> {
public:
    enum class ConcurrencyType { PrivateQueue, MainQueue };

    // Also posted on the default notification centre, with the context as sender and the
    // change set (std::shared_ptr<const ChangeSet>) as object.
    static constexpr const char* WillSaveNotification = "ManagedObjectContextWillSaveNotification";
    static constexpr const char* DidSaveNotification = "ManagedObjectContextDidSaveNotification";

    explicit ManagedObjectContext(ConcurrencyType type);
    virtual ~ManagedObjectContext() = default;
    ManagedObjectContext(const ManagedObjectContext&) = delete;
    ManagedObjectContext& operator=(const ManagedObjectContext&) = delete;

    ConcurrencyType concurrencyType() const { return type_; }
    const std::shared_ptr<DispatchQueue>& queue() const { return queue_; }
    // Runs the block on the context's queue, later / waiting (inline when already on it).
    void perform(std::function<void()> block);
    void performAndWait(const std::function<void()>& block);

    void setPersistentStoreCoordinator(std::shared_ptr<PersistentStoreCoordinator> coordinator);
    void setParentContext(std::shared_ptr<ManagedObjectContext> parent);
    std::shared_ptr<ManagedObjectContext> parentContext() const { return parent_; }
    // Its own coordinator, or its parent's.
    std::shared_ptr<PersistentStoreCoordinator> persistentStoreCoordinator() const;

    // The context's user info ("mocIdentifier" and the like); safe from any thread.
    Value userInfoValue(const std::string& key) const;
    void setUserInfoValue(const std::string& key, Value value);

    // A new object of the entity, inserted into this context; throws std::invalid_argument
    // for an unknown or abstract entity, std::logic_error without a coordinator.
    std::shared_ptr<ManagedObject> insertNewObject(const std::string& entityName);
    // The object with the id in this context, read from the store when needed; none when it
    // does not exist or is deleted.
    std::shared_ptr<ManagedObject> existingObjectWithId(ObjectId id);
    // Every object of the entity (and its subentities), in creation order, with this
    // context's own inserts and without its deletions.
    std::vector<std::shared_ptr<ManagedObject>> fetchObjects(const std::string& entityName);
    // Deletes the object and applies the delete rules of its relationships.
    void deleteObject(const std::shared_ptr<ManagedObject>& object);

    bool hasChanges() const;
    std::vector<std::shared_ptr<ManagedObject>> insertedObjects() const;
    std::vector<std::shared_ptr<ManagedObject>> updatedObjects() const;
    std::vector<std::shared_ptr<ManagedObject>> deletedObjects() const;
    size_t registeredObjectCount() const { return registered_.size(); }

    // Commits the changes: to the coordinator, and for a root context on to the file.
    // Without changes nothing happens and the answer is true. Afterwards the saved objects
    // hold their lists as stored (with what other saves added), and objects the store's
    // delete rules took (see the header comment) read as deleted here.
    virtual bool save(Error* error = nullptr);

    // Brings the saved changes of another context into this one, the properties named in
    // the change set with the store's current values: values this context has changed and
    // not saved are kept (an unsaved list edit is joined with the stored list); objects
    // deleted there, or no longer in the store, are deleted here. A change set merged late
    // or out of order never brings back an older value.
    void mergeChangesFromContextDidSave(const ChangeSet& changes);

    void addSaveObserver(std::weak_ptr<ContextSaveObserver> observer);

private:
    friend class ManagedObject;
    std::shared_ptr<ManagedObject> materialize(ObjectId id);
    std::shared_ptr<ManagedObject> liveObject(ObjectId id);  // registered or from the store, not deleted
    void noteDirty(ObjectId id) { dirty_.insert(id); }
    bool collectChanges(ChangeSet& changes, std::unordered_map<ObjectId, const ManagedObject*>& sources) const;

    ConcurrencyType type_;
    std::shared_ptr<DispatchQueue> queue_;
    std::shared_ptr<PersistentStoreCoordinator> coordinator_;
    std::shared_ptr<ManagedObjectContext> parent_;
    mutable Mutex infoMutex_;
    Dict userInfo_ GUARDED_BY(infoMutex_);
    std::unordered_map<ObjectId, std::shared_ptr<ManagedObject>> registered_;
    std::set<ObjectId> dirty_;
    std::vector<std::weak_ptr<ContextSaveObserver>> saveObservers_;
};

}  // namespace korvel

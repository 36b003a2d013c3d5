#pragma once
// A stored object as one context sees it. Objects belong to one context and are used only
// on that context's queue; other threads hand on the object id and look it up again.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Observable.h"
#include "Platform/Store/ObjectModel.h"

namespace korvel {

class ManagedObjectContext;

// The values of one object: attributes by index, relationships as the ids of their members
// (a to-one holds at most one).
struct ObjectRow {
    const EntityDescription* entity = nullptr;
    std::vector<Value> attributes;
    std::vector<std::vector<ObjectId>> relationships;

    // The values of a new object of the entity: its defaults, numbers and flags 0 / false.
    static ObjectRow makeEmpty(const EntityDescription* entity);
};

// Joins two sides' edits of one member list that both started from base: mine (the side
// being saved or merged, whose unsaved edit is the newer one) and theirs (the list as the
// store holds it now). Guarantees:
// - membership: a member either side removed is gone; a member either side added is in,
//   once; the others stay. So concurrent additions to one list all survive.
// - order of the members both kept: mine's when mine moved any of them (an unsaved reorder
//   is never lost), else theirs' (a reorder saved meanwhile is kept).
// - additions: those in the middle of the other side's list go after the member that
//   precedes them there (at the front when none does); those appended after a side's last
//   old member go to the end, theirs before mine, as they were saved.
std::vector<ObjectId> rebaseMembers(const std::vector<ObjectId>& base, const std::vector<ObjectId>& mine,
                                    const std::vector<ObjectId>& theirs);

class ManagedObject : public Observable, public std::enable_shared_from_this<ManagedObject> {
public:
    ~ManagedObject() override = default;

    // Permanent from creation: the store allocates it when the object is made.
    ObjectId objectId() const { return id_; }
    const EntityDescription& entity() const { return *row_.entity; }
    const std::string& entityName() const { return row_.entity->name; }
    std::shared_ptr<ManagedObjectContext> managedObjectContext() const { return context_.lock(); }

    // Deleted in this context (by it, by a cascade, or by a merged save of another context).
    bool isDeleted() const { return deleted_; }
    // Inserted into this context and not saved yet.
    bool isInserted() const { return inserted_; }
    // Has unsaved changes in this context.
    bool hasChanges() const;
    // The names of the properties changed since the last save.
    std::set<std::string> changedKeys() const;

    // Attributes by name. Unknown keys throw std::out_of_range.
    const Value& valueForKey(const std::string& key) const;
    void setValueForKey(const std::string& key, Value value);

    // Relationships by name. Members that no longer exist in this context are skipped.
    std::shared_ptr<ManagedObject> objectForKey(const std::string& key) const;
    void setObjectForKey(const std::string& key, const std::shared_ptr<ManagedObject>& object);
    std::vector<std::shared_ptr<ManagedObject>> objectsForKey(const std::string& key) const;
    size_t countForKey(const std::string& key) const;
    // Replaces the members (duplicates keep their first place).
    void setObjectsForKey(const std::string& key, const std::vector<std::shared_ptr<ManagedObject>>& objects);
    // Appends the object unless it is a member already.
    void addObjectForKey(const std::string& key, const std::shared_ptr<ManagedObject>& object);
    // Inserts at index (0 ... count); an object already present moves there.
    void insertObjectForKey(const std::string& key, const std::shared_ptr<ManagedObject>& object, size_t index);
    void removeObjectForKey(const std::string& key, const std::shared_ptr<ManagedObject>& object);

    // Saves this object's context; false when the context is gone or the save fails.
    bool save();

protected:
    ManagedObject() = default;

    // Typed reads and writes for the entity classes' accessors. Empty numbers read 0.
    int64_t intValue(const std::string& key) const;
    double doubleValue(const std::string& key) const;
    bool boolValue(const std::string& key) const;
    std::optional<std::string> stringValue(const std::string& key) const;
    std::optional<Date> dateValue(const std::string& key) const;
    void setIntValue(const std::string& key, int64_t v) { setValueForKey(key, Value(v)); }
    void setDoubleValue(const std::string& key, double v) { setValueForKey(key, Value(v)); }
    void setBoolValue(const std::string& key, bool v) { setValueForKey(key, Value(v)); }
    void setStringValue(const std::string& key, const std::optional<std::string>& v);
    void setDateValue(const std::string& key, const std::optional<Date>& v);

    template <class T>
    std::shared_ptr<T> related(const std::string& key) const {
        return std::dynamic_pointer_cast<T>(objectForKey(key));
    }
    template <class T>
    std::vector<std::shared_ptr<T>> relatedMany(const std::string& key) const {
        std::vector<std::shared_ptr<T>> out;
        for (auto& o : objectsForKey(key))
            if (auto t = std::dynamic_pointer_cast<T>(o)) out.push_back(std::move(t));
        return out;
    }
    template <class T>
    static std::vector<std::shared_ptr<ManagedObject>> upcast(const std::vector<std::shared_ptr<T>>& objects) {
        return {objects.begin(), objects.end()};
    }

    // Announces a change of key to the object's observers.
    void announce(const std::string& key) { didChange(key); }

private:
    friend class ManagedObjectContext;
    friend class PersistentStoreCoordinator;
    int attributeIndexOrThrow(const std::string& key) const;
    int relationshipIndexOrThrow(const std::string& key) const;
    void markChanged(int property);
    // Relationship edits that keep the inverse side in step.
    void linkInverse(int rel, ManagedObject& target);
    void unlinkInverse(int rel, ManagedObject& target);
    void rawRemove(int rel, ObjectId id);
    void rawAdd(int rel, ObjectId id, size_t index);

    std::weak_ptr<ManagedObjectContext> context_;
    ObjectId id_ = 0;
    ObjectRow row_;
    std::vector<bool> changed_;  // attributes, then relationships
    // The members of each relationship as last read from or written to the store: what this
    // context changed in a to-many list is its difference from these.
    std::vector<std::vector<ObjectId>> base_;
    bool inserted_ = false;
    bool deleted_ = false;
};

}  // namespace korvel

/*
 * Object data lives in two layers: the coordinator keeps one read-only row per stored object
 * behind its mutex, and each context works on its own editable copies. A save gathers a context's
 * edits into a ChangeSet, lets the coordinator combine them with the stored rows and carry out the
 * delete rules, and then takes the resulting lists back into the context. A context without a
 * parent also has the pending rows written to the store, while one with a parent stops at the
 * shared rows. Other contexts catch up by merging the finished ChangeSet, keeping their own
 * unsaved edits. Stored rows are replaced, not edited in place, so a row handed out earlier stays
 * valid without the lock.
 */
#include "Platform/Store/ManagedObjectContext.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "Platform/NotificationCenter.h"

namespace korvel {

namespace {
std::vector<ObjectId> idsOf(const std::vector<ObjectChange>& changes) {
    std::vector<ObjectId> ids;
    ids.reserve(changes.size());
    for (auto& c : changes) ids.push_back(c.id);
    return ids;
}

}  // namespace

ObjectRow ObjectRow::makeEmpty(const EntityDescription* entity) {
    ObjectRow row;
    row.entity = entity;
    row.attributes.reserve(entity->allAttributes.size());
    for (auto* a : entity->allAttributes) {
        Value v = a->defaultValue;
        // A default from the model wins. Without one, numbers and flags get a typed zero so that
        // they start with their own type, and the other types stay null.
        if (v.isNull()) {
            switch (a->type) {
            case AttributeType::Int16:
            case AttributeType::Int32:
            case AttributeType::Int64: v = Value(int64_t(0)); break;
            case AttributeType::Double: v = Value(0.0); break;
            case AttributeType::Bool: v = Value(false); break;
            default: break;
            }
        }
        row.attributes.push_back(std::move(v));
    }
    // One empty list per relationship, so that a relationship index is valid from the start.
    row.relationships.resize(entity->allRelationships.size());
    return row;
}

std::vector<ObjectId> ChangeSet::insertedIds() const { return idsOf(inserted); }
std::vector<ObjectId> ChangeSet::updatedIds() const { return idsOf(updated); }
std::vector<ObjectId> ChangeSet::deletedIds() const { return idsOf(deleted); }

// ---------------------------------------------------------------------------------------
// Coordinator

bool PersistentStoreCoordinator::addStore(std::unique_ptr<PersistentStore> store, Error* error) {
    // Loading happens before the lock is taken and into local variables, so a failed load leaves
    // the present rows and store as they were.
    std::vector<LoadedObject> objects;
    ObjectId nextId = 1;
    if (!store->loadAll(objects, nextId, error)) return false;
    MutexLock g(mutex_);
    rows_.clear();
    byEntity_.clear();
    rows_.reserve(objects.size());
    for (auto& o : objects) {
        // The row is read here and moved away two lines below, so the order matters.
        byEntity_[o.row->entity].insert(o.id);
        // The counter must end up above every loaded id, or a new object would take over an
        // existing one's place. With a stored counter of 5 and an object 9, the next id is 10.
        nextId = std::max(nextId, o.id + 1);
        rows_.emplace(o.id, std::move(o.row));
    }
    nextId_ = nextId;
    store_ = std::move(store);
    return true;
}

bool PersistentStoreCoordinator::hasStore() const {
    MutexLock g(mutex_);
    return store_ != nullptr;
}

// Marks the counter as dirty even if no object is ever saved, so that the next write stores it.
// Ids are not taken back: an object dropped before its save leaves a gap.
ObjectId PersistentStoreCoordinator::allocateId() {
    MutexLock g(mutex_);
    idsDirty_ = true;
    return nextId_++;
}

// Returns a shared snapshot, or nullptr for an unknown id. It does not follow later saves, because
// those put a new row in its place; callers that need the present values ask again.
std::shared_ptr<const ObjectRow> PersistentStoreCoordinator::row(ObjectId id) const {
    MutexLock g(mutex_);
    auto it = rows_.find(id);
    return it == rows_.end() ? nullptr : it->second;
}

bool PersistentStoreCoordinator::exists(ObjectId id) const {
    MutexLock g(mutex_);
    return rows_.count(id) != 0;
}

std::vector<ObjectId> PersistentStoreCoordinator::objectIds(const EntityDescription* entity) const {
    std::vector<ObjectId> ids;
    MutexLock g(mutex_);
    auto add = [&](const EntityDescription* e) REQUIRES(mutex_) {
        auto it = byEntity_.find(e);
        if (it != byEntity_.end()) ids.insert(ids.end(), it->second.begin(), it->second.end());
    };
    add(entity);
    // Goes one level down without recursion, so deeper descendants are found only if subentities
    // lists them too.
    for (auto* sub : entity->subentities) add(sub);
    if (!entity->subentities.empty()) std::sort(ids.begin(), ids.end());
    return ids;
}

size_t PersistentStoreCoordinator::objectCount() const {
    MutexLock g(mutex_);
    return rows_.size();
}

// Notes what the next write must contain for one object; the caller holds mutex_. A null list
// means the whole object and absorbs anything narrower, before or after. Otherwise the lists are
// joined: relationship 1 and later 1 and 3 give 1 and 3. An empty list is valid and stands for a
// change of attributes alone.
void PersistentStoreCoordinator::markPending(ObjectId id, const EntityDescription* entity,
                                             const std::vector<int>* relationships) {
    auto& p = pending_[id];
    p.entity = entity;
    if (!relationships) {
        p.allRelationships = true;
        p.relationships.clear();
        return;
    }
    if (p.allRelationships) return;
    for (int r : *relationships)
        if (std::find(p.relationships.begin(), p.relationships.end(), r) == p.relationships.end())
            p.relationships.push_back(r);
}

// Works in four steps under one lock: build the rows to be saved, spread the deletions, clear
// references to removed objects, then publish. rows_ stays untouched until the last step, so the
// earlier ones can still read the old values. The ChangeSet is input and output: afterwards it
// also lists what the delete rules changed or removed. Each inserted id, and each updated id still
// stored, needs an entry in sources, or at() throws.
void PersistentStoreCoordinator::apply(ChangeSet& changes,
                                       const std::unordered_map<ObjectId, const ManagedObject*>& sources) {
    MutexLock g(mutex_);
    // The rows the saved objects will have, before the delete rules have been applied.
    struct Saved {
        ObjectChange change;
        std::shared_ptr<ObjectRow> row;
        bool inserted;
    };
    std::vector<Saved> saved;
    saved.reserve(changes.inserted.size() + changes.updated.size());
    std::unordered_map<ObjectId, size_t> savedIndex;
    for (auto& c : changes.inserted) {
        auto row = std::make_shared<ObjectRow>(sources.at(c.id)->row_);
        // saved.size() is the index the next push_back fills, so this has to come before it, and
        // before c is moved away.
        savedIndex.emplace(c.id, saved.size());
        saved.push_back({std::move(c), std::move(row), true});
    }
    for (auto& c : changes.updated) {
        auto it = rows_.find(c.id);
        if (it == rows_.end()) continue;  // deleted meanwhile: stays deleted
        // Starts from the stored row and lays just the changed properties over it, so that
        // attributes another context saved meanwhile are kept.
        auto row = std::make_shared<ObjectRow>(*it->second);
        const ManagedObject& src = *sources.at(c.id);
        // Properties are numbered through, attributes first. With 3 attributes, property 1 is an
        // attribute and property 4 is relationship 1.
        size_t nAttr = row->attributes.size();
        for (int p : c.properties) {
            if (size_t(p) < nAttr) {
                row->attributes[size_t(p)] = src.row_.attributes[size_t(p)];
                continue;
            }
            size_t r = size_t(p) - nAttr;
            // A to-many list takes the saving context's additions and removals, so that
            // what another context added meanwhile stays; a to-one takes the new value.
            row->relationships[r] = row->entity->allRelationships[r].isToMany()
                                        ? rebaseMembers(src.base_[r], src.row_.relationships[r], row->relationships[r])
                                        : src.row_.relationships[r];
        }
        savedIndex.emplace(c.id, saved.size());
        saved.push_back({std::move(c), std::move(row), false});
    }

    // The objects this save removes: those deleted, and those the delete rules take with them,
    // in the order they go, with their last values.
    std::unordered_set<ObjectId> dead;
    std::vector<std::shared_ptr<const ObjectRow>> deadRows;
    std::vector<ObjectId> deadOrder;
    // Objects of this save are not all in rows_ yet, since inserted ones arrive there at the end;
    // that is why savedIndex is asked first.
    auto alive = [&](ObjectId id) REQUIRES(mutex_) {
        if (dead.count(id)) return false;
        auto s = savedIndex.find(id);
        return s != savedIndex.end() ? true : rows_.count(id) != 0;
    };
    // Prefers the row about to be saved to the stored one, so that the delete rules follow the
    // relationships as this save leaves them.
    auto rowOf = [&](ObjectId id) REQUIRES(mutex_) -> std::shared_ptr<const ObjectRow> {
        auto s = savedIndex.find(id);
        if (s != savedIndex.end()) return saved[s->second].row;
        auto it = rows_.find(id);
        return it == rows_.end() ? nullptr : it->second;
    };
    std::vector<ObjectId> work;
    // An object is removed once at most. That also ends cycles: when A cascades to B and B back to
    // A, the second call for A finds it dead and returns.
    auto kill = [&](ObjectId id) REQUIRES(mutex_) {
        if (!alive(id)) return;
        dead.insert(id);
        work.push_back(id);
    };
    // An id that an earlier save has already removed is not alive and is ignored, so it also drops
    // out of the resulting deleted list.
    for (auto& c : changes.deleted)
        if (!savedIndex.count(c.id)) kill(c.id);
    // Both parts repeat until neither finds more: a saved object removed by the second part may
    // itself cascade. The loop ends because each further round needs a newly dead object.
    for (bool again = true; again;) {
        // A cascade reaches every member the store holds, also those the deleting context
        // never saw.
        while (!work.empty()) {
            ObjectId id = work.back();
            work.pop_back();
            auto row = rowOf(id);
            deadOrder.push_back(id);
            deadRows.push_back(row);
            for (size_t r = 0; r < row->relationships.size(); ++r) {
                auto& info = row->entity->allRelationships[r];
                if (info.description->deleteRule != DeleteRule::Cascade) continue;
                // The inverse is kept by name because it is looked up again in the member's own
                // entity, where its index may be a different one.
                const std::string* inverseName =
                    info.inverseIndex < 0 ? nullptr
                                          : &info.destination->allRelationships[size_t(info.inverseIndex)].name();
                for (auto m : row->relationships[r]) {
                    // A member this save moved elsewhere no longer belongs to the deleted object.
                    auto s = inverseName ? savedIndex.find(m) : savedIndex.end();
                    if (s != savedIndex.end()) {
                        // Say object 5 is deleted and its stored list holds 8 and 9, and this save
                        // moved 9 to object 6. The new row of 9 points back at 6 and not at 5, so
                        // 9 is spared; 8 is not part of the save and goes with 5.
                        auto& member = *saved[s->second].row;
                        int inv = member.entity->relationshipIndex(*inverseName);
                        if (inv < 0) continue;
                        auto& back = member.relationships[size_t(inv)];
                        if (std::find(back.begin(), back.end(), id) == back.end()) continue;
                    }
                    kill(m);
                }
            }
        }
        // A saved object that points at an object that is gone (deleted now or by an earlier
        // save) goes with it when the gone object's side cascades.
        again = false;
        // For example, a new object 12 points at object 5, which another context has deleted. No
        // dead row of this save leads to 12, so it is found from its own side here. One missing
        // member is enough, even if the relationship holds others.
        for (auto& s : saved) {
            if (dead.count(s.change.id)) continue;
            auto& rels = s.row->entity->allRelationships;
            for (size_t r = 0; r < rels.size() && !dead.count(s.change.id); ++r) {
                if (rels[r].inverseIndex < 0) continue;
                auto& inverse = rels[r].destination->allRelationships[size_t(rels[r].inverseIndex)];
                if (inverse.description->deleteRule != DeleteRule::Cascade) continue;
                for (auto m : s.row->relationships[r])
                    if (!alive(m)) {
                        kill(s.change.id);
                        again = true;
                        break;
                    }
            }
        }
    }

    // Stored objects outside this save that point back at a removed one forget it.
    struct Nullified {
        // A private copy that is edited freely until it is published; the row in rows_ may be in
        // use by readers that hold no lock.
        std::shared_ptr<ObjectRow> row;
        std::vector<int> relationships;
    };
    // Ordered by id, so the additional updates are published in ascending order.
    std::map<ObjectId, Nullified> nullified;
    for (size_t d = 0; d < deadRows.size(); ++d) {
        auto& row = *deadRows[d];
        for (size_t r = 0; r < row.relationships.size(); ++r) {
            auto& info = row.entity->allRelationships[r];
            if (info.inverseIndex < 0) continue;
            const auto& inverseName = info.destination->allRelationships[size_t(info.inverseIndex)].name();
            for (auto m : row.relationships[r]) {
                // Saved objects are left out because their lists are filtered below.
                if (!alive(m) || savedIndex.count(m)) continue;
                auto& n = nullified[m];
                // One copy serves all removed objects. If 3 and 4 both go and object 7 points at
                // both, the second pass must edit the copy that has already lost 3. The lookup
                // cannot fail: an id that is alive and not in this save is in rows_.
                if (!n.row) n.row = std::make_shared<ObjectRow>(*rows_.at(m));
                int inv = n.row->entity->relationshipIndex(inverseName);
                if (inv < 0) continue;
                auto& ids = n.row->relationships[size_t(inv)];
                // deadOrder and deadRows run in parallel, so entry d is the id belonging to the
                // row being walked.
                auto at = std::find(ids.begin(), ids.end(), deadOrder[d]);
                if (at == ids.end()) continue;
                ids.erase(at);
                if (std::find(n.relationships.begin(), n.relationships.end(), inv) == n.relationships.end())
                    n.relationships.push_back(inv);
            }
        }
    }

    // Drops members removed by this save and also ids that an earlier save removed but the saving
    // context still listed.
    auto filtered = [&](const std::vector<ObjectId>& ids) REQUIRES(mutex_) {
        std::vector<ObjectId> out;
        out.reserve(ids.size());
        for (auto id : ids)
            if (alive(id)) out.push_back(id);
        return out;
    };
    changes.inserted.clear();
    changes.updated.clear();
    std::vector<int> lists;
    for (auto& s : saved) {
        auto& c = s.change;
        if (dead.count(c.id)) continue;
        int nAttr = int(s.row->attributes.size());
        for (size_t r = 0; r < s.row->relationships.size(); ++r) {
            auto& rel = s.row->relationships[r];
            auto kept = filtered(rel);
            // Filtering keeps the order and can just leave members out, so equal sizes mean equal
            // lists.
            if (kept.size() == rel.size()) continue;
            rel = std::move(kept);
            // A member taken away here is a change of the list, for the merges and the file.
            int p = nAttr + int(r);
            if (std::find(c.properties.begin(), c.properties.end(), p) == c.properties.end()) c.properties.push_back(p);
        }
        // From here on the row is shared with readers and must not be edited any more.
        rows_[c.id] = s.row;
        c.row = s.row;
        if (s.inserted) {
            byEntity_[c.entity].insert(c.id);
            // A new object has nothing in the store yet, so it is marked to be written whole.
            markPending(c.id, c.entity, nullptr);
            changes.inserted.push_back(std::move(c));
            continue;
        }
        lists.clear();
        // Turns property numbers back into relationship indexes, which is what pending_ counts in.
        for (int p : c.properties)
            if (p >= nAttr) lists.push_back(p - nAttr);
        markPending(c.id, c.entity, &lists);
        changes.updated.push_back(std::move(c));
    }
    for (auto& [id, n] : nullified) {
        // The copy is made before it is known whether the object points back at all; one that lost
        // nothing is neither published nor reported.
        if (n.relationships.empty()) continue;
        ObjectChange c;
        c.id = id;
        c.entity = n.row->entity;
        int nAttr = int(n.row->attributes.size());
        for (int r : n.relationships) c.properties.push_back(nAttr + r);
        c.row = n.row;
        rows_[id] = n.row;
        markPending(id, c.entity, &n.relationships);
        changes.updated.push_back(std::move(c));
    }
    // The list is rebuilt from what really went, in the order it went, so cascaded objects are
    // reported like those deleted by hand.
    changes.deleted.clear();
    for (size_t d = 0; d < deadOrder.size(); ++d) {
        ObjectId id = deadOrder[d];
        ObjectChange c;
        c.id = id;
        c.entity = deadRows[d]->entity;
        // An object inserted by this save and taken by a delete rule never reaches the file.
        if (rows_.erase(id)) {
            byEntity_[c.entity].erase(id);
            markPending(id, c.entity, nullptr);
        }
        changes.deleted.push_back(std::move(c));
    }
}

// An id that was merely handed out counts too, as the raised counter still has to reach the store.
bool PersistentStoreCoordinator::hasPendingWrites() const {
    MutexLock g(mutex_);
    return !pending_.empty() || idsDirty_;
}

// Takes a snapshot under the lock and writes it without the lock, so other threads can read and
// save during a slow write. Having no store counts as failure, having nothing to write as success.
bool PersistentStoreCoordinator::writePending(Error* error) {
    std::vector<PendingWrite> writes;
    ObjectId nextId;
    PersistentStore* store;
    {
        MutexLock g(mutex_);
        store = store_.get();
        if (!store) return false;
        if (pending_.empty() && !idsDirty_) return true;
        writes.reserve(pending_.size());
        for (auto& [id, p] : pending_) {
            auto it = rows_.find(id);
            // A pending id without a row is a deletion, passed on as a null row. The row is looked
            // up now and not when it was marked, so several saves in between collapse into the
            // latest values.
            PendingWrite w{id, p.entity, it == rows_.end() ? nullptr : it->second};
            // Left unset, changedRelationships means all of them, the same meaning the null list
            // has in markPending.
            if (!p.allRelationships) w.changedRelationships = p.relationships;
            writes.push_back(std::move(w));
        }
        // Cleared before the write and not after it: whatever is saved while the write runs
        // collects here for the next one and would otherwise be lost.
        pending_.clear();
        idsDirty_ = false;
        // Read under the same lock as the rows, so the counter lies above the id of each new
        // object in this write.
        nextId = nextId_;
    }
    std::sort(writes.begin(), writes.end(), [](auto& a, auto& b) { return a.id < b.id; });
    if (store->write(writes, nextId, error)) return true;
    // What failed goes with the next write, together with what was saved meanwhile.
    MutexLock g(mutex_);
    // Only the marks are put back, not the rows, so the next attempt sends the values that are
    // current then. An object marked whole stays whole even if a narrower change was noted
    // meanwhile.
    for (auto& w : writes) markPending(w.id, w.entity, w.changedRelationships ? &*w.changedRelationships : nullptr);
    idsDirty_ = true;
    return false;
}

// ---------------------------------------------------------------------------------------
// Context

ManagedObjectContext::ManagedObjectContext(ConcurrencyType type)
    : type_(type), queue_(type == ConcurrencyType::MainQueue ? DispatchQueue::main()
                                                             : DispatchQueue::createSerial("store.context")) {}

// The captured self keeps the context alive until the block has run, even if the caller lets go of
// it at once.
void ManagedObjectContext::perform(std::function<void()> block) {
    auto self = shared_from_this();
    queue_->async([self, block = std::move(block)] { block(); });
}

void ManagedObjectContext::performAndWait(const std::function<void()>& block) { queue_->sync(block); }

void ManagedObjectContext::setPersistentStoreCoordinator(std::shared_ptr<PersistentStoreCoordinator> coordinator) {
    coordinator_ = std::move(coordinator);
}

// Limits the chain to two levels, which persistentStoreCoordinator relies on: it looks at the
// parent's own coordinator and no further up. Null detaches the parent.
void ManagedObjectContext::setParentContext(std::shared_ptr<ManagedObjectContext> parent) {
    if (parent && parent->parent_) throw std::logic_error("a parent context must be attached to a coordinator");
    parent_ = std::move(parent);
}

// A coordinator of its own goes before the parent's. The parent is asked on each call, so a
// coordinator it receives later is found as well.
std::shared_ptr<PersistentStoreCoordinator> ManagedObjectContext::persistentStoreCoordinator() const {
    if (coordinator_) return coordinator_;
    return parent_ ? parent_->coordinator_ : nullptr;
}

Value ManagedObjectContext::userInfoValue(const std::string& key) const {
    // Guarded by a mutex of its own, so these values, unlike the objects, do not depend on the
    // context's queue.
    MutexLock g(infoMutex_);
    return userInfo_[key];
}

void ManagedObjectContext::setUserInfoValue(const std::string& key, Value value) {
    MutexLock g(infoMutex_);
    userInfo_.set(key, std::move(value));
}

// The new object is known to this context at once, through registered_ and dirty_, but to the
// coordinator only after a save. A context without a coordinator, or an unknown or abstract
// entity, throws before an id is used up.
std::shared_ptr<ManagedObject> ManagedObjectContext::insertNewObject(const std::string& entityName) {
    auto coordinator = persistentStoreCoordinator();
    if (!coordinator) throw std::logic_error("the context has no store");
    auto* entity = coordinator->model().entity(entityName);
    if (!entity || entity->isAbstract || !entity->factory)
        throw std::invalid_argument("no concrete entity named " + entityName);
    auto object = entity->factory();
    object->context_ = weak_from_this();
    object->id_ = coordinator->allocateId();
    object->row_ = ObjectRow::makeEmpty(entity);
    // The flags can stay false because collectChanges reports all properties of an inserted object
    // regardless of them.
    object->changed_.assign(entity->allAttributes.size() + entity->allRelationships.size(), false);
    object->base_.assign(entity->allRelationships.size(), {});
    object->inserted_ = true;
    registered_[object->id_] = object;
    dirty_.insert(object->id_);
    return object;
}

// Gives one instance per id within the context, so two lookups see the same unsaved edits. It may
// return a deleted object: the stored row lives on until the save, and finding the registered
// instance first keeps the object from being created afresh. Callers that want usable objects go
// through liveObject.
std::shared_ptr<ManagedObject> ManagedObjectContext::materialize(ObjectId id) {
    auto it = registered_.find(id);
    if (it != registered_.end()) return it->second;
    auto coordinator = persistentStoreCoordinator();
    auto row = coordinator ? coordinator->row(id) : nullptr;
    if (!row) return nullptr;
    auto object = row->entity->factory();
    object->context_ = weak_from_this();
    object->id_ = id;
    // A copy, so edits in this context do not reach the shared row. base_ takes the same lists as
    // the starting point for later comparisons.
    object->row_ = *row;
    object->base_ = row->relationships;
    object->changed_.assign(row->attributes.size() + row->relationships.size(), false);
    registered_.emplace(id, object);
    return object;
}

std::shared_ptr<ManagedObject> ManagedObjectContext::liveObject(ObjectId id) {
    auto object = materialize(id);
    return object && !object->deleted_ ? object : nullptr;
}

std::shared_ptr<ManagedObject> ManagedObjectContext::existingObjectWithId(ObjectId id) { return liveObject(id); }

std::vector<std::shared_ptr<ManagedObject>> ManagedObjectContext::fetchObjects(const std::string& entityName) {
    std::vector<std::shared_ptr<ManagedObject>> out;
    auto coordinator = persistentStoreCoordinator();
    if (!coordinator) return out;
    auto* entity = coordinator->model().entity(entityName);
    if (!entity) throw std::invalid_argument("no entity named " + entityName);
    auto ids = coordinator->objectIds(entity);
    // Unsaved new objects are missing from the coordinator's ids and are added from here.
    for (auto id : dirty_) {
        auto it = registered_.find(id);
        if (it != registered_.end() && it->second->inserted_ && it->second->row_.entity->isKindOf(entity))
            ids.push_back(id);
    }
    // The counter only rises, so the order by id is the order in which the ids were handed out.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    out.reserve(ids.size());
    // Leaves out objects deleted in this context and those another save removed after the ids were
    // read.
    for (auto id : ids)
        if (auto o = liveObject(id)) out.push_back(std::move(o));
    return out;
}

// Does nothing for null, for an object already deleted and for one of another context. Applies the
// delete rules to the members this context knows, so that it shows the result before the save; the
// coordinator applies them again to what is stored.
void ManagedObjectContext::deleteObject(const std::shared_ptr<ManagedObject>& object) {
    if (!object || object->deleted_ || object->context_.lock().get() != this) return;
    // Set before the members are visited: a cascade that leads back here then finds the object
    // deleted and stops.
    object->deleted_ = true;
    dirty_.insert(object->id_);
    auto& entity = *object->row_.entity;
    for (size_t r = 0; r < entity.allRelationships.size(); ++r) {
        auto& info = entity.allRelationships[r];
        // A copy, so that the loop stays valid when unlinking or a nested delete edits this list.
        auto members = object->row_.relationships[r];
        for (auto id : members) {
            auto target = liveObject(id);
            if (!target) continue;
            if (info.description->deleteRule == DeleteRule::Cascade)
                deleteObject(target);
            else if (info.description->deleteRule == DeleteRule::Nullify)
                object->unlinkInverse(int(r), *target);
        }
    }
}

bool ManagedObjectContext::hasChanges() const {
    for (auto id : dirty_) {
        auto it = registered_.find(id);
        if (it == registered_.end()) continue;
        auto& o = *it->second;
        if (o.inserted_ && o.deleted_) continue;  // made and dropped again: nothing to save
        if (o.hasChanges()) return true;
    }
    // Rows saved by child contexts wait in the coordinator until a context without a parent saves,
    // and rows of a failed write wait there too. Such a context therefore reports changes even
    // when none of its own objects were edited.
    if (!parent_ && coordinator_) return coordinator_->hasPendingWrites();
    return false;
}

// An object is in at most one of the inserted, updated and deleted lists. One that was inserted
// and deleted between two saves is in none.
std::vector<std::shared_ptr<ManagedObject>> ManagedObjectContext::insertedObjects() const {
    std::vector<std::shared_ptr<ManagedObject>> out;
    for (auto id : dirty_)
        if (auto it = registered_.find(id); it != registered_.end() && it->second->inserted_ && !it->second->deleted_)
            out.push_back(it->second);
    return out;
}

std::vector<std::shared_ptr<ManagedObject>> ManagedObjectContext::updatedObjects() const {
    std::vector<std::shared_ptr<ManagedObject>> out;
    for (auto id : dirty_)
        if (auto it = registered_.find(id);
            it != registered_.end() && !it->second->inserted_ && !it->second->deleted_ && it->second->hasChanges())
            out.push_back(it->second);
    return out;
}

std::vector<std::shared_ptr<ManagedObject>> ManagedObjectContext::deletedObjects() const {
    std::vector<std::shared_ptr<ManagedObject>> out;
    for (auto id : dirty_)
        if (auto it = registered_.find(id); it != registered_.end() && !it->second->inserted_ && it->second->deleted_)
            out.push_back(it->second);
    return out;
}

// Sorts the dirty objects into the ChangeSet and returns whether there is anything to save.
// sources receives plain pointers to registered objects, so it must be used before save drops the
// deleted ones.
bool ManagedObjectContext::collectChanges(ChangeSet& changes,
                                          std::unordered_map<ObjectId, const ManagedObject*>& sources) const {
    for (auto id : dirty_) {
        auto it = registered_.find(id);
        if (it == registered_.end()) continue;
        auto& o = *it->second;
        ObjectChange c;
        c.id = id;
        c.entity = o.row_.entity;
        if (o.deleted_) {
            // An object inserted and deleted since the last save was never stored, so it leaves no
            // trace in the set.
            if (!o.inserted_) changes.deleted.push_back(std::move(c));
            continue;
        }
        size_t n = o.changed_.size();
        if (o.inserted_) {
            for (size_t p = 0; p < n; ++p) c.properties.push_back(int(p));
            sources[id] = &o;
            changes.inserted.push_back(std::move(c));
            continue;
        }
        for (size_t p = 0; p < n; ++p)
            if (o.changed_[p]) c.properties.push_back(int(p));
        if (c.properties.empty()) continue;
        sources[id] = &o;
        changes.updated.push_back(std::move(c));
    }
    return !changes.empty();
}

bool ManagedObjectContext::save(Error* error) {
    auto coordinator = persistentStoreCoordinator();
    if (!coordinator) return false;
    auto changes = std::make_shared<ChangeSet>();
    std::unordered_map<ObjectId, const ManagedObject*> sources;
    bool hasObjectChanges = collectChanges(*changes, sources);
    if (hasObjectChanges) {
        // A copy, because an observer may register another one during the call and that would
        // invalidate the loop.
        auto observers = saveObservers_;
        for (auto& w : observers)
            if (auto o = w.lock()) o->contextWillSave(*this, *changes);
        NotificationCenter::defaultCenter().post(WillSaveNotification, std::shared_ptr<const ChangeSet>(changes), this);
        coordinator->apply(*changes, sources);
        // The saved objects now hold the member lists as stored, with what others added; the
        // objects the store's delete rules changed learn it as from a merge.
        for (auto* list : {&changes->inserted, &changes->updated})
            for (auto& c : *list) {
                auto it = registered_.find(c.id);
                if (it == registered_.end() || !c.row) continue;
                auto& o = *it->second;
                // Has to be worked out before the assignments below make both sides equal. Objects
                // in dirty_ are this context's own edits and are not announced again.
                bool tell = !dirty_.count(c.id) && o.row_.relationships != c.row->relationships;
                o.row_.relationships = c.row->relationships;
                o.base_ = c.row->relationships;
                if (!tell) continue;
                size_t nAttr = o.row_.attributes.size();
                for (int p : c.properties)
                    if (size_t(p) >= nAttr) o.announce(o.row_.entity->allRelationships[size_t(p) - nAttr].name());
            }
        // Objects this context had loaded but not touched, taken by a cascade. They stay
        // registered with the mark, so lookups treat them as gone.
        for (auto& c : changes->deleted) {
            auto it = registered_.find(c.id);
            if (it != registered_.end() && !dirty_.count(c.id)) it->second->deleted_ = true;
        }
        for (auto id : dirty_) {
            auto it = registered_.find(id);
            if (it == registered_.end()) continue;
            auto& o = *it->second;
            std::fill(o.changed_.begin(), o.changed_.end(), false);
            // An object another context deleted meanwhile, or one a delete rule took with a
            // deleted object it pointed at, is deleted here too.
            if (!o.deleted_ && !coordinator->exists(id)) o.deleted_ = true;
            if (o.deleted_) {
                // Whoever still holds the object sees it as deleted, while a new lookup by id asks
                // the coordinator and finds no row. The erase may free the object, so o is not
                // used after it.
                registered_.erase(it);
                continue;
            }
            o.inserted_ = false;
        }
        // Cleared even though the write is still to come. If that write fails, the changes are not
        // lost: the coordinator keeps them pending, and the next save of a context without a
        // parent tries again.
        dirty_.clear();
    }
    if (!parent_ && !coordinator->writePending(error)) return false;
    if (hasObjectChanges) {
        // Shared and read-only from here, so an observer can keep the set and merge it later on
        // another context's queue.
        std::shared_ptr<const ChangeSet> done = changes;
        auto observers = saveObservers_;
        for (auto& w : observers)
            if (auto o = w.lock()) o->contextDidSave(*this, done);
        NotificationCenter::defaultCenter().post(DidSaveNotification, done, this);
    }
    return true;
}

// Touches only objects this context has registered; others are read from the coordinator when
// first needed. Must run on this context's queue.
void ManagedObjectContext::mergeChangesFromContextDidSave(const ChangeSet& changes) {
    auto coordinator = persistentStoreCoordinator();
    // The object stays registered and marked as deleted, so lookups return nothing for it. Its
    // unsaved edits are dropped, and leaving dirty_ keeps the next save from sending them.
    auto forget = [&](ManagedObject& o) {
        o.deleted_ = true;
        o.inserted_ = false;
        std::fill(o.changed_.begin(), o.changed_.end(), false);
        dirty_.erase(o.id_);
    };
    auto mergeValues = [&](const ObjectChange& c) {
        auto it = registered_.find(c.id);
        if (it == registered_.end()) return;
        auto& o = *it->second;
        // A deletion not saved yet stands; new values do not revive the object.
        if (o.deleted_) return;
        // The values come from the store as it is now, not as this save left it: a merge that
        // arrives after a later save (of this context or another) must not bring back what
        // that save replaced. The later save's own merge then finds nothing left to change.
        auto current = coordinator ? coordinator->row(c.id) : c.row;
        if (!current) {
            if (!o.inserted_) forget(o);  // a later save deleted it; its merge is on the way
            return;
        }
        size_t nAttr = o.row_.attributes.size();
        std::vector<int> announced;
        for (int p : c.properties) {
            if (size_t(p) < nAttr) {
                if (o.changed_[size_t(p)]) continue;  // this context's unsaved value wins
                const auto& incoming = current->attributes[size_t(p)];
                auto& slot = o.row_.attributes[size_t(p)];
                // Equal values of different types still count as a change, so that the slot ends
                // up with the stored type as well.
                if (slot == incoming && slot.type() == incoming.type()) continue;
                slot = incoming;
                announced.push_back(p);
                continue;
            }
            size_t r = size_t(p) - nAttr;
            const auto& incoming = current->relationships[r];
            auto& dst = o.row_.relationships[r];
            bool toMany = o.row_.entity->allRelationships[r].isToMany();
            if (o.changed_[size_t(p)] && !toMany) continue;
            // An unsaved change to a list is kept as this context's additions and removals
            // on top of the saved list.
            auto merged = o.changed_[size_t(p)] ? rebaseMembers(o.base_[r], dst, incoming) : incoming;
            // With base 1, 2, an unsaved list 1, 2, 3 and a saved list 1, 2, 4, the merged list is
            // 1, 2, 4, 3. The base becomes 1, 2, 4, so the next save counts just 3 as this
            // context's addition. It is renewed even when the visible list does not change.
            o.base_[r] = incoming;
            if (dst == merged) continue;
            dst = std::move(merged);
            announced.push_back(p);
        }
        // Announced after all properties are in place, so an observer that reads other properties
        // of the object gets merged values there too.
        for (int p : announced)
            o.announce(size_t(p) < nAttr ? o.row_.entity->allAttributes[size_t(p)]->name
                                         : o.row_.entity->allRelationships[size_t(p) - nAttr].name());
    };
    // An object inserted elsewhere can already be registered here, if it was fetched between that
    // save and this merge.
    for (auto& c : changes.inserted) mergeValues(c);
    for (auto& c : changes.updated) mergeValues(c);
    for (auto& c : changes.deleted) {
        auto it = registered_.find(c.id);
        // A deletion wins over unsaved edits of the same object.
        if (it != registered_.end()) forget(*it->second);
    }
}

// Holds the observer weakly: one that is gone is skipped when a save calls the list. Nothing
// checks for duplicates, so an observer added twice is called twice.
void ManagedObjectContext::addSaveObserver(std::weak_ptr<ContextSaveObserver> observer) {
    saveObservers_.push_back(std::move(observer));
}

}  // namespace korvel

/*
 * Keeps one object's attribute values and relationship id lists in a row, and records which
 * properties changed. A setter that finds a real difference updates the row, flags the property,
 * notes the object as dirty in its context and announces the key. Relationships are stored as ids
 * and resolved through the context, which is held weakly, so reads come back empty and
 * relationship edits do nothing once it is gone. Public relationship edits change this side
 * through the raw helpers or directly, and the other side through linkInverse and unlinkInverse. A
 * separate three-way merge combines two edited versions of a member list.
 */
#include "Platform/Store/ManagedObject.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "Platform/Store/ManagedObjectContext.h"

namespace korvel {

namespace {
const Value kNull;
}

// Merges two edits of the same ordered list. A removal on either side wins, insertions stay near
// their neighbours and appends go last. With base [1,2,3], mine [1,2,3,4] and theirs [3,1,2,5],
// theirs gives the order and the result is [3,1,2,5,4].
std::vector<ObjectId> rebaseMembers(const std::vector<ObjectId>& base, const std::vector<ObjectId>& mine,
                                    const std::vector<ObjectId>& theirs) {
    // When only one side changed the list, that side is taken whole, with its exact order.
    if (theirs == base) return mine;
    if (mine == base) return theirs;
    std::unordered_set<ObjectId> inBase(base.begin(), base.end()), inMine(mine.begin(), mine.end()),
        inTheirs(theirs.begin(), theirs.end());
    // The old members both sides kept, in the base's order and in mine: when mine moved
    // them, mine's order is the one to keep, else theirs (which may have moved them).
    std::vector<ObjectId> keptInBase, keptInMine;
    for (auto id : base)
        if (inMine.count(id) && inTheirs.count(id)) keptInBase.push_back(id);
    for (auto id : mine)
        if (inBase.count(id) && inTheirs.count(id)) keptInMine.push_back(id);
    // Only members that all three lists share are compared, so additions and removals alone don't
    // count as a reorder. If both sides moved members, mine leads.
    const bool mineLeads = keptInMine != keptInBase;
    const auto& leading = mineLeads ? mine : theirs;
    const auto& following = mineLeads ? theirs : mine;
    const auto& inFollowing = mineLeads ? inTheirs : inMine;
    // Members after a side's last old member were appended by it.
    auto appendedFrom = [&](const std::vector<ObjectId>& side) {
        // Gives the index after the last member that was in the base. A side that kept no old
        // member returns 0, so its whole list counts as appended.
        size_t from = 0;
        for (size_t i = 0; i < side.size(); ++i)
            if (inBase.count(side[i])) from = i + 1;
        return from;
    };

    std::vector<ObjectId> result;
    result.reserve(theirs.size() + mine.size());
    std::unordered_set<ObjectId> present;
    // The leading side's list, without what the other side removed and without its appends.
    size_t leadingAppends = appendedFrom(leading);
    for (size_t i = 0; i < leadingAppends; ++i) {
        ObjectId id = leading[i];
        // An old member missing on the following side was removed there. One that isn't in the
        // base is the leading side's own insertion and stays.
        if (inBase.count(id) && !inFollowing.count(id)) continue;
        result.push_back(id);
        present.insert(id);
    }
    // The other side's insertions go after the member that precedes them on that side.
    size_t followingAppends = appendedFrom(following);
    for (size_t i = 0; i < followingAppends; ++i) {
        ObjectId id = following[i];
        // An old member is either placed already or was removed by the leading side, so it must
        // not come back here. The check of present keeps an id that both sides inserted from
        // appearing twice.
        if (inBase.count(id) || present.count(id)) continue;
        auto at = result.begin();
        // Walks back to the nearest predecessor that made it into the result. With base [1,2],
        // following [1,9,2] and result [1,2], 9 lands after 1 and gives [1,9,2]. Without such a
        // predecessor it goes to the front.
        for (size_t j = i; j-- > 0;) {
            auto it = std::find(result.begin(), result.end(), following[j]);
            if (it != result.end()) {
                at = it + 1;
                break;
            }
        }
        result.insert(at, id);
        present.insert(id);
    }
    // Appends of both sides in save order: theirs were saved first.
    for (const auto* side : {&theirs, &mine})
        for (size_t i = appendedFrom(*side); i < side->size(); ++i)
            if (present.insert((*side)[i]).second) result.push_back((*side)[i]);
    return result;
}

bool ManagedObject::hasChanges() const {
    return inserted_ || deleted_ || std::find(changed_.begin(), changed_.end(), true) != changed_.end();
}

// The flags cover the attributes first and then the relationships, so with 3 attributes flag 4 is
// relationship 1. Code that flags a relationship adds the attribute count for the same reason.
std::set<std::string> ManagedObject::changedKeys() const {
    std::set<std::string> keys;
    size_t nAttr = row_.attributes.size();
    for (size_t p = 0; p < changed_.size(); ++p) {
        if (!changed_[p]) continue;
        keys.insert(p < nAttr ? row_.entity->allAttributes[p]->name : row_.entity->allRelationships[p - nAttr].name());
    }
    return keys;
}

int ManagedObject::attributeIndexOrThrow(const std::string& key) const {
    int i = row_.entity->attributeIndex(key);
    if (i < 0) throw std::out_of_range(row_.entity->name + " has no attribute " + key);
    return i;
}

int ManagedObject::relationshipIndexOrThrow(const std::string& key) const {
    int i = row_.entity->relationshipIndex(key);
    if (i < 0) throw std::out_of_range(row_.entity->name + " has no relationship " + key);
    return i;
}

// Takes the combined index, attributes before relationships. The flag is set even when the context
// is gone, and only the dirty note is skipped then.
void ManagedObject::markChanged(int property) {
    changed_[size_t(property)] = true;
    if (auto ctx = context_.lock()) ctx->noteDirty(id_);
}

// The reference points into the row, so a later set of the same key changes what it shows. An
// unknown key throws.
const Value& ManagedObject::valueForKey(const std::string& key) const {
    return row_.attributes[size_t(attributeIndexOrThrow(key))];
}

void ManagedObject::setValueForKey(const std::string& key, Value value) {
    int i = attributeIndexOrThrow(key);
    auto& slot = row_.attributes[size_t(i)];
    // Setting the same value again leaves the object unchanged and announces nothing. The type is
    // compared too, so a change of type alone still counts.
    if (slot == value && slot.type() == value.type()) return;
    slot = std::move(value);
    markChanged(i);
    announce(key);
}

int64_t ManagedObject::intValue(const std::string& key) const { return valueForKey(key).intOr(0); }
double ManagedObject::doubleValue(const std::string& key) const { return valueForKey(key).doubleOr(0); }
bool ManagedObject::boolValue(const std::string& key) const { return valueForKey(key).boolOr(false); }

std::optional<std::string> ManagedObject::stringValue(const std::string& key) const {
    return valueForKey(key).asString();
}

// Dates are stored as whole microseconds since the epoch of Date. Null is tested first, or a
// missing date would read as the epoch itself.
std::optional<Date> ManagedObject::dateValue(const std::string& key) const {
    auto& v = valueForKey(key);
    if (v.isNull()) return std::nullopt;
    return Date(std::chrono::microseconds(v.intOr(0)));
}

void ManagedObject::setStringValue(const std::string& key, const std::optional<std::string>& v) {
    setValueForKey(key, v ? Value(*v) : Value());
}

void ManagedObject::setDateValue(const std::string& key, const std::optional<Date>& v) {
    if (!v) return setValueForKey(key, Value());
    // The cast drops any part finer than a microsecond, so a date can come back slightly different
    // from the one set.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(v->time_since_epoch()).count();
    setValueForKey(key, Value(int64_t(us)));
}

// Returns null for an empty relationship and for a lost context. On a to-many relationship it
// looks only at the first member.
std::shared_ptr<ManagedObject> ManagedObject::objectForKey(const std::string& key) const {
    int r = relationshipIndexOrThrow(key);
    auto& ids = row_.relationships[size_t(r)];
    auto ctx = context_.lock();
    if (ids.empty() || !ctx) return nullptr;
    return ctx->liveObject(ids.front());
}

std::vector<std::shared_ptr<ManagedObject>> ManagedObject::objectsForKey(const std::string& key) const {
    int r = relationshipIndexOrThrow(key);
    std::vector<std::shared_ptr<ManagedObject>> out;
    auto ctx = context_.lock();
    if (!ctx) return out;
    out.reserve(row_.relationships[size_t(r)].size());
    // Ids for which the context gives no live object are left out, so the result can be shorter
    // than the stored list.
    for (auto id : row_.relationships[size_t(r)])
        if (auto o = ctx->liveObject(id)) out.push_back(std::move(o));
    return out;
}

// Counts the objects that resolve, not the stored ids, so it agrees with objectsForKey. It builds
// that whole list on each call.
size_t ManagedObject::countForKey(const std::string& key) const { return objectsForKey(key).size(); }

// Changes this side only, and the caller takes care of the inverse. An id that isn't there is
// ignored without flagging or announcing anything.
void ManagedObject::rawRemove(int rel, ObjectId id) {
    auto& ids = row_.relationships[size_t(rel)];
    auto it = std::find(ids.begin(), ids.end(), id);
    if (it == ids.end()) return;
    ids.erase(it);
    markChanged(int(row_.attributes.size()) + rel);
    announce(row_.entity->allRelationships[size_t(rel)].name());
}

// The counterpart of rawRemove, also one-sided. A to-one list is replaced and holds at most one
// id, while a to-many list takes each id once.
void ManagedObject::rawAdd(int rel, ObjectId id, size_t index) {
    auto& ids = row_.relationships[size_t(rel)];
    auto& info = row_.entity->allRelationships[size_t(rel)];
    if (!info.isToMany()) {
        if (ids.size() == 1 && ids[0] == id) return;
        ids.assign(1, id);
    } else {
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) return;
        // The index is capped at the size before the cast, so SIZE_MAX means append.
        ids.insert(ids.begin() + std::ptrdiff_t(std::min(index, ids.size())), id);
    }
    markChanged(int(row_.attributes.size()) + rel);
    announce(info.name());
}

// Makes target's inverse side point at this object. A to-one inverse that pointed at
// another object first takes the target out of that object's side.
void ManagedObject::linkInverse(int rel, ManagedObject& target) {
    auto& info = row_.entity->allRelationships[size_t(rel)];
    if (info.inverseIndex < 0) return;
    // inverseIndex counts in the destination entity's list, but the target may be of an entity
    // derived from it. The inverse is therefore looked up again by name in the target's own
    // entity.
    int inv =
        target.row_.entity->relationshipIndex(info.destination->allRelationships[size_t(info.inverseIndex)].name());
    if (inv < 0) return;
    auto& invInfo = target.row_.entity->allRelationships[size_t(inv)];
    if (invInfo.isToMany()) {
        target.rawAdd(inv, id_, SIZE_MAX);
        return;
    }
    auto& prev = target.row_.relationships[size_t(inv)];
    // Say P1 and P2 have a to-many "children" whose inverse is a to-one "parent". Adding c to P2
    // while its parent is P1 first takes c out of P1's children, and then c's parent becomes P2.
    // Without this step both would list c.
    if (!prev.empty() && prev.front() != id_) {
        auto ctx = context_.lock();
        if (auto old = ctx ? ctx->liveObject(prev.front()) : nullptr) {
            int forward = old->row_.entity->relationshipIndex(info.name());
            if (forward >= 0) old->rawRemove(forward, target.id_);
        }
    }
    target.rawAdd(inv, id_, 0);
}

// Removes only this object's id from the target, so an inverse that already points elsewhere is
// left alone.
void ManagedObject::unlinkInverse(int rel, ManagedObject& target) {
    auto& info = row_.entity->allRelationships[size_t(rel)];
    if (info.inverseIndex < 0) return;
    int inv =
        target.row_.entity->relationshipIndex(info.destination->allRelationships[size_t(info.inverseIndex)].name());
    if (inv >= 0) target.rawRemove(inv, id_);
}

// Replaces the target of a to-one relationship, or clears it when object is null. The checks come
// before the first edit, so a throw leaves both sides as they were.
void ManagedObject::setObjectForKey(const std::string& key, const std::shared_ptr<ManagedObject>& object) {
    int r = relationshipIndexOrThrow(key);
    auto& info = row_.entity->allRelationships[size_t(r)];
    if (info.isToMany()) throw std::logic_error(key + " is a to-many relationship");
    auto ctx = context_.lock();
    if (!ctx) return;
    if (object && object->context_.lock() != ctx) throw std::logic_error("objects of two contexts cannot be related");
    if (object && !object->row_.entity->isKindOf(info.destination))
        throw std::invalid_argument(key + " takes a " + info.destination->name);
    auto& ids = row_.relationships[size_t(r)];
    // 0 stands for no object here.
    ObjectId newId = object ? object->id_ : 0;
    if ((ids.empty() && !object) || (!ids.empty() && ids.front() == newId)) return;
    if (!ids.empty()) {
        // The old object is fetched before its id leaves the list. If it no longer resolves, this
        // side is still cleared and only the inverse step is skipped.
        auto old = ctx->liveObject(ids.front());
        rawRemove(r, ids.front());
        if (old) unlinkInverse(r, *old);
    }
    if (object) {
        rawAdd(r, newId, 0);
        linkInverse(r, *object);
    }
}

void ManagedObject::addObjectForKey(const std::string& key, const std::shared_ptr<ManagedObject>& object) {
    insertObjectForKey(key, object, SIZE_MAX);
}

void ManagedObject::insertObjectForKey(const std::string& key, const std::shared_ptr<ManagedObject>& object,
                                       size_t index) {
    int r = relationshipIndexOrThrow(key);
    auto& info = row_.entity->allRelationships[size_t(r)];
    if (!info.isToMany()) throw std::logic_error(key + " is a to-one relationship");
    if (!object) return;
    auto ctx = context_.lock();
    if (!ctx) return;
    if (object->context_.lock() != ctx) throw std::logic_error("objects of two contexts cannot be related");
    if (!object->row_.entity->isKindOf(info.destination))
        throw std::invalid_argument(key + " takes a " + info.destination->name);
    auto& ids = row_.relationships[size_t(r)];
    auto it = std::find(ids.begin(), ids.end(), object->id_);
    if (it != ids.end()) {
        if (index == SIZE_MAX) return;  // appending a member keeps its place
        // The index applies to the list without the moved member: moving a to index 2 in [a,b,c]
        // leaves [b,c] and then gives [b,c,a]. The inverse already points here and needs no
        // change.
        ids.erase(it);
        ids.insert(ids.begin() + std::ptrdiff_t(std::min(index, ids.size())), object->id_);
        markChanged(int(row_.attributes.size()) + r);
        announce(key);
        return;
    }
    rawAdd(r, object->id_, index);
    linkInverse(r, *object);
}

void ManagedObject::removeObjectForKey(const std::string& key, const std::shared_ptr<ManagedObject>& object) {
    int r = relationshipIndexOrThrow(key);
    if (!object) return;
    auto& ids = row_.relationships[size_t(r)];
    // The inverse is touched only if the object really was a member.
    if (std::find(ids.begin(), ids.end(), object->id_) == ids.end()) return;
    rawRemove(r, object->id_);
    unlinkInverse(r, *object);
}

// Replaces the whole to-many list and touches the inverse only of members that leave or join.
// Going from [1,2] to [2,3] unlinks 1, links 3 and leaves 2 alone.
void ManagedObject::setObjectsForKey(const std::string& key,
                                     const std::vector<std::shared_ptr<ManagedObject>>& objects) {
    int r = relationshipIndexOrThrow(key);
    auto& info = row_.entity->allRelationships[size_t(r)];
    if (!info.isToMany()) throw std::logic_error(key + " is a to-one relationship");
    auto ctx = context_.lock();
    if (!ctx) return;
    std::vector<ObjectId> wanted;
    std::set<ObjectId> wantedSet;
    // The whole input is checked before anything is edited, so a throw changes nothing. Null
    // entries are skipped, and a repeated object keeps its first position.
    for (auto& o : objects) {
        if (!o) continue;
        if (o->context_.lock() != ctx) throw std::logic_error("objects of two contexts cannot be related");
        if (!o->row_.entity->isKindOf(info.destination))
            throw std::invalid_argument(key + " takes a " + info.destination->name);
        if (wantedSet.insert(o->id_).second) wanted.push_back(o->id_);
    }
    // A copy, because unlinkInverse may edit this very list when an object is related to itself.
    auto current = row_.relationships[size_t(r)];
    std::set<ObjectId> had(current.begin(), current.end());
    // The inverse sides first; the list itself changes once, with one announcement.
    for (auto id : current)
        if (!wantedSet.count(id))
            if (auto old = ctx->liveObject(id)) unlinkInverse(r, *old);
    // Inserting into had skips both the members that were there before and repeats in the input,
    // so each newcomer is linked once.
    for (auto& o : objects)
        if (o && had.insert(o->id_).second) linkInverse(r, *o);
    auto& ids = row_.relationships[size_t(r)];
    // The vectors are compared in order, so a mere reordering is also flagged and announced.
    if (ids != wanted) {
        ids = wanted;
        markChanged(int(row_.attributes.size()) + r);
        announce(key);
    }
}

// Saves through the context, not just this object's row. False also means that the context is
// gone.
bool ManagedObject::save() {
    auto ctx = context_.lock();
    return ctx && ctx->save(nullptr);
}

}  // namespace korvel

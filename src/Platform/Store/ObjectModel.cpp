/*
 * Links a list of entity descriptors into a resolved model and answers lookups by name. The
 * constructor works in passes that build on one another: parent links first, then the flattened
 * property lists with their index maps, then the destinations and inverses of relationships. A
 * descriptor that does not fit throws std::logic_error, so no half-linked model comes into use.
 * Entities refer to one another by raw pointers, which hold as long as the model lives.
 */
#include "Platform/Store/ObjectModel.h"

#include <stdexcept>

namespace korvel {

int EntityDescription::attributeIndex(const std::string& key) const {
    auto it = attributeIndex_.find(key);
    return it == attributeIndex_.end() ? -1 : it->second;
}

int EntityDescription::relationshipIndex(const std::string& key) const {
    auto it = relationshipIndex_.find(key);
    return it == relationshipIndex_.end() ? -1 : it->second;
}

bool EntityDescription::isKindOf(const EntityDescription* other) const {
    // The walk starts at the entity itself, so an entity is a kind of itself; a null argument
    // matches nothing.
    for (auto e = this; e; e = e->superentity)
        if (e == other) return true;
    return false;
}

ObjectModel::ObjectModel(std::string name, int version, std::vector<EntityDescription> entities,
                         std::vector<MigrationStep> migrations)
    : name_(std::move(name)), version_(version), migrations_(std::move(migrations)) {
    // Each entity gets an allocation of its own, so its address stays fixed while entities_ grows
    // and the pointers taken below remain valid.
    for (auto& e : entities) entities_.push_back(std::make_unique<EntityDescription>(std::move(e)));
    auto find = [&](const std::string& n) -> EntityDescription* {
        for (auto& e : entities_)
            if (e->name == n) return e.get();
        return nullptr;
    };
    for (auto& e : entities_) {
        if (e->parent.empty()) continue;
        e->superentity = find(e->parent);
        if (!e->superentity) throw std::logic_error("entity " + e->name + ": unknown parent " + e->parent);
    }
    // Properties in inheritance order: the root's first.
    for (auto& e : entities_) {
        std::vector<const EntityDescription*> chain;
        for (const EntityDescription* p = e.get(); p; p = p->superentity) {
            chain.insert(chain.begin(), p);
            // An acyclic chain cannot be longer than the number of entities. With two entities
            // that name each other as parent, the third step makes the chain 3 > 2 and throws
            // instead of looping forever.
            if (chain.size() > entities_.size()) throw std::logic_error("entity " + e->name + ": parent cycle");
        }
        for (auto* p : chain) {
            for (auto& a : p->attributes) {
                if (e->attributeIndex_.count(a.name)) throw std::logic_error("duplicate attribute " + a.name);
                // The index is the property's position in the flattened list. A parent with two
                // attributes gives them 0 and 1, and a child's first own attribute becomes 2.
                e->attributeIndex_[a.name] = int(e->allAttributes.size());
                e->allAttributes.push_back(&a);
            }
            for (auto& r : p->relationships) {
                if (e->relationshipIndex_.count(r.name)) throw std::logic_error("duplicate relationship " + r.name);
                e->relationshipIndex_[r.name] = int(e->allRelationships.size());
                RelationshipInfo info;
                info.description = &r;
                info.owner = p;
                e->allRelationships.push_back(info);
            }
            if (p != e.get()) const_cast<EntityDescription*>(p)->subentities.push_back(e.get());
        }
    }
    for (auto& e : entities_) {
        for (auto& info : e->allRelationships) {
            const auto& r = *info.description;
            info.destination = find(r.destination);
            if (!info.destination)
                throw std::logic_error("relationship " + e->name + "." + r.name + ": unknown destination");
            if (!r.inverse.empty()) {
                info.inverseIndex = info.destination->relationshipIndex(r.inverse);
                if (info.inverseIndex < 0)
                    throw std::logic_error("relationship " + e->name + "." + r.name + ": unknown inverse");
                auto& back = *info.destination->allRelationships[info.inverseIndex].description;
                if (back.inverse != r.name || back.destination.empty())
                    throw std::logic_error("relationship " + e->name + "." + r.name + ": inverse does not point back");
            }
            bool inverseToOne =
                info.inverseIndex >= 0 && !info.destination->allRelationships[info.inverseIndex].isToMany();
            // An unordered to-many with a to-one inverse needs no table, as the members'
            // back-pointers hold it. An ordered one needs a table for its positions, and one with
            // a to-many inverse or none has no back-pointer column to rebuild from.
            info.storedInJoinTable = r.isToMany && (r.isOrdered || !inverseToOne);
        }
    }
}

const EntityDescription* ObjectModel::entity(const std::string& name) const {
    for (auto& e : entities_)
        if (e->name == name) return e.get();
    return nullptr;
}

}  // namespace korvel

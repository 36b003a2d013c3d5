#pragma once
// The compiled-in object model: entities with their parent entity, attributes (type,
// default, transient flag) and relationships (destination, inverse, to-one/to-many,
// ordered, delete rule). The SQLite schema and its migrations derive from it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Value.h"

namespace korvel {

using ObjectId = int64_t;
// Dates are absolute points in time; the store keeps them as microseconds since the epoch.
using Date = std::chrono::system_clock::time_point;

enum class AttributeType { Int16, Int32, Int64, Double, Bool, String, Date };

enum class DeleteRule {
    Nullify,  // the related objects forget the deleted one
    Cascade,  // the related objects are deleted with it
    NoAction  // nothing is done to the related objects
};

struct AttributeDescription {
    std::string name;
    AttributeType type = AttributeType::String;
    // The value of a new object; a null Value means empty. Numbers and flags without a
    // default start at 0 / false.
    Value defaultValue;
    // Held in memory by the running process only; never written to the store file.
    bool isTransient = false;
};

struct RelationshipDescription {
    std::string name;
    std::string destination;
    std::string inverse;  // empty: no inverse
    bool isToMany = false;
    bool isOrdered = false;
    DeleteRule deleteRule = DeleteRule::Nullify;
};

class ManagedObject;
struct EntityDescription;

// A relationship as resolved by the model: where it points and where its inverse sits.
struct RelationshipInfo {
    const RelationshipDescription* description = nullptr;
    const EntityDescription* owner = nullptr;  // the entity that declares it
    const EntityDescription* destination = nullptr;
    int inverseIndex = -1;  // index in the destination's allRelationships, or -1
    // To-many relationships whose inverse is a to-one are rebuilt from that inverse when the
    // store is read; the others keep their members in a table of their own.
    bool storedInJoinTable = false;
    bool isToMany() const { return description->isToMany; }
    const std::string& name() const { return description->name; }
};

struct EntityDescription {
    std::string name;
    std::string parent;  // empty: a root entity
    bool isAbstract = false;
    std::vector<AttributeDescription> attributes;        // declared by this entity
    std::vector<RelationshipDescription> relationships;  // declared by this entity
    // Makes an empty object of the entity's class.
    std::function<std::shared_ptr<ManagedObject>()> factory;

    // Filled in by ObjectModel: inherited properties come first.
    const EntityDescription* superentity = nullptr;
    std::vector<const EntityDescription*> subentities;  // direct and indirect
    std::vector<const AttributeDescription*> allAttributes;
    std::vector<RelationshipInfo> allRelationships;

    int attributeIndex(const std::string& key) const;     // -1 when unknown
    int relationshipIndex(const std::string& key) const;  // -1 when unknown
    bool isKindOf(const EntityDescription* other) const;

private:
    friend class ObjectModel;
    std::unordered_map<std::string, int> attributeIndex_;
    std::unordered_map<std::string, int> relationshipIndex_;
};

// An explicit step of a migration to a model version, run after the schema has been
// brought up to the model (missing tables and columns added) and inside the same transaction.
struct MigrationStep {
    int toVersion = 0;
    std::vector<std::string> statements;
};

class ObjectModel {
public:
    // Throws std::logic_error when the descriptors do not fit together (unknown parent,
    // destination or inverse, an inverse that does not point back).
    ObjectModel(std::string name, int version, std::vector<EntityDescription> entities,
                std::vector<MigrationStep> migrations = {});
    ObjectModel(const ObjectModel&) = delete;
    ObjectModel& operator=(const ObjectModel&) = delete;

    const std::string& name() const { return name_; }
    // The schema version written to PRAGMA user_version.
    int version() const { return version_; }
    const EntityDescription* entity(const std::string& name) const;
    const std::vector<std::unique_ptr<EntityDescription>>& entities() const { return entities_; }
    const std::vector<MigrationStep>& migrations() const { return migrations_; }

private:
    std::string name_;
    int version_;
    std::vector<std::unique_ptr<EntityDescription>> entities_;
    std::vector<MigrationStep> migrations_;
};

}  // namespace korvel

#pragma once
// The class-level operations every stored entity offers: create an object, look one up by
// object id, fetch them all, and save an object's context. An entity class derives from
// ManagedObjectHelper<itself> (or <itself, its parent entity's class>) and names its entity
// in kEntityName; the entity's name in the model is the class's own name.
#include <memory>
#include <string>
#include <vector>

#include "Platform/Store/ManagedObjectContext.h"

namespace korvel {

template <class T, class Base = ManagedObject>
class ManagedObjectHelper : public Base {
public:
    static std::string entityName() { return T::kEntityName; }

    // A new object inserted into the context (not saved).
    static std::shared_ptr<T> create(const std::shared_ptr<ManagedObjectContext>& context) {
        return std::static_pointer_cast<T>(context->insertNewObject(T::kEntityName));
    }

    // The object with that id in that context, read from the store when needed; none when
    // it no longer exists or is of another entity.
    static std::shared_ptr<T> existingObjectWithId(ObjectId id, const std::shared_ptr<ManagedObjectContext>& context) {
        if (!context) return nullptr;
        return std::dynamic_pointer_cast<T>(context->existingObjectWithId(id));
    }

    // Every object of the entity in creation order.
    static std::vector<std::shared_ptr<T>> fetchAll(const std::shared_ptr<ManagedObjectContext>& context) {
        std::vector<std::shared_ptr<T>> out;
        if (!context) return out;
        for (auto& o : context->fetchObjects(T::kEntityName))
            if (auto t = std::dynamic_pointer_cast<T>(o)) out.push_back(std::move(t));
        return out;
    }

    std::shared_ptr<T> self() { return std::static_pointer_cast<T>(this->shared_from_this()); }
};

// Accessor declarations for the entity classes: the getter is the attribute's name, the
// setter "set" plus the name.
#define KORVEL_INT_ATTRIBUTE(type, name, Name)                                                                         \
    type name() const { return type(this->intValue(#name)); }                                                          \
    void set##Name(type v) { this->setIntValue(#name, int64_t(v)); }
#define KORVEL_DOUBLE_ATTRIBUTE(name, Name)                                                                            \
    double name() const { return this->doubleValue(#name); }                                                           \
    void set##Name(double v) { this->setDoubleValue(#name, v); }
#define KORVEL_BOOL_ATTRIBUTE(name, Name)                                                                              \
    bool name() const { return this->boolValue(#name); }                                                               \
    void set##Name(bool v) { this->setBoolValue(#name, v); }
#define KORVEL_STRING_ATTRIBUTE(name, Name)                                                                            \
    std::optional<std::string> name() const { return this->stringValue(#name); }                                       \
    void set##Name(const std::optional<std::string>& v) { this->setStringValue(#name, v); }
#define KORVEL_DATE_ATTRIBUTE(name, Name)                                                                              \
    std::optional<Date> name() const { return this->dateValue(#name); }                                                \
    void set##Name(const std::optional<Date>& v) { this->setDateValue(#name, v); }
// Relationship accessors are declared in the header and defined in the class's source
// file (the related classes are complete there).
#define KORVEL_TO_ONE(Type, name, Name)                                                                                \
    std::shared_ptr<Type> name() const;                                                                                \
    void set##Name(const std::shared_ptr<Type>& v);
#define KORVEL_TO_MANY(Type, name, Name)                                                                               \
    std::vector<std::shared_ptr<Type>> name() const;                                                                   \
    void add##Name##Object(const std::shared_ptr<Type>& v);                                                            \
    void remove##Name##Object(const std::shared_ptr<Type>& v);
#define KORVEL_TO_ONE_IMPL(Class, Type, name, Name)                                                                    \
    std::shared_ptr<Type> Class::name() const { return this->template related<Type>(#name); }                          \
    void Class::set##Name(const std::shared_ptr<Type>& v) { this->setObjectForKey(#name, v); }
#define KORVEL_TO_MANY_IMPL(Class, Type, name, Name)                                                                   \
    std::vector<std::shared_ptr<Type>> Class::name() const { return this->template relatedMany<Type>(#name); }         \
    void Class::add##Name##Object(const std::shared_ptr<Type>& v) { this->addObjectForKey(#name, v); }                 \
    void Class::remove##Name##Object(const std::shared_ptr<Type>& v) { this->removeObjectForKey(#name, v); }

}  // namespace korvel

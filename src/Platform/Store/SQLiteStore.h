#pragma once
// The store file: SQLite in WAL mode, one table per concrete entity (its stored attributes
// and to-one relationships as columns), one table per to-many relationship that keeps its
// members itself (ordered ones, or those whose inverse is not a to-one). Transient
// attributes have no column. The schema follows the model: PRAGMA user_version holds the
// model version, and opening an older file brings it up to the model in one transaction.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/Store/ManagedObjectContext.h"

struct sqlite3;
struct sqlite3_stmt;

namespace korvel {

class SQLiteStore : public PersistentStore {
public:
    static constexpr const char* Type = "SQLite";
    static constexpr const char* ErrorDomain = "SQLiteStoreError";
    // Error codes besides SQLite's own result codes.
    static constexpr long NewerVersionError = 1001;     // written by a newer model version
    static constexpr long MigrationNeededError = 1002;  // older, and migration is off

    // Opens (creating when missing) and migrates the file. Errors carry SQLite's result code.
    static std::unique_ptr<SQLiteStore> open(const std::filesystem::path& path, const ObjectModel& model,
                                             bool migrateAutomatically, Error* error);
    // A file that is not a database or is damaged; any other failure (a lock, a full
    // disk, no permission, a newer version) leaves the file as it is.
    static bool isUnreadableFileError(const Error& error);

    ~SQLiteStore() override;
    std::string type() const override { return Type; }
    bool loadAll(std::vector<LoadedObject>& objects, ObjectId& nextId, Error* error) override;
    // Writes each object's row, and of its member lists only those the write names as
    // changed (all of them for a new or removed object).
    bool write(const std::vector<PendingWrite>& writes, ObjectId nextId, Error* error) override;

    int schemaVersion() const;

private:
    // How one concrete entity is written, worked out and prepared once per open.
    struct ListPlan {
        int relationship = 0;  // index into the entity's allRelationships
        sqlite3_stmt* clear = nullptr;
        sqlite3_stmt* add = nullptr;
    };
    struct EntityPlan {
        sqlite3_stmt* upsert = nullptr;
        sqlite3_stmt* remove = nullptr;
        std::vector<std::pair<int, AttributeType>> attributes;  // stored ones, in column order
        std::vector<int> toOnes;                                // relationship indices, in column order
        std::vector<ListPlan> lists;                            // members kept in tables of their own
    };

    SQLiteStore(sqlite3* db, const ObjectModel& model) : db_(db), model_(model) {}
    bool migrate(int fromVersion, Error* error);
    bool prepareWrites(Error* error);
    sqlite3_stmt* statement(const std::string& sql, Error* error);
    bool exec(const std::string& sql, Error* error);
    Error lastError(const std::string& what) const;

    sqlite3* db_;
    const ObjectModel& model_;
    std::map<std::string, sqlite3_stmt*> statements_;
    std::unordered_map<const EntityDescription*, EntityPlan> plans_;
    sqlite3_stmt* saveNextId_ = nullptr;
};

}  // namespace korvel

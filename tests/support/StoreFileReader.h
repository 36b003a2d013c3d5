#pragma once
// Reads a project store file as the next run would find it: a read-only SQLite connection
// of its own beside the program's, each read a fresh look at what has been written (what a
// kill would leave), never at what a context holds in memory.
//
// Thread-safety: one reader per thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Store/ObjectModel.h"

struct sqlite3;

namespace korvel::test {

class StoreFileReader {
public:
    explicit StoreFileReader(const std::filesystem::path& storeFile);
    ~StoreFileReader();
    StoreFileReader(const StoreFileReader&) = delete;
    StoreFileReader& operator=(const StoreFileReader&) = delete;

    // An attribute (or a to-one relationship's target id) of the object of that entity, as
    // text; none when the object or the value is not in the file.
    std::optional<std::string> value(const std::string& entity, ObjectId id, const std::string& attribute);
    // Every value of the attribute over the entity's objects that have one.
    std::vector<std::string> values(const std::string& entity, const std::string& attribute);
    // The storage key of a published file (its credentials record's fileKey).
    std::optional<std::string> fileKey(const std::string& entity, ObjectId file);

private:
    std::vector<std::string> query(const std::string& sql, std::optional<ObjectId> id);
    sqlite3* db_ = nullptr;
};

}  // namespace korvel::test

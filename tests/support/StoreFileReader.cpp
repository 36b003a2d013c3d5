/*
 * Turns each lookup into one SELECT whose first column comes back as text. The public methods
 * build the SQL and share query(), which returns an empty list when the file could not be opened
 * or the statement not prepared, so a wrong table name looks the same as a missing object.
 */
#include "support/StoreFileReader.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace korvel::test {

namespace {
std::string quoted(const std::string& name) { return "\"" + name + "\""; }
}  // namespace

StoreFileReader::StoreFileReader(const std::filesystem::path& storeFile) {
    if (sqlite3_open_v2(storeFile.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite normally hands out a handle even when opening fails, and it must still be closed.
        sqlite3_close(db_);
        db_ = nullptr;
    }
    if (db_) sqlite3_busy_timeout(db_, 2000);
}

StoreFileReader::~StoreFileReader() {
    if (db_) sqlite3_close(db_);
}

std::vector<std::string> StoreFileReader::query(const std::string& sql, std::optional<ObjectId> id) {
    std::vector<std::string> out;
    if (!db_) return out;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return out;
    if (id) sqlite3_bind_int64(statement, 1, sqlite3_int64(*id));
    // NULLs are left out, so value() gives nullopt for an unset attribute as well as for a missing
    // row.
    while (sqlite3_step(statement) == SQLITE_ROW)
        if (sqlite3_column_type(statement, 0) != SQLITE_NULL)
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    return out;
}

std::optional<std::string> StoreFileReader::value(const std::string& entity, ObjectId id,
                                                  const std::string& attribute) {
    auto rows = query(fmt::format("SELECT {} FROM {} WHERE Z_ID = ?", quoted(attribute), quoted(entity)), id);
    if (rows.empty()) return std::nullopt;
    return rows.front();
}

std::vector<std::string> StoreFileReader::values(const std::string& entity, const std::string& attribute) {
    return query(fmt::format("SELECT {} FROM {} ORDER BY Z_ID", quoted(attribute), quoted(entity)), std::nullopt);
}

std::optional<std::string> StoreFileReader::fileKey(const std::string& entity, ObjectId file) {
    // uploadInfo holds the Z_ID of the credentials row; when it is NULL the inner join gives no
    // row and the result is nullopt.
    auto rows = query(fmt::format("SELECT c.\"fileKey\" FROM {} f JOIN \"S3SingleFileCredentials\" c ON "
                                  "c.Z_ID = f.\"uploadInfo\" WHERE f.Z_ID = ?",
                                  quoted(entity)),
                      file);
    if (rows.empty()) return std::nullopt;
    return rows.front();
}

}  // namespace korvel::test

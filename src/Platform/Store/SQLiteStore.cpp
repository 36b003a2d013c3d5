/*
 * Keeps the objects of a model in an SQLite file: one table per concrete entity, plus one for each
 * to-many list that cannot be rebuilt from a to-one inverse. Opening checks the file, brings its
 * schema up to the model's version and prepares the write statements. After that loadAll reads the
 * whole store into rows, and write stores a batch of changes in one transaction. Prepared
 * statements sit in a cache the store owns and are reset by a guard after use. The write
 * statements and the code that binds their values depend on the same column order.
 */
#include "Platform/Store/SQLiteStore.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/PrivateFiles.h"

namespace korvel {

namespace {
// Quotes an identifier for SQL, doubling quotes inside it: a"b becomes "a""b". Callers pass the
// bare name; quoting it twice would name another table.
std::string sqlName(const std::string& identifier) {
    std::string out = "\"";
    for (char c : identifier) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Integers, flags and dates share INTEGER; loadAll tells flags from the others by the model's
// attribute type, not by the column's.
std::string sqlType(AttributeType t) {
    switch (t) {
    case AttributeType::Double: return "REAL";
    case AttributeType::String: return "TEXT";
    default: return "INTEGER";
    }
}

// A model default as an SQL literal (model constants only, never outside input).
std::string sqlLiteral(const Value& v) {
    switch (v.type()) {
    case Value::Type::Null: return "NULL";
    case Value::Type::Bool: return *v.asBool() ? "1" : "0";
    case Value::Type::Double: return formatDouble(*v.asDouble());
    case Value::Type::Int:
    case Value::Type::UInt: return v.description();
    default: {
        std::string out = "'";
        for (char c : v.stringOr()) {
            if (c == '\'') out += '\'';
            out += c;
        }
        return out + "'";
    }
    }
}

std::vector<const AttributeDescription*> storedAttributes(const EntityDescription& e) {
    std::vector<const AttributeDescription*> out;
    for (auto* a : e.allAttributes)
        if (!a->isTransient) out.push_back(a);
    return out;
}

std::vector<const RelationshipInfo*> toOneRelationships(const EntityDescription& e) {
    std::vector<const RelationshipInfo*> out;
    for (auto& r : e.allRelationships)
        if (!r.isToMany()) out.push_back(&r);
    return out;
}

// The table is named after the declaring entity, so objects of its subentities keep their members
// of an inherited list in the same table.
std::string joinTable(const RelationshipInfo& r) { return sqlName(r.owner->name + "_" + r.name()); }

constexpr const char* kIdColumn = "Z_ID";
constexpr const char* kMetaTable = "Z_METADATA";

// Returns a cached statement to its unused state at the end of a scope without finalizing it,
// since the cache owns it. Without the reset, the next bind on a stepped statement would fail, and
// an unfinished SELECT would keep its read transaction open.
class Statement {
public:
    explicit Statement(sqlite3_stmt* s) : s_(s) {}
    ~Statement() {
        if (s_) {
            sqlite3_reset(s_);
            sqlite3_clear_bindings(s_);
        }
    }
    sqlite3_stmt* get() const { return s_; }

private:
    sqlite3_stmt* s_;
};
}  // namespace

bool SQLiteStore::isUnreadableFileError(const Error& error) {
    if (error.domain != ErrorDomain) return false;
    // The low byte of an extended result code is its primary code: 267 & 0xff is 11,
    // SQLITE_CORRUPT. Codes from 1000 up are left out, whatever their low byte.
    int primary = int(error.code & 0xff);
    return error.code < 1000 && (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT);
}

// Reads the connection's most recent error, so it has to be called before another statement, such
// as a ROLLBACK, runs on that connection.
Error SQLiteStore::lastError(const std::string& what) const {
    return Error(ErrorDomain, sqlite3_extended_errcode(db_), what + ": " + sqlite3_errmsg(db_));
}

SQLiteStore::~SQLiteStore() {
    // Statements are finalized before the connection closes; sqlite3_close_v2 would otherwise keep
    // the connection alive until the last of them is gone.
    for (auto& [sql, s] : statements_) sqlite3_finalize(s);
    sqlite3_close_v2(db_);
}

bool SQLiteStore::exec(const std::string& sql, Error* error) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    // The message text is freed unused, as lastError fetches the same error from the connection
    // along with its extended code.
    if (message) sqlite3_free(message);
    if (rc == SQLITE_OK) return true;
    if (error) *error = lastError(sql.substr(0, 60));
    return false;
}

// Prepares a statement once per SQL text and hands out the same one afterwards. The caller must
// not finalize it and must not use it in two nested places at once. A failed prepare is not
// cached, so a later call tries again.
sqlite3_stmt* SQLiteStore::statement(const std::string& sql, Error* error) {
    auto it = statements_.find(sql);
    if (it != statements_.end()) return it->second;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), int(sql.size()), &s, nullptr) != SQLITE_OK) {
        if (error) *error = lastError("prepare");
        return nullptr;
    }
    statements_.emplace(sql, s);
    return s;
}

// Gives 0 for a new database, where user_version has not been set, and -1 when the value cannot be
// read.
int SQLiteStore::schemaVersion() const {
    sqlite3_stmt* s = nullptr;
    int version = -1;
    if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        version = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    return version;
}

std::unique_ptr<SQLiteStore> SQLiteStore::open(const std::filesystem::path& path, const ObjectModel& model,
                                               bool migrateAutomatically, Error* error) {
    // A file that is no database is told by its header before SQLite opens it: SQLite would
    // discard the -wal file beside it, which is worth keeping for a look at what went wrong.
    std::error_code ec;
    // An empty file passes, because SQLite takes it for a new database.
    if (PrivateFiles::isPlainFile(path) && std::filesystem::file_size(path, ec) > 0 && !ec) {
        std::ifstream in(path, std::ios::binary);
        char header[16] = {};
        in.read(header, sizeof header);
        // The signature is 16 bytes including its closing zero, hence the explicit length. A file
        // shorter than that yields a shorter string and is refused as well.
        if (std::string(header, size_t(in.gcount())) != std::string("SQLite format 3\0", 16)) {
            if (error) *error = Error(ErrorDomain, SQLITE_NOTADB, "open: the file is not a database");
            return nullptr;
        }
    }
    // The store holds the coach's user, team and playlist ids: it is the user's alone. SQLite
    // gives its -wal and -shm files the mode of the database file, so the file is made (or
    // left) 0600 before SQLite opens it. A link in its place is neither followed nor opened:
    // the store stays where the application keeps it.
    if (int fd = PrivateFiles::createFile(path); fd >= 0) {
        ::close(fd);
    } else {
        for (const char* suffix : {"", "-wal", "-shm"})
            if (const std::string file = path.string() + suffix; PrivateFiles::isPlainFile(file))
                ::chmod(file.c_str(), PrivateFiles::kFileMode);
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still hands back a handle, which carries the extended code and
        // must be closed. The handle is null when SQLite could not allocate it, and then rc is
        // what remains.
        if (error)
            *error =
                Error(ErrorDomain, db ? sqlite3_extended_errcode(db) : rc, std::string("open: ") + sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return nullptr;
    }
    // From here the store owns the handle, so the early returns below close it through the
    // destructor.
    std::unique_ptr<SQLiteStore> store(new SQLiteStore(db, model));
    // Waits up to 1000 ms for a lock held by another connection before giving up with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 1000);
    sqlite3_extended_result_codes(db, 1);
    // The journal mode is the first read of the file: a file that is no database fails here.
    if (!store->exec("PRAGMA journal_mode=WAL", error) || !store->exec("PRAGMA synchronous=FULL", error))
        return nullptr;
    int version = store->schemaVersion();
    if (version < 0) {
        if (error) *error = store->lastError("user_version");
        return nullptr;
    }
    // A newer file is refused before anything in its schema is touched, as this model cannot know
    // what the later version changed.
    if (version > model.version()) {
        if (error)
            *error = Error(ErrorDomain, NewerVersionError,
                           fmt::format("the store was written by a newer version ({} > {})", version, model.version()));
        return nullptr;
    }
    if (version < model.version()) {
        // Version 0 is a file without a schema, which is built even when automatic migration is
        // off. With model version 5, a file at 3 and the flag off ends in MigrationNeededError,
        // while a file at 0 goes on to migrate.
        if (version > 0 && !migrateAutomatically) {
            if (error) *error = Error(ErrorDomain, MigrationNeededError, "the store needs a migration");
            return nullptr;
        }
        if (!store->migrate(version, error)) return nullptr;
    }
    // This has to follow the migration: SQLite resolves table and column names while preparing, so
    // a missing one would fail here.
    if (!store->prepareWrites(error)) return nullptr;
    return store;
}

// Builds for each concrete entity the statements that write uses. The column list, the
// placeholders and the plan's index lists grow together, id first, then attributes, then to-ones;
// write binds by position and relies on that order.
bool SQLiteStore::prepareWrites(Error* error) {
    for (auto& e : model_.entities()) {
        if (e->isAbstract) continue;
        EntityPlan plan;
        std::string columns = kIdColumn, marks = "?";
        for (auto* a : storedAttributes(*e)) {
            plan.attributes.emplace_back(e->attributeIndex(a->name), a->type);
            columns += ", " + sqlName(a->name);
            marks += ", ?";
        }
        for (auto* r : toOneRelationships(*e)) {
            plan.toOnes.push_back(e->relationshipIndex(r->name()));
            columns += ", " + sqlName(r->name());
            marks += ", ?";
        }
        // INSERT OR REPLACE serves new and changed objects alike, so write need not know which it
        // has. It replaces the whole row, which is why the row's full set of stored values is
        // bound and not just the changed ones.
        plan.upsert = statement(
            fmt::format("INSERT OR REPLACE INTO {} ({}) VALUES ({})", sqlName(e->name), columns, marks), error);
        plan.remove = statement(fmt::format("DELETE FROM {} WHERE {} = ?", sqlName(e->name), kIdColumn), error);
        if (!plan.upsert || !plan.remove) return false;
        // Inherited lists are included. Entities that share such a list get the same cached
        // statements, because the SQL text is the same.
        for (size_t r = 0; r < e->allRelationships.size(); ++r) {
            auto& info = e->allRelationships[r];
            if (!info.storedInJoinTable) continue;
            ListPlan list;
            list.relationship = int(r);
            list.clear = statement(fmt::format("DELETE FROM {} WHERE owner = ?", joinTable(info)), error);
            list.add = statement(
                fmt::format("INSERT INTO {} (owner, position, target) VALUES (?, ?, ?)", joinTable(info)), error);
            if (!list.clear || !list.add) return false;
            plan.lists.push_back(list);
        }
        plans_.emplace(e.get(), std::move(plan));
    }
    saveNextId_ =
        statement(fmt::format("INSERT OR REPLACE INTO {} (key, value) VALUES ('nextId', ?)", kMetaTable), error);
    return saveNextId_ != nullptr;
}

// Creates or extends the schema in one transaction that also sets the version, so a failure leaves
// the file at its old version with its old tables. A new file takes the same path with fromVersion
// 0.
bool SQLiteStore::migrate(int fromVersion, Error* error) {
    if (!exec("BEGIN IMMEDIATE", error)) return false;
    auto fail = [&] {
        exec("ROLLBACK", nullptr);
        return false;
    };
    auto columnsOf = [&](const std::string& table, bool& exists) {
        std::set<std::string> columns;
        sqlite3_stmt* s = nullptr;
        exists = false;
        if (sqlite3_prepare_v2(db_, ("PRAGMA table_info(" + sqlName(table) + ")").c_str(), -1, &s, nullptr) ==
            SQLITE_OK)
            while (sqlite3_step(s) == SQLITE_ROW) {
                exists = true;
                columns.insert(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
            }
        sqlite3_finalize(s);
        return columns;
    };
    if (!exec(fmt::format("CREATE TABLE IF NOT EXISTS {} (key TEXT PRIMARY KEY, value INTEGER)", kMetaTable), error))
        return fail();
    // Lists that get a table of their own now and were kept through their members'
    // back-pointer before (a list that became ordered): filled once the columns are in place.
    std::vector<const RelationshipInfo*> newJoinTables;
    for (auto& e : model_.entities()) {
        for (auto& r : e->allRelationships) {
            // An inherited list is handled once, at the entity that declares it.
            if (!r.storedInJoinTable || r.owner != e.get()) continue;
            bool existed = false;
            columnsOf(r.owner->name + "_" + r.name(), existed);
            // A table that was already there holds its members, and filling it again from the
            // back-pointers would collide with its primary key or undo the stored order.
            if (existed) continue;
            if (!exec(fmt::format("CREATE TABLE {} (owner INTEGER NOT NULL, position INTEGER NOT NULL, "
                                  "target INTEGER NOT NULL, PRIMARY KEY (owner, position))",
                                  joinTable(r)),
                      error))
                return fail();
            newJoinTables.push_back(&r);
        }
        // The abstract check comes after the lists: an abstract entity has no table of its own,
        // but the lists it declares need theirs.
        if (e->isAbstract) continue;
        bool exists = false;
        auto columns = columnsOf(e->name, exists);
        std::vector<std::pair<std::string, std::string>> wanted;  // name, definition
        for (auto* a : storedAttributes(*e)) {
            std::string def = sqlName(a->name) + " " + sqlType(a->type);
            // With ADD COLUMN the default also shows in rows that already exist: an integer
            // attribute with default 3 reads as 3 in old objects. Without a default they hold
            // NULL, which loadAll interprets by type.
            if (!a->defaultValue.isNull()) def += " DEFAULT " + sqlLiteral(a->defaultValue);
            wanted.emplace_back(a->name, def);
        }
        for (auto* r : toOneRelationships(*e)) wanted.emplace_back(r->name(), sqlName(r->name()) + " INTEGER");
        if (!exists) {
            std::string sql = fmt::format("CREATE TABLE {} ({} INTEGER PRIMARY KEY", sqlName(e->name), kIdColumn);
            for (auto& [name, def] : wanted) sql += ", " + def;
            if (!exec(sql + ")", error)) return fail();
            continue;
        }
        // Columns are matched by name alone. Those already present stay as they are, including
        // ones the model no longer names.
        for (auto& [name, def] : wanted)
            if (!columns.count(name) &&
                !exec(fmt::format("ALTER TABLE {} ADD COLUMN {}", sqlName(e->name), def), error))
                return fail();
    }
    for (auto* r : newJoinTables) {
        if (r->inverseIndex < 0) continue;
        auto& inverse = r->destination->allRelationships[size_t(r->inverseIndex)];
        if (inverse.isToMany()) continue;
        // Every table of the members' entity that has the back-pointer column; the members
        // keep the order they were read in before, their creation order.
        std::string members;
        // Each concrete entity has its own table with the inherited columns, so the members of one
        // list can be spread over the tables of the destination and its subentities.
        std::vector<const EntityDescription*> kinds = {r->destination};
        kinds.insert(kinds.end(), r->destination->subentities.begin(), r->destination->subentities.end());
        for (auto* kind : kinds) {
            if (kind->isAbstract) continue;
            bool exists = false;
            if (!columnsOf(kind->name, exists).count(inverse.name())) continue;
            if (!members.empty()) members += " UNION ALL ";
            members += fmt::format("SELECT {0} AS owner, {1} AS target FROM {2} WHERE {0} IS NOT NULL",
                                   sqlName(inverse.name()), kIdColumn, sqlName(kind->name));
        }
        if (members.empty()) continue;
        // ROW_NUMBER counts from 1, and the subtraction makes positions start at 0 as write does.
        // If objects 12 and 15 point back to owner 7, the table receives (7, 0, 12) and (7, 1,
        // 15).
        if (!exec(fmt::format("INSERT INTO {} (owner, position, target) SELECT owner, "
                              "ROW_NUMBER() OVER (PARTITION BY owner ORDER BY target) - 1, target FROM ({})",
                              joinTable(*r), members),
                  error))
            return fail();
    }
    for (auto& step : model_.migrations()) {
        // From version 2 to a model at 4, steps for 3 and 4 run, in the order the model lists
        // them. On a new file the steps from 1 up run too, so their statements must also work on
        // empty tables.
        if (step.toVersion <= fromVersion || step.toVersion > model_.version()) continue;
        for (auto& sql : step.statements)
            if (!exec(sql, error)) return fail();
    }
    if (!exec(fmt::format("PRAGMA user_version = {}", model_.version()), error)) return fail();
    if (!exec("COMMIT", error)) return fail();
    return true;
}

// Reads in stages that need each other's results: the rows of every concrete entity, then lists
// from join tables, then lists rebuilt from to-one inverses, and last the removal of dangling
// members. The caller's objects vector is not touched until these stages have succeeded.
bool SQLiteStore::loadAll(std::vector<LoadedObject>& objects, ObjectId& nextId, Error* error) {
    std::unordered_map<ObjectId, std::shared_ptr<ObjectRow>> rows;
    std::vector<ObjectId> order;
    auto stepError = [&](const std::string& what) {
        if (error) *error = lastError(what);
        return false;
    };
    for (auto& e : model_.entities()) {
        if (e->isAbstract) continue;
        auto attrs = storedAttributes(*e);
        auto toOnes = toOneRelationships(*e);
        std::string sql = fmt::format("SELECT {}", kIdColumn);
        for (auto* a : attrs) sql += ", " + sqlName(a->name);
        for (auto* r : toOnes) sql += ", " + sqlName(r->name());
        sql += " FROM " + sqlName(e->name);
        auto* s = statement(sql, error);
        if (!s) return false;
        Statement guard(s);
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            // The row starts with the model's defaults, and transient attributes, which have no
            // column, keep them.
            auto row = std::make_shared<ObjectRow>(ObjectRow::makeEmpty(e.get()));
            ObjectId id = sqlite3_column_int64(s, 0);
            int col = 1;
            for (auto* a : attrs) {
                int index = e->attributeIndex(a->name);
                Value v;
                if (sqlite3_column_type(s, col) != SQLITE_NULL) {
                    switch (a->type) {
                    case AttributeType::Double: v = Value(sqlite3_column_double(s, col)); break;
                    case AttributeType::Bool: v = Value(sqlite3_column_int64(s, col) != 0); break;
                    case AttributeType::String:
                        // The length comes from SQLite rather than from a terminator, so text with
                        // zero bytes inside keeps its full length.
                        v = Value(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, col)),
                                              size_t(sqlite3_column_bytes(s, col))));
                        break;
                    default: v = Value(int64_t(sqlite3_column_int64(s, col))); break;
                    }
                } else if (a->type != AttributeType::String && a->type != AttributeType::Date) {
                    v = row->attributes[size_t(index)];  // an empty number reads as its default
                }
                // For a string or date, NULL replaces the default with an empty value: a text that
                // was cleared stays cleared after a restart.
                row->attributes[size_t(index)] = std::move(v);
                ++col;
            }
            for (auto* r : toOnes) {
                if (sqlite3_column_type(s, col) != SQLITE_NULL)
                    row->relationships[size_t(e->relationshipIndex(r->name()))].push_back(sqlite3_column_int64(s, col));
                ++col;
            }
            rows.emplace(id, row);
            order.push_back(id);
        }
        if (rc != SQLITE_DONE) return stepError("read " + e->name);
    }
    // Rows arrived table by table, so the ids are sorted to give creation order across entities;
    // the rebuilt lists and the returned objects follow it.
    std::sort(order.begin(), order.end());
    // Members kept in tables of their own, in their stored order.
    for (auto& e : model_.entities()) {
        for (auto& r : e->allRelationships) {
            if (!r.storedInJoinTable || r.owner != e.get()) continue;
            auto* s =
                statement(fmt::format("SELECT owner, target FROM {} ORDER BY owner, position", joinTable(r)), error);
            if (!s) return false;
            Statement guard(s);
            int rc;
            while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
                auto it = rows.find(sqlite3_column_int64(s, 0));
                if (it == rows.end()) continue;
                // The index is looked up in the object's own entity, which may be a subentity of
                // the one that declares the list.
                int index = it->second->entity->relationshipIndex(r.name());
                if (index >= 0) it->second->relationships[size_t(index)].push_back(sqlite3_column_int64(s, 1));
            }
            if (rc != SQLITE_DONE) return stepError("read " + r.name());
        }
    }
    // The other to-many sides, rebuilt from their to-one inverse in creation order.
    for (auto id : order) {
        auto& row = *rows[id];
        for (auto& r : row.entity->allRelationships) {
            if (r.isToMany() || r.inverseIndex < 0) continue;
            auto& inverse = r.destination->allRelationships[size_t(r.inverseIndex)];
            // Lists with a table of their own were filled above; adding the back-pointers too
            // would enter their members twice.
            if (!inverse.isToMany() || inverse.storedInJoinTable) continue;
            auto& ids = row.relationships[size_t(row.entity->relationshipIndex(r.name()))];
            if (ids.empty()) continue;
            auto owner = rows.find(ids.front());
            if (owner == rows.end()) continue;
            int index = owner->second->entity->relationshipIndex(inverse.name());
            // Because order is ascending, objects 12 and 15 that point to 7 give 7 the list 12,
            // 15.
            if (index >= 0) owner->second->relationships[size_t(index)].push_back(id);
        }
    }
    // Members that are gone are dropped.
    for (auto& [id, row] : rows)
        for (auto& ids : row->relationships)
            ids.erase(std::remove_if(ids.begin(), ids.end(), [&](ObjectId m) { return !rows.count(m); }), ids.end());

    nextId = 1;
    auto* s = statement(fmt::format("SELECT value FROM {} WHERE key = 'nextId'", kMetaTable), error);
    if (!s) return false;
    {
        Statement guard(s);
        if (sqlite3_step(s) == SQLITE_ROW) nextId = sqlite3_column_int64(s, 0);
    }
    objects.clear();
    objects.reserve(order.size());
    for (auto id : order) {
        // The next id lies above every stored id even if the saved counter is behind: counter 10
        // with a largest id of 14 gives 15. A counter of 20 stays 20, so ids of deleted objects
        // are not handed out again.
        nextId = std::max(nextId, id + 1);
        objects.push_back({id, rows[id]});
    }
    return true;
}

// Applies the batch in one transaction: for each object its changed lists are cleared, the row is
// removed or replaced, and the lists are inserted anew. A failure on the way rolls the batch back
// and returns false.
bool SQLiteStore::write(const std::vector<PendingWrite>& writes, ObjectId nextId, Error* error) {
    if (!exec("BEGIN IMMEDIATE", error)) return false;
    auto fail = [&](const std::string& what) {
        // The error is taken before the ROLLBACK, which would replace the connection's last error.
        // An empty what means that exec has already filled it in.
        if (error && what.size()) *error = lastError(what);
        exec("ROLLBACK", nullptr);
        return false;
    };
    auto run = [&](sqlite3_stmt* s) { return sqlite3_step(s) == SQLITE_DONE; };
    for (auto& w : writes) {
        auto found = plans_.find(w.entity);
        // Abstract entities have no plan. The error is built by hand, since SQLite has reported
        // none that lastError could fetch.
        if (found == plans_.end()) {
            if (error) *error = Error(ErrorDomain, SQLITE_MISUSE, "write: no table for an object of " + w.entity->name);
            exec("ROLLBACK", nullptr);
            return false;
        }
        const EntityPlan& plan = found->second;
        auto listChanged = [&](const ListPlan& list) {
            // A removal, or an object without a list of changes, counts as a change to every list.
            // If changedRelationships holds just 2, a plan with lists 2 and 4 rewrites list 2 and
            // leaves the rows of 4 alone.
            if (!w.row || !w.changedRelationships) return true;
            auto& changed = *w.changedRelationships;
            return std::find(changed.begin(), changed.end(), list.relationship) != changed.end();
        };
        // Clearing comes first because the inserts below number positions from 0 again and would
        // collide with old rows on (owner, position).
        for (auto& list : plan.lists) {
            if (!listChanged(list)) continue;
            Statement guard(list.clear);
            sqlite3_bind_int64(list.clear, 1, w.id);
            if (!run(list.clear)) return fail("delete members");
        }
        if (!w.row) {
            Statement guard(plan.remove);
            sqlite3_bind_int64(plan.remove, 1, w.id);
            if (!run(plan.remove)) return fail("delete " + w.entity->name);
            continue;
        }
        {
            sqlite3_stmt* s = plan.upsert;
            Statement guard(s);
            int col = 1;
            sqlite3_bind_int64(s, col++, w.id);
            for (auto [index, type] : plan.attributes) {
                const Value& v = w.row->attributes[size_t(index)];
                if (v.isNull()) {
                    sqlite3_bind_null(s, col++);
                } else if (type == AttributeType::Double) {
                    sqlite3_bind_double(s, col++, v.doubleOr(0));
                } else if (type == AttributeType::String) {
                    auto text = v.stringOr();
                    // SQLITE_TRANSIENT makes SQLite copy the bytes at once; text is gone by the
                    // time the statement runs.
                    sqlite3_bind_text(s, col++, text.data(), int(text.size()), SQLITE_TRANSIENT);
                } else if (type == AttributeType::Bool) {
                    sqlite3_bind_int64(s, col++, v.boolOr(false) ? 1 : 0);
                } else {
                    sqlite3_bind_int64(s, col++, v.intOr(0));
                }
            }
            for (int r : plan.toOnes) {
                auto& ids = w.row->relationships[size_t(r)];
                if (ids.empty())
                    sqlite3_bind_null(s, col++);
                else
                    sqlite3_bind_int64(s, col++, ids.front());
            }
            if (!run(s)) return fail("write " + w.entity->name);
        }
        for (auto& list : plan.lists) {
            if (!listChanged(list)) continue;
            auto& ids = w.row->relationships[size_t(list.relationship)];
            // The position is the index in the row's list: members 9 and 4 of owner 3 become (3,
            // 0, 9) and (3, 1, 4), and loadAll sorts by it.
            for (size_t i = 0; i < ids.size(); ++i) {
                Statement guard(list.add);
                sqlite3_bind_int64(list.add, 1, w.id);
                sqlite3_bind_int64(list.add, 2, int64_t(i));
                sqlite3_bind_int64(list.add, 3, ids[i]);
                if (!run(list.add)) return fail("write members");
            }
        }
    }
    {
        // The counter commits together with the objects, so the file never holds new objects with
        // a counter from before them.
        Statement guard(saveNextId_);
        sqlite3_bind_int64(saveNextId_, 1, nextId);
        if (!run(saveNextId_)) return fail("write next id");
    }
    // In WAL mode with synchronous=FULL the log is synced at commit, so a true result means the
    // batch has been handed to the disk.
    if (!exec("COMMIT", error)) return fail("");
    return true;
}

}  // namespace korvel

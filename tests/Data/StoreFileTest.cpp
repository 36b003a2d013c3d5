// The store file: unreadable files moved aside, files that must not be touched, migrations
// from older schemas, and crash safety of completed saves.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include "Data/Project.h"
#include "Data/VideoClip.h"
#include "Platform/Store/SQLiteStore.h"
#include "support/ServiceTestSupport.h"
#include "support/StoreFixture.h"

using namespace korvel;

namespace fs = std::filesystem;

namespace {
// A file that cannot be opened reads as an empty string rather than an error, because the iterator
// of a failed stream is already at its end.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncation drops the old content, so a shorter replacement leaves no tail behind. The stream
// flushes and closes when the function returns, before the store is reopened.
void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Runs SQL over a connection of its own, past the store classes. sqlite3_open creates a missing
// file, which the older-schema test relies on to build its database from nothing. A failed ASSERT
// leaves just this helper; the calling test goes on.
void execSql(const fs::path& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    // The message is still null after a successful statement, and sqlite3_free accepts null.
    sqlite3_free(message);
    sqlite3_close(db);
}

// The callback has finished by the time executeReadWriteOperation returns, so the id captured by
// reference is ready. Without a store the callback does not run and the result stays 0. The save
// goes into a child context, so callers settle the store before they close it or look at the file.
ObjectId saveProject(const std::string& sessionId) {
    ObjectId id = 0;
    KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
        auto p = Project::create(ctx);
        p->setSessionId(sessionId);
        EXPECT_TRUE(ctx->save());
        id = p->objectId();
    });
    return id;
}

std::vector<fs::path> brokenFiles(const fs::path& folder) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().find(".broken-") != std::string::npos) out.push_back(e.path());
    // Directory order is unspecified. Sorting puts a moved database right before its log, since
    // "x.broken-1" is a prefix of "x.broken-1-wal"; the test indexes the result on that basis.
    std::sort(out.begin(), out.end());
    return out;
}
}  // namespace

// Each case overwrites a closed store with bytes SQLite cannot use, reopens it, and expects three
// things: the old bytes kept under a new name, an empty store in their place, and that store able
// to keep a project over another reopen.
TEST(StoreFile, UnreadableFileIsMovedAsideAndReplacedByAnEmptyStore) {
    struct Case {
        const char* name;
        std::string bytes;
        bool withWal;  // SQLite itself drops a broken -wal beside a damaged database
    };
    // SQLite's file header is 16 bytes: these 15 characters and a zero byte. The zero has to be
    // pushed separately, because building a string from a literal stops at the first zero.
    std::string header = "SQLite format 3";
    header.push_back('\0');
    // Both contents are 8192 bytes long. The first fails at the header; the second has a valid
    // header string, then 4080 bytes of 0xff up to 4096 and another 4096 bytes of 0x01, so it is
    // recognised as SQLite and fails on what follows.
    std::vector<Case> cases = {
        {"not a database", std::string(8192, 'x'), true},
        {"damaged database", header + std::string(4096 - header.size(), '\xff') + std::string(4096, '\x01'), false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture store;
        // The store has to let go of the file first, or its open connection would still be working
        // on the database being overwritten.
        store.close();
        writeFile(store.storeFile(), c.bytes);
        if (c.withWal) writeFile(store.storeFile().string() + "-wal", "wal bytes");
        ScopedLogCapture capture;
        store.reopen();
        ASSERT_TRUE(store.coreData()->hasStore());
        EXPECT_TRUE(Project::fetchAll(KorvelCoreData::mainContext()).empty());
        auto broken = brokenFiles(store.applicationFolder());
        ASSERT_EQ(broken.size(), c.withWal ? 2u : 1u);
        // The moved file must be byte for byte what was found, so that its content could still be
        // examined or recovered.
        EXPECT_EQ(readAll(broken[0]), c.bytes);
        if (c.withWal) {
            // The log keeps the database's new name plus "-wal". SQLite finds a log by that rule,
            // so the moved pair still belongs together.
            EXPECT_EQ(broken[1].string(), broken[0].string() + "-wal");
            EXPECT_EQ(readAll(broken[1]), "wal bytes");
        }
        EXPECT_FALSE(capture.sink().containing("error creating core data stack").empty());
        // The new store works.
        auto id = saveProject("after");
        store.settle();
        store.reopen();
        EXPECT_TRUE(Project::existingObjectWithId(id, KorvelCoreData::mainContext()));
    }
}

// A file with a higher schema version is valid data of a newer program. It must be neither
// migrated, moved aside nor written, so the process gets no contexts and its operations are
// skipped.
TEST(StoreFile, FileOfANewerVersionIsLeftUntouchedAndTheProcessRunsWithoutStore) {
    StoreFixture store;
    saveProject("kept");
    store.settle();
    store.close();
    execSql(store.storeFile(), "PRAGMA user_version = 99");
    // Read after the version was raised, so the comparison below covers just what the reopen and
    // the later calls do to the file.
    std::string before = readAll(store.storeFile());
    ScopedLogCapture capture;
    store.reopen();
    EXPECT_FALSE(store.coreData()->hasStore());
    EXPECT_FALSE(KorvelCoreData::mainContext());
    EXPECT_FALSE(KorvelCoreData::backgroundContext());
    bool ran = false;
    // With no store there is no context to hand over, so the callback is skipped instead of being
    // called with a null one.
    KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr&) { ran = true; });
    EXPECT_FALSE(ran);
    // Having no store counts as having nothing to save, so the call reports success and not an
    // error at quit.
    EXPECT_TRUE(store.coreData()->saveContextChanges());
    EXPECT_EQ(readAll(store.storeFile()), before);
    EXPECT_TRUE(brokenFiles(store.applicationFolder()).empty());
    auto lines = capture.sink().messages();
    ASSERT_FALSE(lines.empty());
    // The flag and the text are checked on the same message; an error about something else, or a
    // mere notice of the newer version, does not count.
    bool errorLogged = false;
    for (auto& m : lines)
        if (m.flag == LogFlagError && m.message.find("newer version") != std::string::npos) errorLogged = true;
    EXPECT_TRUE(errorLogged);
}

// A link put where the store belongs never sends the store's writes elsewhere: neither to
// where it points (made there for a dangling one, or another database written through it)
// nor by moving it aside for a fresh store; the process runs without a store.
TEST(StoreFile, LinkInPlaceOfTheStoreIsNeitherFollowedNorMovedAside) {
    for (bool targetExists : {false, true}) {
        SCOPED_TRACE(targetExists ? "link to another database" : "dangling link");
        StoreFixture store;
        saveProject("elsewhere");
        store.settle();
        store.close();
        char tmpl[] = "/tmp/korvel-store-link-XXXXXX";
        const fs::path outside = mkdtemp(tmpl);
        const fs::path target = outside / "target.storedata";
        // The store is closed at this point, so the copy is a real database that SQLite could open
        // and write through the link.
        if (targetExists) fs::copy_file(store.storeFile(), target);
        // The side files go as well; a leftover log would otherwise lie beside the link under the
        // store's name.
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(store.storeFile().string() + suffix);
        fs::create_symlink(target, store.storeFile());
        const std::string before = targetExists ? readAll(target) : "";

        ScopedLogCapture capture;
        store.reopen();
        EXPECT_FALSE(store.coreData()->hasStore());
        // For the dangling link this catches a file created at the far end, which is what a plain
        // SQLite open through the link would do.
        EXPECT_EQ(fs::exists(target), targetExists);
        if (targetExists) { EXPECT_EQ(readAll(target), before); }
        EXPECT_FALSE(fs::exists(target.string() + "-wal"));
        // fs::exists follows links, so the link itself needs is_symlink to show that it was not
        // replaced by a regular file.
        EXPECT_TRUE(fs::is_symlink(store.storeFile()));
        EXPECT_TRUE(brokenFiles(store.applicationFolder()).empty());
        store.close();
        // fs::remove deletes the link and not what it points to; the target goes with its folder
        // on the next line.
        fs::remove(store.storeFile());
        fs::remove_all(outside);
    }
}

// A lock held by someone else is a passing condition, not damage. The open fails, but the file
// must stay under its name so that a later open finds it.
TEST(StoreFile, LockedFileIsLeftUntouched) {
    StoreFixture store;
    store.close();
    // Another process holds the file in exclusive rollback-journal mode.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store.storeFile().c_str(), &db), SQLITE_OK);
    // In exclusive locking mode SQLite keeps its file lock after the transaction ends. The lock
    // taken for the INSERT therefore lasts until this connection is closed, across the reopen
    // below.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE; CREATE TABLE other(x); INSERT INTO other VALUES (1);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    store.reopen();
    EXPECT_FALSE(store.coreData()->hasStore());
    // Closing the connection releases the lock, which lets the second reopen succeed.
    sqlite3_close(db);
    EXPECT_TRUE(brokenFiles(store.applicationFolder()).empty());
    store.reopen();  // once the lock is gone the file opens, its content kept
    EXPECT_TRUE(store.coreData()->hasStore());
}

TEST(StoreFile, OlderSchemaIsMigratedKeepingEveryProject) {
    StoreFixture store;
    store.close();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(store.storeFile().string() + suffix);
    // A file of an early version: a project table without most of today's columns and no
    // tables for the other entities.
    execSql(store.storeFile(), "CREATE TABLE Project (Z_ID INTEGER PRIMARY KEY, progressState INTEGER, directory TEXT);"
                               "INSERT INTO Project VALUES (7, 2, '/old/project');"
                               "INSERT INTO Project VALUES (9, 3, NULL);");
    // The reopen performs the migration: it finds the old table, adds what the current model needs
    // and keeps the two rows.
    store.reopen();
    ASSERT_TRUE(store.coreData()->hasStore());
    auto main = KorvelCoreData::mainContext();
    auto projects = Project::fetchAll(main);
    ASSERT_EQ(projects.size(), 2u);
    // Projects come back in id order, so index 0 is row 7 and index 1 is row 9, whose NULL
    // directory reads as no value.
    EXPECT_EQ(projects[0]->objectId(), 7);
    EXPECT_EQ(projects[0]->progressState(), 2);
    EXPECT_EQ(projects[0]->directory(), std::optional<std::string>("/old/project"));
    EXPECT_EQ(projects[0]->splitClipCount(), 0);  // a column added by the migration
    EXPECT_FALSE(projects[1]->directory());
    // New objects get new ids, and the migrated file takes every entity.
    auto clip = VideoClip::create(main);
    EXPECT_GT(clip->objectId(), 9);
    // This link needs the clip table, which the old file did not have; the save would fail if the
    // migration had extended the Project table alone.
    projects[0]->addClipsObject(clip);
    EXPECT_TRUE(main->save());
    store.settle();
    store.reopen();
    auto again = Project::existingObjectWithId(7, KorvelCoreData::mainContext());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->clips().size(), 1u);
}

// The schema engine on a model of its own: a second version adds an attribute (with a
// default), an entity, and a step that converts stored values.
TEST(StoreFile, ModelVersionsMigrateInOneStep) {
    // Builds the entity list for either version, so the two models differ in nothing but the rank
    // attribute and the Tag entity.
    auto entityV = [](bool second) {
        std::vector<EntityDescription> list;
        EntityDescription item;
        item.name = "Item";
        item.attributes = {{"title", AttributeType::String, {}, false}};
        if (second) item.attributes.push_back({"rank", AttributeType::Int32, Value(5), false});
        // The test reads and writes rows directly through SQLiteStore and makes no managed
        // objects, so an empty factory is enough.
        item.factory = [] { return std::shared_ptr<ManagedObject>(); };
        list.push_back(item);
        if (second) {
            EntityDescription tag;
            tag.name = "Tag";
            tag.attributes = {{"label", AttributeType::String, {}, false}};
            list.push_back(tag);
        }
        return list;
    };
    ObjectModel v1("Test", 1, entityV(false));
    // The SQL step is listed under version 2 and so applies to a file coming from version 1.
    ObjectModel v2("Test", 2, entityV(true), {{2, {"UPDATE Item SET title = upper(title)"}}});
    char tmpl[] = "/tmp/korvel-migrate-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    fs::path file = dir / "m.storedata";
    {
        // Each block ends the life of its store, so the next one opens the file afresh and sees
        // what is really in it.
        Error error;
        auto store = SQLiteStore::open(file, v1, true, &error);
        ASSERT_TRUE(store) << error.text();
        ObjectRow row = ObjectRow::makeEmpty(v1.entity("Item"));
        row.attributes[0] = Value("first");
        // Stores one Item with id 3 and records 4 as the next free id; both must come back
        // unchanged after the migration.
        ASSERT_TRUE(store->write({{3, v1.entity("Item"), std::make_shared<ObjectRow>(row)}}, 4, &error))
            << error.text();
    }
    {
        Error error;
        EXPECT_FALSE(SQLiteStore::open(file, v2, false, &error));  // migration turned off
        EXPECT_EQ(error.code, SQLiteStore::MigrationNeededError);
        // The refused open above left the file at version 1, so the same file can still be
        // migrated here.
        auto store = SQLiteStore::open(file, v2, true, &error);
        ASSERT_TRUE(store) << error.text();
        EXPECT_EQ(store->schemaVersion(), 2);
        std::vector<LoadedObject> objects;
        ObjectId next = 0;
        ASSERT_TRUE(store->loadAll(objects, next, &error)) << error.text();
        ASSERT_EQ(objects.size(), 1u);
        EXPECT_EQ(objects[0].id, 3);
        EXPECT_EQ(next, 4);
        // The stored "first" passed through upper(), which shows that the conversion step ran on
        // existing rows.
        EXPECT_EQ(objects[0].row->attributes[0], Value("FIRST"));
        // The row was written before rank existed, so its 5 comes from the attribute's default.
        // The -1 given here would show up instead if there were no value.
        EXPECT_EQ(objects[0].row->attributes[1].intOr(-1), 5);
    }
    {
        Error error;
        EXPECT_FALSE(SQLiteStore::open(file, v1, true, &error));  // the old program meets the new file
        EXPECT_EQ(error.code, SQLiteStore::NewerVersionError);
        // Unreadable files are moved aside and replaced by an empty store. This error must stay
        // out of that class, or starting an old program would push a newer file out of the way.
        EXPECT_FALSE(SQLiteStore::isUnreadableFileError(error));
    }
    fs::remove_all(dir);
}

// A list kept through its members' back-pointer becomes ordered in a new version: the
// migration fills its own table from the back-pointers, members in their creation order,
// and later writes keep the order the program gives them.
TEST(StoreFile, ListThatBecomesOrderedKeepsItsMembers) {
    auto entitiesV = [](bool ordered) {
        std::vector<EntityDescription> list(2);
        list[0].name = "Owner";
        list[0].attributes = {{"name", AttributeType::String, {}, false}};
        // Of the two versions' entities only this ordered flag differs. No conversion step is
        // given for version 2, so filling the new table is up to the migration itself.
        list[0].relationships = {{"members", "Member", "owner", true, ordered, DeleteRule::Cascade}};
        list[1].name = "Member";
        list[1].relationships = {{"owner", "Owner", "members", false, false, DeleteRule::Nullify}};
        for (auto& e : list) e.factory = [] { return std::shared_ptr<ManagedObject>(); };
        return list;
    };
    ObjectModel v1("Test", 1, entitiesV(false));
    ObjectModel v2("Test", 2, entitiesV(true));
    char tmpl[] = "/tmp/korvel-migrate-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    fs::path file = dir / "m.storedata";
    // Owners 1 and 2; members 3, 5, 6 of owner 1, 4 of owner 2, 7 of none.
    const std::vector<std::pair<ObjectId, ObjectId>> members = {{3, 1}, {4, 2}, {5, 1}, {6, 1}, {7, 0}};
    {
        Error error;
        auto store = SQLiteStore::open(file, v1, true, &error);
        ASSERT_TRUE(store) << error.text();
        std::vector<PendingWrite> writes;
        for (ObjectId owner : {1, 2})
            writes.push_back(
                {owner, v1.entity("Owner"), std::make_shared<ObjectRow>(ObjectRow::makeEmpty(v1.entity("Owner")))});
        for (auto [id, owner] : members) {
            auto row = std::make_shared<ObjectRow>(ObjectRow::makeEmpty(v1.entity("Member")));
            // An owner of 0 stands for none, so member 7 keeps an empty relationship and must turn
            // up in neither list.
            if (owner) row->relationships[0] = {owner};
            writes.push_back({id, v1.entity("Member"), row});
        }
        ASSERT_TRUE(store->write(writes, 8, &error)) << error.text();
    }
    // Loads the whole store and picks the owner's row; relationships[0] is its members list. An
    // owner that is not found gives an empty list, which the comparisons then report.
    auto membersOf = [&](SQLiteStore& store, ObjectId owner) {
        std::vector<LoadedObject> objects;
        ObjectId next = 0;
        Error error;
        EXPECT_TRUE(store.loadAll(objects, next, &error)) << error.text();
        for (auto& o : objects)
            if (o.id == owner) return o.row->relationships[0];
        return std::vector<ObjectId>{};
    };
    {
        Error error;
        auto store = SQLiteStore::open(file, v2, true, &error);
        ASSERT_TRUE(store) << error.text();
        // Members 3, 5 and 6 point back to owner 1, and ascending id is their creation order.
        EXPECT_EQ(membersOf(*store, 1), (std::vector<ObjectId>{3, 5, 6}));
        EXPECT_EQ(membersOf(*store, 2), (std::vector<ObjectId>{4}));
        auto row = std::make_shared<ObjectRow>(ObjectRow::makeEmpty(v2.entity("Owner")));
        // The new order 6, 3, 5 differs from the id order, so a list rebuilt from the
        // back-pointers would give 3, 5, 6 and fail below.
        row->relationships[0] = {6, 3, 5};
        // Just the row of owner 1 is written. The member rows are left alone, and owner 2 must
        // keep its list.
        ASSERT_TRUE(store->write({{1, v2.entity("Owner"), row}}, 8, &error)) << error.text();
    }
    {
        Error error;
        auto store = SQLiteStore::open(file, v2, true, &error);
        ASSERT_TRUE(store) << error.text();
        EXPECT_EQ(membersOf(*store, 1), (std::vector<ObjectId>{6, 3, 5}));
        EXPECT_EQ(membersOf(*store, 2), (std::vector<ObjectId>{4}));
    }
    fs::remove_all(dir);
}

// Crash safety: a child process saves in a loop and is killed with SIGKILL; every save it
// reported complete is in the store afterwards.
TEST(StoreFile, CompletedSavesSurviveAKill) {
    // The same test body serves both processes: the parent starts this binary again with the
    // variable set, and the copy enters this branch and never leaves the loop except by _exit or
    // the kill.
    if (const char* dir = std::getenv("KORVEL_STORE_CRASH_CHILD")) {
        // The child: save projects until killed, reporting each completed save on fd 3.
        auto core = KorvelCoreData::createInDirectory(dir);
        KorvelCoreData::setSharedInstanceForTesting(core);
        for (int i = 0;; ++i) {
            auto main = KorvelCoreData::mainContext();
            auto p = Project::create(main);
            p->setSessionId(std::to_string(i));
            // Twenty clips make each save cover many rows, so a save that was only partly written
            // would show in the clip counts checked at the end.
            for (int c = 0; c < 20; ++c) p->addClipsObject(VideoClip::create(main));
            if (!core->saveContextChanges()) _exit(3);
            std::string line = std::to_string(i) + "\n";
            // The number is sent after the save has returned, so the parent never counts a project
            // whose save was still under way.
            if (write(3, line.data(), line.size()) < 0) _exit(4);
        }
    }
    StoreFixture store;
    store.close();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Descriptor 3 stays open across execl, because dup2 makes a copy without the
        // close-on-exec flag.
        dup2(fds[1], 3);
        setenv("KORVEL_STORE_CRASH_CHILD", store.applicationFolder().c_str(), 1);
        // A fork carries over just the calling thread. Executing the binary again gives the child
        // a complete process of its own, and the filter limits it to this test.
        execl("/proc/self/exe", "test_Data", "--gtest_filter=StoreFile.CompletedSavesSurviveAKill", nullptr);
        _exit(127);
    }
    // As long as the parent held a write end too, read would wait forever if the child died early
    // instead of reporting the end of the pipe.
    close(fds[1]);
    std::string reported;
    char buf[256];
    int completed = -1;
    while (completed < 25) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        reported.append(buf, size_t(n));
        // A read may end in the middle of a line, so only text up to the last newline counts. With
        // "0\n1\n2" received, end is 3 and start is 1, and stoi reads the 1 and stops at the
        // newline; the unfinished 2 waits for the next read.
        auto end = reported.rfind('\n');
        if (end == std::string::npos) continue;
        auto start = reported.rfind('\n', end - 1);
        completed = std::stoi(reported.substr(start == std::string::npos ? 0 : start + 1, end));
    }
    kill(pid, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, and with it its locks on the database, before the
    // store is opened here.
    waitpid(pid, &status, 0);
    close(fds[0]);
    ASSERT_GE(completed, 25) << reported;
    store.reopen();
    ASSERT_TRUE(store.coreData()->hasStore());
    auto projects = Project::fetchAll(KorvelCoreData::mainContext());
    // Numbers start at 0, so a last report of 25 means at least 26 projects. There may be more, as
    // the child went on saving until the signal arrived.
    ASSERT_GE(int(projects.size()), completed + 1);
    for (int i = 0; i <= completed; ++i) {
        // Projects are fetched in creation order, so the one at index i carries session id i.
        EXPECT_EQ(projects[size_t(i)]->sessionId(), std::optional<std::string>(std::to_string(i)));
        EXPECT_EQ(projects[size_t(i)]->clips().size(), 20u);
    }
}

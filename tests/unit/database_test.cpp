/*
 * Tests opening the data store: creating or migrating its schema, refusing files that belong to
 * something else, and the snapshot step that copies the database file into a `.snapshots` folder
 * and prunes older copies. The tests also cover the lock that guards a connection and is poisoned
 * when an exception leaves it held. The fixture gives each test a fresh folder and pins the
 * snapshot clock to kNow through test_knobs, clearing it again on teardown. Helpers set
 * modification times, create dated snapshot files and read a database back as text, so tests can
 * check which names a snapshot folder holds and compare a copy with its source.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include "db/database.h"
#include "db/records.h"
#include "support/temp_dir.h"
#include "util/fs.h"
#include "util/test_knobs.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The snapshot step's clock is pinned to this moment (2030-03-15 08:53:20 UTC).
const TimePoint kNow = TimePoint{} + seconds(1900000000);
// Handed to set_snapshot_clock in SetUp. It has no state, like the captureless lambda one test
// passes instead, and TearDown clears the clock with nullptr.
TimePoint fake_now() { return kNow; }

// Sets both the access and modification time to `t` at nanosecond precision. AT_SYMLINK_NOFOLLOW
// sets the time of a link itself, never its target. Being an ASSERT in a void helper, a failure
// returns from this function only and the test carries on.
void set_mtime(const fs::path& p, TimePoint t) {
    // The count is split into seconds and the nanosecond remainder; for example 1900000000 s plus
    // 123456789 ns gives {1900000000, 123456789}.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // The first entry is the access time and the second the modification time; both get the same
    // value.
    const struct timespec times[2] = {{ns / 1000000000, ns % 1000000000},
                                      {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The id of a process that has ended: a child that exits at once, reaped.
pid_t gone_pid() {
    // The child leaves through _exit, so no atexit handlers or test framework state run in it. The
    // parent reaps it with waitpid, so the returned id no longer names a live process or a zombie.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    // The parent waits here so the child has fully ended before its id is used.
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// Writes a non-empty file. The stream is a temporary, so it is closed before set_mtime runs, and
// its write cannot move the time afterwards.
void touch(const fs::path& p, TimePoint t) {
    std::ofstream(p, std::ios::binary) << "snapshot";
    set_mtime(p, t);
}

// The name a snapshot taken at `t` is expected to carry. The stamp is formatted in local time, as
// the tests compare it with the names the snapshot step writes.
std::string stamp_of(TimePoint t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return "ferrowyn-" + std::string(buf) + ".db";
}

// Every row of both tables and the schema, as text: what a snapshot must
// hold of the database it copies. An error text when it cannot be read.
std::string rows_of(const fs::path& db) {
    // A separate connection, so the file is read as it is on disk. Any failure returns the error
    // text, which then fails the comparison it is used in.
    auto conn = Connection::open(db.native());
    if (!conn) return conn.error();
    std::string out;
    // The ifnull keeps a fragment with no asset from turning its whole concatenation NULL.
    for (const char* sql : {"SELECT type || name || sql FROM sqlite_master ORDER BY name",
                            "SELECT id || name || summary || locked FROM assets ORDER BY id",
                            "SELECT id || content || tags || ifnull(asset_id, '-') FROM fragments ORDER BY id"}) {
        auto stmt = (*conn)->prepare(sql);
        if (!stmt) return stmt.error();
        for (;;) {
            auto row = stmt->step();
            if (!row) return row.error();
            // An ok step holding false marks the end of the rows.
            if (!*row) break;
            out += std::string(stmt->column_view(0)) + "\n";
        }
    }
    return out;
}

// The error_code overload yields an empty set, instead of throwing, for a missing folder or a path
// that is not a folder.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

// Rows of a one-column query, as text.
std::vector<std::string> column_of(Connection& conn, const std::string& sql) {
    std::vector<std::string> out;
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt.ok()) << stmt.error();
    if (!stmt) return out;
    for (;;) {
        auto row = stmt->step();
        EXPECT_TRUE(row.ok()) << row.error();
        if (!row.ok() || !*row) break;
        out.emplace_back(stmt->column_view(0));
    }
    return out;
}

// Each test gets its own temporary folder. The snapshot clock is pinned for the length of the
// test.
class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = tmp.path() / "data";
        fs::create_directories(folder);
        test_knobs::set_snapshot_clock(fake_now);
    }
    // Clears the pinned clock so no later test sees it.
    void TearDown() override { test_knobs::set_snapshot_clock(nullptr); }

    fs::path db_file() const { return folder / "ferrowyn.db"; }
    fs::path snaps() const { return folder / ".snapshots"; }

    // Returns nullptr after recording the failure, so callers ASSERT on the pointer before using
    // it.
    std::unique_ptr<Connection> open_ok() {
        auto c = open_database(folder);
        EXPECT_TRUE(c.ok()) << c.error();
        return c.ok() ? std::move(c).value() : nullptr;
    }

    // An existing database file, last written at `written`.
    void make_db(TimePoint written) {
        { auto c = open_ok(); }
        fs::remove_all(snaps());
        set_mtime(db_file(), written);
    }

    TempDir tmp;
    fs::path folder;
};

// A first open in an empty folder makes no snapshot. The autoindex comes from the UNIQUE name
// column of assets.
TEST_F(DatabaseTest, FirstOpenCreatesSchemaWithoutSnapshot) {
    auto conn = open_ok();
    ASSERT_TRUE(conn);
    EXPECT_FALSE(fs::exists(snaps()));
    EXPECT_EQ(column_of(*conn, "SELECT type || ' ' || name FROM sqlite_master ORDER BY name"),
              (std::vector<std::string>{"table assets", "table fragments", "index idx_frag_asset",
                                        "index idx_frag_created", "index sqlite_autoindex_assets_1"}));
    EXPECT_EQ(column_of(*conn, "SELECT name FROM pragma_table_info('assets') ORDER BY cid"),
              (std::vector<std::string>{"id", "name", "summary", "locked", "created_at", "updated_at"}));
    EXPECT_EQ(column_of(*conn, "SELECT name FROM pragma_table_info('fragments') ORDER BY cid"),
              (std::vector<std::string>{"id", "content", "source_url", "source_type", "tags",
                                        "attachments", "asset_id", "created_at", "updated_at"}));
    EXPECT_EQ(column_of(*conn, "SELECT \"table\" || ' ' || \"from\" || ' ' || \"to\" || ' ' || "
                               "on_delete FROM pragma_foreign_key_list('fragments')"),
              (std::vector<std::string>{"assets asset_id id SET NULL"}));
    // Foreign keys are enforced and the rollback journal is in delete mode.
    EXPECT_EQ(column_of(*conn, "PRAGMA foreign_keys"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(column_of(*conn, "PRAGMA journal_mode"), (std::vector<std::string>{"delete"}));
}

// Inserting a fragment for asset 5, which does not exist, fails with SQLite's own text. Deleting
// asset 4 nulls the fragment's asset_id through ON DELETE SET NULL and leaves its updated_at "u"
// as it was.
TEST_F(DatabaseTest, ForeignKeysNullTheAssetOfFragmentsAndRefuseUnknownAssets) {
    auto conn = open_ok();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch(
                        "INSERT INTO assets (id, name, created_at, updated_at) VALUES (4, 'a', 't', 't');"
                        "INSERT INTO fragments (content, asset_id, created_at, updated_at) "
                        "VALUES ('x', 4, 't', 'u');")
                    .ok());
    auto bad = conn->execute_batch(
        "INSERT INTO fragments (content, asset_id, created_at, updated_at) VALUES ('y', 5, 't', 't')");
    EXPECT_EQ(bad.ok() ? "" : bad.error(), "FOREIGN KEY constraint failed");
    ASSERT_TRUE(conn->execute_batch("DELETE FROM assets WHERE id = 4").ok());
    EXPECT_EQ(column_of(*conn, "SELECT coalesce(asset_id, 'null') || ' ' || updated_at FROM fragments"),
              (std::vector<std::string>{"null u"}));
}

// The old schema lacks assets.locked and fragments.attachments. The first open appends them,
// filling them with 0 and "[]". A second open leaves the schema text unchanged, so the migration
// runs only once.
TEST_F(DatabaseTest, MigratesAnOldSchemaOnceAndKeepsItsRows) {
    {
        auto c = Connection::open(db_file().native());
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE((*c)->execute_batch(R"SQL(
            CREATE TABLE assets (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,
                summary TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
            CREATE TABLE fragments (id INTEGER PRIMARY KEY, content TEXT NOT NULL,
                source_url TEXT NOT NULL DEFAULT '', source_type TEXT NOT NULL DEFAULT 'none',
                tags TEXT NOT NULL DEFAULT '[]', asset_id INTEGER, created_at TEXT NOT NULL,
                updated_at TEXT NOT NULL,
                FOREIGN KEY(asset_id) REFERENCES assets(id) ON DELETE SET NULL);
            INSERT INTO assets VALUES (1, 'old', 'sum', 'c', 'u');
            INSERT INTO fragments (content, tags, asset_id, created_at, updated_at)
                VALUES ('old idea', '["t"]', 1, 'c1', 'u1');
        )SQL").ok());
    }
    // Holds the schema SQL after the first open, to compare with the text after the second.
    std::string schema_after_first;
    {
        auto conn = open_ok();
        ASSERT_TRUE(conn);
        EXPECT_EQ(column_of(*conn, "SELECT name FROM pragma_table_info('fragments') ORDER BY cid").back(),
                  "attachments");
        EXPECT_EQ(column_of(*conn, "SELECT name FROM pragma_table_info('assets') ORDER BY cid").back(),
                  "locked");
        EXPECT_EQ(column_of(*conn, "SELECT attachments FROM fragments"), (std::vector<std::string>{"[]"}));
        EXPECT_EQ(column_of(*conn, "SELECT locked FROM assets"), (std::vector<std::string>{"0"}));
        // The shared query names its columns, so the moved column order does not matter.
        auto f = get_fragment(*conn, 1);
        ASSERT_TRUE(f.ok()) << f.error();
        EXPECT_EQ(f->content, "old idea");
        EXPECT_EQ(f->tags, std::vector<std::string>{"t"});
        EXPECT_TRUE(f->attachments.empty());
        EXPECT_EQ(f->asset_name, "old");
        for (const auto& s : column_of(*conn, "SELECT sql FROM sqlite_master ORDER BY name")) {
            schema_after_first += s + "\n";
        }
    }
    auto conn = open_ok();
    ASSERT_TRUE(conn);
    std::string schema_after_second;
    for (const auto& s : column_of(*conn, "SELECT sql FROM sqlite_master ORDER BY name")) {
        schema_after_second += s + "\n";
    }
    EXPECT_EQ(schema_after_second, schema_after_first);
}

// Three open failures, each reported with its own text: SQLite's error when the schema batch tries
// to index a view, SQLite's error for a folder that does not exist, and a message starting with
// "Invalid path: " for a folder name that is not valid UTF-8. That last refusal comes before any
// database file is created there.
TEST_F(DatabaseTest, OpenFailuresGiveSqliteTexts) {
    // A table name taken by a view: the schema batch fails on its index.
    {
        auto c = Connection::open(db_file().native());
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE((*c)->execute_batch("CREATE VIEW fragments AS SELECT 1 AS asset_id, 2 AS created_at").ok());
    }
    auto r = open_database(folder);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "views may not be indexed");

    auto missing = open_database(tmp.path() / "no" / "such" / "folder");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "unable to open database file");

    const fs::path bad_name = tmp.path() / "bad\xFF";
    fs::create_directories(bad_name);
    auto invalid = open_database(bad_name);
    ASSERT_FALSE(invalid.ok());
    // rfind from position 0 returning 0 checks the error starts with the prefix.
    EXPECT_EQ(invalid.error().rfind("Invalid path: ", 0), 0u) << invalid.error();
    EXPECT_FALSE(fs::exists(bad_name / "ferrowyn.db"));
}

// A file holding tables but neither store table is refused with kForeignDatabaseText followed by
// the other table names, joined by ", ". From six tables on, only the first five are shown,
// followed by "…". A file that already has assets, or one with no tables at all, is opened as the
// store.
TEST_F(DatabaseTest, AFileWithOtherTablesButNoneOfTheStoresIsRefusedUnchanged) {
    // Another program's database, or a restored snapshot a stale journal of
    // the old file was played into: the store is not created beside it.
    struct Case {
        const char* sql;
        bool opens;
        const char* others;
    } cases[] = {
        {"CREATE TABLE notes (body TEXT); CREATE TABLE tags (name TEXT);", false, "notes, tags"},
        {"CREATE TABLE a(x); CREATE TABLE b(x); CREATE TABLE c(x); CREATE TABLE d(x); CREATE TABLE e(x); "
         "CREATE TABLE f(x);",
         false, "a, b, c, d, e, …"},
        // A start killed between the schema's two tables goes on from there.
        {"CREATE TABLE assets (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, summary TEXT NOT NULL "
         "DEFAULT '', locked INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);",
         true, ""},
        // An empty file is a new store.
        {"", true, ""},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh folder.
        fs::remove_all(folder);
        fs::create_directories(folder);
        {
            auto conn = Connection::open(db_file().native());
            ASSERT_TRUE(conn.ok());
            ASSERT_TRUE((*conn)->execute_batch(c.sql).ok()) << c.sql;
        }
        // The table list before the open, to check that a refused file is left exactly as it was.
        std::vector<std::string> tables_before;
        {
            auto before = Connection::open(db_file().native());
            tables_before = column_of(**before, "SELECT name FROM sqlite_master ORDER BY name");
        }
        auto r = open_database(folder);
        if (c.opens) {
            EXPECT_TRUE(r.ok()) << c.sql << ": " << r.error();
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.sql;
        EXPECT_EQ(r.error(), std::string(kForeignDatabaseText) + c.others);
        auto after = Connection::open(db_file().native());
        EXPECT_EQ(column_of(**after, "SELECT name FROM sqlite_master ORDER BY name"), tables_before) << c.sql;
    }
}

// A copy is taken when the newest snapshot is more than 72000 s old. At 72000.9 s there is no copy
// and at 72001 s there is, so part-seconds do not count. A newest dated in the future also leads
// to a copy, while one dated exactly now does not.
TEST_F(DatabaseTest, SnapshotByAgeOfTheNewest) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        TimePoint newest;
        bool copies;
    };
    const Case cases[] = {
        {"72000 s old", kNow - seconds(72000), false},
        {"72000.9 s old", kNow - milliseconds(72000900), false},
        {"72001 s old", kNow - seconds(72001), true},
        {"a day old", kNow - seconds(86400), true},
        {"one second in the future", kNow + seconds(1), true},
        {"written at this very moment", kNow, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // make_db removes the snapshot folder, so each case starts only with the files it creates.
        make_db(kNow - seconds(50));
        fs::create_directories(snaps());
        // The newest snapshot plus eight older ones: nine in all.
        touch(snaps() / "ferrowyn-newest.db", c.newest);
        for (int i = 0; i < 8; ++i) {
            // The older files are dated 200000+i s back, so old7 is the oldest.
            touch(snaps() / ("ferrowyn-old" + std::to_string(i) + ".db"), kNow - seconds(200000 + i));
        }
        auto conn = open_ok();
        const auto left = names_in(snaps());
        if (c.copies) {
            // The copy is the newest (the database was written 50 s ago); the
            // two oldest of the rest are pruned.
            EXPECT_EQ(left.size(), 7u);
            EXPECT_TRUE(left.count(stamp_of(kNow)));
            EXPECT_TRUE(left.count("ferrowyn-newest.db"));
            EXPECT_FALSE(left.count("ferrowyn-old6.db"));
            EXPECT_FALSE(left.count("ferrowyn-old7.db"));
        } else {
            EXPECT_EQ(left.size(), 9u) << "no copy, so nothing may be pruned";
            EXPECT_FALSE(left.count(stamp_of(kNow)));
        }
    }
}

// The copy keeps the database file's modification time to the nanosecond and holds the same rows.
// Its name comes from the clock, but its time is the database's time.
TEST_F(DatabaseTest, SnapshotKeepsTheDatabaseLastWriteTimeSoAnIdleStoreCopiesEveryOpen) {
    const TimePoint written = kNow - seconds(100000) - std::chrono::nanoseconds(123456789);
    make_db(written);
    open_ok();
    const fs::path first = snaps() / stamp_of(kNow);
    ASSERT_TRUE(fs::exists(first));
    EXPECT_EQ(snapshot_modified_time(first), written);
    EXPECT_EQ(rows_of(first), rows_of(db_file()));

    // One second later the newest snapshot still carries the old time.
    test_knobs::set_snapshot_clock([] { return kNow + seconds(1); });
    open_ok();
    EXPECT_EQ(names_in(snaps()),
              (std::set<std::string>{stamp_of(kNow), stamp_of(kNow + seconds(1))}));
}

// The nine snapshots are 72001 to 72081 s old, so the newest is old enough for a copy. The copy
// carries the database's time, 10000000 s back, and is pruned along with 7 and 8, leaving 0 to 6.
TEST_F(DatabaseTest, PruningCountsTheNewCopyEvenWhenItIsTheOldest) {
    // The database was last written long before every snapshot, so its copy
    // sorts last of ten and is deleted at once.
    make_db(kNow - seconds(10000000));
    fs::create_directories(snaps());
    for (int i = 0; i < 9; ++i) {
        touch(snaps() / ("ferrowyn-" + std::to_string(i) + ".db"), kNow - seconds(72001 + 10 * i));
    }
    open_ok();
    std::set<std::string> want;
    for (int i = 0; i < 7; ++i) want.insert("ferrowyn-" + std::to_string(i) + ".db");
    EXPECT_EQ(names_in(snaps()), want);
}

// A copy that fails still leads to pruning. Ten entries exist with the blocking folder. The seven
// newest, 0 to 6, are kept; 7 and 8 are removed. The folder, oldest of all, stays because pruning
// deletes no folders, so eight names remain.
TEST_F(DatabaseTest, FailedCopyStillPrunesAndFoldersAreNotDeleted) {
    make_db(kNow - seconds(50));
    fs::create_directories(snaps());
    for (int i = 0; i < 9; ++i) {
        touch(snaps() / ("ferrowyn-" + std::to_string(i) + ".db"), kNow - seconds(72001 + 10 * i));
    }
    // A non-empty folder under the copy's own name makes the copy fail; it
    // passes the name filter and, being the oldest entry, is up for pruning.
    const fs::path blocker = snaps() / stamp_of(kNow);
    fs::create_directories(blocker / "inner");
    // A time just after the epoch makes the folder the oldest entry.
    set_mtime(blocker, TimePoint{} + seconds(1));
    auto conn = open_ok();
    ASSERT_TRUE(conn);
    std::set<std::string> want{stamp_of(kNow)};
    for (int i = 0; i < 7; ++i) want.insert("ferrowyn-" + std::to_string(i) + ".db");
    EXPECT_EQ(names_in(snaps()), want);
    EXPECT_TRUE(fs::is_directory(blocker / "inner"));
}

// A dangling link's time cannot be read, so it counts as TimePoint{}, which is very old, and a
// copy is taken. The link itself is kept.
TEST_F(DatabaseTest, UnreadableNewestSnapshotTimeCopies) {
    make_db(kNow - seconds(50));
    fs::create_directories(snaps());
    fs::create_symlink(tmp.path() / "gone", snaps() / "ferrowyn-dangling.db");
    open_ok();
    EXPECT_EQ(names_in(snaps()), (std::set<std::string>{"ferrowyn-dangling.db", stamp_of(kNow)}));
}

// A regular file in place of the snapshot folder does not stop the open, and the file is left as
// it is.
TEST_F(DatabaseTest, SnapshotFolderThatIsAFileIsSkipped) {
    make_db(kNow - seconds(100000));
    std::ofstream(snaps()) << "not a folder";
    auto conn = open_ok();
    ASSERT_TRUE(conn);
    EXPECT_TRUE(fs::is_regular_file(snaps()));
}

// When the database path is a folder, the open fails and no snapshot is created. names_in gives an
// empty set whether or not the folder exists.
TEST_F(DatabaseTest, DatabasePathThatIsAFolderLeavesNoEmptySnapshot) {
    fs::create_directories(db_file() / "x");
    auto r = open_database(folder);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(names_in(snaps()).empty());
}

// A pipe, a folder or a missing path is refused, and no target file is left behind. A blocking
// open of the pipe for reading would wait for a writer, so the test would hang if the source were
// opened before its type is checked.
TEST_F(DatabaseTest, CopyTakesRegularFilesOnlyAndLeavesNoTargetOtherwise) {
    const fs::path pipe = tmp.path() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_directories(tmp.path() / "dir");
    for (const char* from : {"pipe", "dir", "missing"}) {
        const fs::path to = tmp.path() / (std::string(from) + ".copy");
        EXPECT_FALSE(copy_file_keep_mtime(tmp.path() / from, to).ok()) << from;
        EXPECT_FALSE(fs::exists(to)) << from;
    }
}

// A name counts only with the exact prefix "ferrowyn-" and the exact suffix ".db", with anything,
// even nothing, between them, and not for a non-UTF-8 name. list_snapshots orders entries newest
// first by modification time, and a folder with a matching name counts.
TEST_F(DatabaseTest, SnapshotNameFilterAndListingOrder) {
    const fs::path dir = tmp.path() / "snaps";
    fs::create_directories(dir);
    struct Entry {
        std::string name;
        bool counts;
    };
    const Entry entries[] = {
        {"ferrowyn-20240101-000000.db", true},
        {"ferrowyn-anything at all.db", true},
        {"ferrowyn-.db", true},
        {"ferrowyn.db", false},
        {"ferrowyn-db", false},
        {"Ferrowyn-20240101-000000.db", false},
        {"ferrowyn-20240101-000000.DB", false},
        {"ferrowyn-20240101-000000.db.bak", false},
        {"xferrowyn-1.db", false},
        {"ferrowyn-\xFF.db", false},
    };
    int i = 0;
    // The pre-increment dates the first entry 100 s back, the second 200 s back, and so on, so the
    // files sort in list order.
    for (const auto& e : entries) touch(dir / e.name, kNow - seconds(100 * ++i));
    fs::create_directories(dir / "ferrowyn-folder.db");
    // Dated kNow, the folder sorts before every file.
    set_mtime(dir / "ferrowyn-folder.db", kNow);
    fs::create_symlink(dir / "gone", dir / "ferrowyn-dangling.db");

    for (const auto& e : entries) {
        const bool accepted = is_snapshot_file(fs::directory_entry(dir / e.name)).has_value();
        EXPECT_EQ(accepted, e.counts) << e.name;
    }
    std::vector<std::string> listed;
    for (const auto& p : list_snapshots(dir)) listed.push_back(p.filename().string());
    // Newest first; the folder counts; the unreadable time sorts last.
    EXPECT_EQ(listed, (std::vector<std::string>{"ferrowyn-folder.db", "ferrowyn-20240101-000000.db",
                                                "ferrowyn-anything at all.db", "ferrowyn-.db",
                                                "ferrowyn-dangling.db"}));
    // An unreadable time is the zero TimePoint, which is why the dangling link sorts last.
    EXPECT_EQ(snapshot_modified_time(dir / "ferrowyn-dangling.db"), TimePoint{});
    // A missing folder lists as empty, without an error.
    EXPECT_TRUE(list_snapshots(tmp.path() / "missing").empty());
}

// data_dir_of gives the folder of the connection's main file. An in-memory connection has none and
// gets the error text.
TEST_F(DatabaseTest, DataDirOfIsTheFolderOfTheMainFile) {
    auto conn = open_ok();
    ASSERT_TRUE(conn);
    auto dir = data_dir_of(*conn);
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_TRUE(fs::equivalent(*dir, folder));

    auto mem = Connection::open(":memory:");
    ASSERT_TRUE(mem.ok());
    auto none = data_dir_of(**mem);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "无法定位数据目录");
}

// For both kinds of link, data_dir_of returns the path that was opened, not the resolved target.
// opened_path is that path joined with the file name.
TEST_F(DatabaseTest, DataFolderIsTheOneOpenedNotOneReachedThroughALink) {
    // A database file that is a link into another folder, and a data folder
    // that is itself a link: the data folder is the path that was opened.
    const fs::path elsewhere = tmp.path() / "elsewhere";
    fs::create_directories(elsewhere / "real");
    const fs::path linked_file = tmp.path() / "linked-file";
    fs::create_directories(linked_file);
    fs::create_symlink(elsewhere / "home.db", linked_file / "ferrowyn.db");
    const fs::path linked_folder = tmp.path() / "linked-folder";
    fs::create_directory_symlink(elsewhere / "real", linked_folder);

    for (const fs::path& opened : {linked_file, linked_folder}) {
        auto conn = open_database(opened);
        ASSERT_TRUE(conn.ok()) << conn.error();
        auto dir = data_dir_of(**conn);
        ASSERT_TRUE(dir.ok()) << dir.error();
        EXPECT_EQ(*dir, opened);
        EXPECT_EQ((*conn)->opened_path(), (opened / "ferrowyn.db").string());
    }
    // The links were followed for the file itself.
    EXPECT_TRUE(fs::is_regular_file(elsewhere / "home.db"));
    EXPECT_TRUE(fs::is_regular_file(elsewhere / "real" / "ferrowyn.db"));
}

// A leftover temporary file is removed when its name's process id belongs to an ended process. It
// is kept when the id is the live test process, as are a folder, a name without the leading dot,
// and a link, whose target outside is not touched.
TEST_F(DatabaseTest, SnapshotCopyLeavesNoTemporaryFileAndTheNextOpenRemovesALeftOverOne) {
    make_db(kNow - seconds(100000));
    fs::create_directories(snaps());
    // What a copy killed part-way leaves, dated newest; one whose writer
    // still runs and entries that only look like it stay.
    const std::string leftover = ".ferrowyn-20300315-085320-" + std::to_string(gone_pid()) + ".tmp";
    // Dated kNow: if temporary names counted as snapshots, this file would be the newest and no
    // copy would be taken.
    touch(snaps() / leftover, kNow);
    const std::string running = ".ferrowyn-20300315-085320-" + std::to_string(::getpid()) + ".tmp";
    touch(snaps() / running, kNow);
    fs::create_directories(snaps() / ".ferrowyn-folder.tmp");
    touch(snaps() / "ferrowyn-not-ours.tmp", kNow);
    fs::create_symlink(tmp.path() / "outside", snaps() / ".ferrowyn-link.tmp");
    std::ofstream(tmp.path() / "outside") << "kept";

    open_ok();
    EXPECT_EQ(names_in(snaps()), (std::set<std::string>{stamp_of(kNow), ".ferrowyn-folder.tmp", running,
                                                        "ferrowyn-not-ours.tmp", ".ferrowyn-link.tmp"}));
    EXPECT_TRUE(fs::exists(tmp.path() / "outside"));
    EXPECT_EQ(rows_of(snaps() / stamp_of(kNow)), rows_of(db_file()));
    // The temporary names never count as snapshots.
    EXPECT_EQ(list_snapshots(snaps()), std::vector<fs::path>{snaps() / stamp_of(kNow)});
}

// The hex text of 4 MiB of random bytes is 8 MiB. secure_delete zeroes the freed pages once the
// row is deleted. The file is then extended to 256 MiB with a 64 KiB block written at 128 MiB.
TEST_F(DatabaseTest, ASparseDatabaseIsSnapshotInNoMoreRoomThanItTakes) {
    // A database file grown with holes past its pages, with a block of data
    // far into them, as `truncate -s` and a write there leave it, and with
    // pages of zeros inside (the freed pages of a deleted row). The snapshot
    // holds the database, never takes more room on the disk than the file,
    // and keeps the zero pages as holes.
    constexpr off_t kSize = off_t{256} << 20;
    constexpr off_t kBlockAt = off_t{128} << 20;
    const std::string block(64 * 1024, 'z');
    {
        auto conn = open_ok();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->execute_batch("PRAGMA secure_delete = ON;"
                                        "INSERT INTO fragments (content, created_at, updated_at) "
                                        "VALUES (hex(randomblob(4 << 20)), 't', 't'), ('kept', 't', 't');"
                                        "DELETE FROM fragments WHERE content <> 'kept';")
                        .ok());
    }
    fs::remove_all(snaps());
    {
        const int fd = ::open(db_file().c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, block.data(), block.size(), kBlockAt), static_cast<ssize_t>(block.size()));
        ASSERT_EQ(::ftruncate(fd, kSize), 0);
        ::close(fd);
    }
    const TimePoint written = kNow - seconds(100000);
    set_mtime(db_file(), written);
    struct stat db{};
    ASSERT_EQ(::stat(db_file().c_str(), &db), 0);
    // st_blocks is in 512-byte units. A file system that keeps holes uses far less than 64 MiB
    // here, so a larger count means there are no holes to test and the test is skipped.
    if (db.st_blocks * 512 > 64 << 20) GTEST_SKIP() << "this file system keeps no holes";

    open_ok();
    const fs::path snap = snaps() / stamp_of(kNow);
    struct stat copy{};
    ASSERT_EQ(::stat(snap.c_str(), &copy), 0) << "no snapshot taken";
    EXPECT_EQ(snapshot_modified_time(snap), written);
    EXPECT_EQ(rows_of(snap), rows_of(db_file()));
    // The pages of the database, zero pages included (more than 8 MiB of
    // them), but not the tail SQLite never reads.
    EXPECT_GT(copy.st_size, 8 << 20);
    // The copy ends before the block at 128 MiB, so it stops at the database's pages and not at
    // the file's length.
    EXPECT_LT(copy.st_size, kBlockAt);
    EXPECT_LE(copy.st_blocks, db.st_blocks) << "holes filled: " << copy.st_blocks * 512 << " bytes on disk";
    EXPECT_LT(copy.st_blocks * 512, 1 << 20) << "zero pages written: " << copy.st_blocks * 512 << " bytes on disk";
}

// The lock is poisoned only when an exception unwinds while a guard is still held. A throw caught
// inside the guard's scope does not poison it, nor does one thrown after release(). Once poisoned,
// every later lock fails with the same text, as the two rounds at the end check.
TEST_F(DatabaseTest, ExceptionWhileHoldingTheLockPoisonsIt) {
    DbState state(open_ok());
    {
        // Caught inside the holder, released normally, or thrown after the
        // release: none of these poisons the lock.
        auto g = state.lock();
        ASSERT_TRUE(g.ok());
        try {
            throw std::runtime_error("handled");
        } catch (const std::exception&) {
        }
    }
    try {
        auto g = state.lock();
        ASSERT_TRUE(g.ok());
        g->release();
        throw std::runtime_error("after release");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(state.poisoned());
    ASSERT_TRUE(state.lock().ok());

    // The throw leaves the guard's scope while it is still held, on another thread. The ASSERT
    // inside returns from the lambda only.
    std::thread worker([&] {
        try {
            auto g = state.lock();
            ASSERT_TRUE(g.ok());
            throw std::runtime_error("holder fails");
        } catch (const std::runtime_error&) {
        }
    });
    worker.join();
    EXPECT_TRUE(state.poisoned());
    for (int i = 0; i < 2; ++i) {
        auto g = state.lock();
        ASSERT_FALSE(g.ok());
        EXPECT_EQ(g.error(), "poisoned lock: another task failed inside");
    }
}

}  // namespace
}  // namespace fw

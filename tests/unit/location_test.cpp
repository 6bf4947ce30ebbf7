/*
 * Tests moving the data folder under a new parent and the path commands around it. It covers the
 * lexical path comparisons and the recursive copy, change_location's success, no-op and refusal
 * cases, a copy failing part way, WAL databases, a failed lock, the folder picker and opener, and
 * a database file that is a link. LocationTest builds a store holding a fragment, an image, an
 * export, a snapshot and other files. tree_of takes a picture of a folder's entries and file
 * times, so a test can show that nothing changed. The harness tests run a separate binary twice
 * with the same environment, to check what a restart opens.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "main/location.h"
#include "support/store_fixture.h"
#include "util/app_identity.h"
#include "util/fs.h"

namespace fw {
namespace {

namespace fs = std::filesystem;

// One entry of a folder picture. Folders and links carry time 0, so only file times are compared.
struct FileState {
    std::string content;  // "<dir>" for a folder
    // Nanoseconds since the epoch, or -1 when lstat fails.
    long long mtime_ns = 0;
    bool operator==(const FileState&) const = default;
};
using Tree = std::map<std::string, FileState>;

// lstat reads the entry itself, not a link's target. For example, 1500000000 s and 123456789 ns
// give 1500000000123456789.
long long mtime_ns(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// Every entry below `root` with the content and last-write time of its files.
Tree tree_of(const fs::path& root) {
    // A missing root gives an empty picture, so a folder that was moved away compares as empty.
    Tree out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // Keys are paths relative to the root, such as "a/b/deep".
        const std::string rel = fs::relative(e.path(), root).string();
        // Checked before is_directory, which follows links; a link to a folder is recorded as
        // "<link>", not as a folder.
        if (e.is_symlink()) {
            out[rel] = {"<link>", 0};
        } else if (e.is_directory()) {
            out[rel] = {"<dir>", 0};
        } else {
            auto content = read_file(e.path());
            out[rel] = {content.ok() ? *content : "<unreadable>", mtime_ns(e.path())};
        }
    }
    return out;
}

// Sets the access time to whole seconds and the write time to secs plus 123456789 ns, so a copy
// that drops sub-second precision shows up as a different mtime_ns.
void set_mtime(const fs::path& p, long long secs) {
    const struct timespec times[2] = {{secs, 0}, {secs, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Paths are compared part by part. Repeated slashes, "." and a trailing slash do not matter, but
// ".." is not resolved, case counts, a backslash is not a separator, and a relative path never
// matches an absolute one. b_inside_a also holds when the paths are equal, and "/a/b/../c" counts
// as inside "/a/b".
TEST(LexicalPaths, ComponentWiseComparison) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
        bool b_inside_a;
    };
    const Case cases[] = {
        {"/a/b", "/a/b", true, true},
        {"/a/b", "/a/b/", true, true},
        {"/a//b", "/a/b", true, true},
        {"/a/./b/.", "/a/b", true, true},
        {"./a", "a", false, false},
        {"/a/b", "/a/b/c", false, true},
        {"/a/b", "/a//b/./c/", false, true},
        {"/a/b", "/a/bc", false, false},
        {"/a/b", "/a", false, false},
        {"/a/../b", "/b", false, false},
        {"/a/b", "/a/b/../c", false, true},
        {"/a/B", "/a/b", false, false},
        {"/a", "a", false, false},
        {"/a\\b", "/a/b", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lexically_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(lexically_inside(c.a, c.b), c.b_inside_a) << c.b << " inside " << c.a;
    }
}

TEST(CopyDirAll, CopiesTheTreeKeepingTimesAndCopiesLinksAsFiles) {
    TempDir tmp;
    const fs::path src = tmp / "src";
    fs::create_directories(src / "a" / "b");
    ASSERT_TRUE(write_file_atomic(src / "top", "1").ok());
    ASSERT_TRUE(write_file_atomic(src / "a" / "b" / "deep", "2").ok());
    ASSERT_TRUE(write_file_atomic(tmp / "outside", "3").ok());
    // A link to a file outside the tree; the copy holds the target's content.
    fs::create_symlink(tmp / "outside", src / "a" / "link");
    set_mtime(src / "a" / "b" / "deep", 1500000000);

    // The destination's missing parents x and y are created by the copy.
    ASSERT_TRUE(copy_dir_all(src, tmp / "x" / "y").ok());
    const Tree copied = tree_of(tmp / "x" / "y");
    EXPECT_EQ(copied.at("top").content, "1");
    // The write time survives to the nanosecond: 1500000000 s and 123456789 ns.
    EXPECT_EQ(copied.at("a/b/deep"), (FileState{"2", 1500000000LL * 1000000000LL + 123456789}));
    EXPECT_EQ(copied.at("a/link").content, "3");  // a regular file now
    // The five entries are top, a, a/b, a/b/deep and a/link.
    EXPECT_EQ(copied.size(), 5u);

    // A link to a folder is copied as one file, which fails.
    fs::create_directory_symlink(src / "a", src / "dirlink");
    // A link to a folder is copied as one file, which fails.
    EXPECT_FALSE(copy_dir_all(src, tmp / "z").ok());
    // Copy errors are shown behind a fixed prefix.
    EXPECT_EQ(copy_error_text("boom"), "复制数据失败：boom");
}

// A store whose data folder is <tmp>/old/Ferrowyn, holding a fragment, an
// image, an export, an old snapshot and a few other files.
class LocationTest : public StoreFixture {
protected:
    // Opens a database in current and points state.db at it, so every command below works on this
    // folder. The fragment, the image and the export are made through the commands, so they land
    // where the store puts them. The snapshot and the dotfile get set times, to check that the
    // move keeps them.
    void SetUp() override {
        StoreFixture::SetUp();
        current = tmp.path() / "old" / "Ferrowyn";
        fs::create_directories(current / "attachments");
        fs::create_directories(current / "exports");
        auto conn = open_database(current);
        ASSERT_TRUE(conn.ok()) << conn.error();
        db = std::make_unique<DbState>(std::move(conn).value());
        state.db = db.get();

        ok("add_fragment", {{"content", "kept"}, {"tags", {"t"}}});
        attachment = ok("save_attachment", {{"data", "aGVsbG8="}, {"ext", "png"}});
        ok("export_data", {{"scope", "all"}, {"format", "md"}});
        fs::create_directories(current / ".snapshots");
        ASSERT_TRUE(write_file_atomic(current / ".snapshots" / "ferrowyn-20200101-000000.db", "old").ok());
        set_mtime(current / ".snapshots" / "ferrowyn-20200101-000000.db", 1577836800);
        fs::create_directories(current / "misc" / "deep");
        ASSERT_TRUE(write_file_atomic(current / "misc" / "deep" / "note", "n").ok());
        ASSERT_TRUE(write_file_atomic(current / ".hidden", "h").ok());
        set_mtime(current / ".hidden", 1600000000);
    }

    // Written only when a move succeeds; a restart reads it to find the data folder.
    fs::path location_file() const { return config_dir / "location.txt"; }

    // The old store answers and still holds its fragment.
    void expect_old_store_working() {
        // Asks the store itself, so the check covers the live connection and not only the files.
        EXPECT_EQ(ok("data_root"), current.string());
        EXPECT_EQ(ok("list_fragments", {{"filter", "__all"}}).size(), 1u);
    }

    fs::path current;
    std::string attachment;
};

// The parent is trimmed, including U+3000, and the answer is the new data folder under it.
TEST_F(LocationTest, MoveCopiesEverythingAndSwitchesTheStore) {
    const Tree before = tree_of(current);
    const fs::path parent = tmp.path() / "new parent";
    fs::create_directories(parent);
    const fs::path target = parent / "Ferrowyn";

    EXPECT_EQ(ok("change_location", {{"newParent", " \t" + parent.string() + "\u3000\n"}}), target.string());

    // Every entry arrived with its content and last-write time.
    const Tree after = tree_of(target);
    // Every entry of the old folder arrives with its content and time. The database file is only
    // checked to exist here; the queries below check its data.
    for (const auto& [rel, st] : before) {
        ASSERT_TRUE(after.count(rel)) << rel;
        if (rel != "ferrowyn.db") {
            EXPECT_EQ(after.at(rel), st) << rel;
        }
    }
    // A successful move removes the old folder.
    EXPECT_FALSE(fs::exists(current));
    auto loc = read_file(location_file());
    ASSERT_TRUE(loc.ok());
    EXPECT_EQ(*loc, target.string());
    EXPECT_EQ(ok("db_location"), (target / "ferrowyn.db").string());
    EXPECT_EQ(ok("data_root"), target.string());

    // The new connection works on the moved data.
    EXPECT_EQ(ok("list_fragments", {{"filter", "__all"}})[0]["content"], "kept");
    // The image saved before the move still reads back as the same bytes.
    EXPECT_EQ(ok("read_attachment", {{"rel", attachment}}), "data:image/png;base64,aGVsbG8=");
    ok("add_fragment", {{"content", "after the move"}, {"tags", Json::array()}});
    EXPECT_EQ(ok("list_fragments", {{"filter", "__all"}}).size(), 2u);
}

// An empty target data folder is accepted and filled; the trailing slash does not matter.
TEST_F(LocationTest, AnEmptyFerrowynFolderIsFilled) {
    const fs::path parent = tmp.path() / "p";
    fs::create_directories(parent / "Ferrowyn");
    EXPECT_EQ(ok("change_location", {{"newParent", parent.string() + "/"}}), (parent / "Ferrowyn").string());
    EXPECT_TRUE(fs::is_regular_file(parent / "Ferrowyn" / "ferrowyn.db"));
    EXPECT_FALSE(fs::exists(current));
}

// Naming the current parent in any spelling answers with the current folder and does nothing: no
// location file, no change on disk.
TEST_F(LocationTest, TheParentOfTheCurrentFolderChangesNothing) {
    const Tree before = tree_of(current);
    for (const std::string& parent : {current.parent_path().string(), current.parent_path().string() + "/",
                                     current.parent_path().string() + "/."}) {
        EXPECT_EQ(ok("change_location", {{"newParent", parent}}), current.string()) << parent;
    }
    EXPECT_FALSE(fs::exists(location_file()));
    EXPECT_EQ(tree_of(current), before);
    expect_old_store_working();
}

// Each refusal is checked by its text. Blank, a file, a missing path, and any text with a NUL
// count as invalid. The current folder or anything inside it, including through a link, counts as
// inside. A target data folder holding anything, even only a dotfolder, counts as non-empty.
TEST_F(LocationTest, RefusalsLeaveEverythingAsItWas) {
    ASSERT_TRUE(write_file_atomic(tmp.path() / "a file", "x").ok());
    fs::create_directories(tmp.path() / "full" / "Ferrowyn");
    ASSERT_TRUE(write_file_atomic(tmp.path() / "full" / "Ferrowyn" / "x", "x").ok());
    fs::create_directories(tmp.path() / "hidden-full" / "Ferrowyn" / ".dot");
    // A parent that reaches into the data folder through a link.
    fs::create_directory_symlink(current / "attachments", tmp.path() / "link-into");
    // An empty folder named by the text before a NUL.
    fs::create_directories(tmp.path() / "before-nul");

    const Tree before = tree_of(current);
    const std::pair<std::string, const char*> cases[] = {
        {"", "所选位置不是有效文件夹"},
        {" \t\n\u3000", "所选位置不是有效文件夹"},
        {(tmp.path() / "a file").string(), "所选位置不是有效文件夹"},
        {(tmp.path() / "missing").string(), "所选位置不是有效文件夹"},
        {current.string(), "不能移动到当前数据文件夹的内部"},
        {(current / "attachments").string(), "不能移动到当前数据文件夹的内部"},
        {current.string() + "//./exports/", "不能移动到当前数据文件夹的内部"},
        {(tmp.path() / "full").string(), "目标位置已存在非空的 Ferrowyn 文件夹"},
        {(tmp.path() / "hidden-full").string(), "目标位置已存在非空的 Ferrowyn 文件夹"},
        {(tmp.path() / "link-into").string(), "不能移动到当前数据文件夹的内部"},
        {(tmp.path() / "before-nul").string() + std::string("\0/elsewhere", 11), "所选位置不是有效文件夹"},
        {(tmp.path() / "before-nul").string() + std::string(1, '\0'), "所选位置不是有效文件夹"},
    };
    // Structured bindings over the case table; every case must fail with its exact text.
    for (const auto& [parent, message] : cases) {
        EXPECT_EQ(fails("change_location", {{"newParent", parent}}), message) << parent;
    }
    // No refusal touched the old folder, wrote a location, or created anything at the target.
    EXPECT_EQ(tree_of(current), before);
    EXPECT_FALSE(fs::exists(location_file()));
    // The link into attachments did not lead to a data folder being made inside the old one.
    EXPECT_FALSE(fs::exists(current / "attachments" / "Ferrowyn"));
    // The text before the NUL names an existing empty folder, yet nothing was made in it.
    EXPECT_TRUE(fs::is_empty(tmp.path() / "before-nul"));
    expect_old_store_working();
    // A missing or non-string argument is refused with a text that names the argument.
    EXPECT_NE(fails("change_location", Json::object()).find("newParent"), std::string::npos);
    EXPECT_NE(fails("change_location", {{"newParent", 3}}).find("newParent"), std::string::npos);
}

// A file where the new data folder should go makes the copy fail with the copy prefix and a
// reason, and the old store keeps working.
TEST_F(LocationTest, AFileNamedFerrowynMakesTheCopyFail) {
    const Tree before = tree_of(current);
    fs::create_directories(tmp.path() / "p");
    ASSERT_TRUE(write_file_atomic(tmp.path() / "p" / "Ferrowyn", "a file").ok());
    const std::string e = fails("change_location", {{"newParent", (tmp.path() / "p").string()}});
    EXPECT_EQ(e.rfind("复制数据失败：", 0), 0u) << e;
    EXPECT_GT(e.size(), std::string("复制数据失败：").size());
    EXPECT_EQ(tree_of(current), before);
    EXPECT_FALSE(fs::exists(location_file()));
    expect_old_store_working();
}

// A dangling link deep in the tree makes the copy fail with the OS error. The old store stays in
// use and writable. The partial copy is left behind, so the same parent is refused next time as
// non-empty.
TEST_F(LocationTest, ACopyThatFailsPartWayLeavesTheOldStoreUntouched) {
    // A dangling link deep in the folder cannot be copied as a file.
    fs::create_directories(current / "zzz" / "sub");
    fs::create_symlink(tmp.path() / "nowhere", current / "zzz" / "sub" / "dangling");
    const Tree before = tree_of(current);
    const fs::path parent = tmp.path() / "p";
    fs::create_directories(parent);

    EXPECT_EQ(fails("change_location", {{"newParent", parent.string()}}),
              "复制数据失败：No such file or directory (os error 2)");
    EXPECT_EQ(tree_of(current), before);
    EXPECT_FALSE(fs::exists(location_file()));
    expect_old_store_working();
    ok("add_fragment", {{"content", "still here"}, {"tags", Json::array()}});

    // The partial copy stays and makes the same parent non-empty.
    EXPECT_TRUE(fs::is_directory(parent / "Ferrowyn" / "zzz"));
    EXPECT_EQ(fails("change_location", {{"newParent", parent.string()}}), "目标位置已存在非空的 Ferrowyn 文件夹");
    EXPECT_EQ(ok("data_root"), current.string());
}

// Counts the fragments of a database file read alone: a copy of it in a
// folder of its own, with no WAL file beside it.
long long fragments_in_main_file_alone(const fs::path& db_file, const fs::path& scratch) {
    // Copying into a folder of its own leaves any WAL file behind, so the count shows only rows in
    // the main file. Gives -1 when opening, preparing or stepping fails.
    fs::create_directories(scratch);
    fs::copy_file(db_file, scratch / "ferrowyn.db", fs::copy_options::overwrite_existing);
    auto conn = Connection::open((scratch / "ferrowyn.db").string());
    if (!conn) return -1;
    auto stmt = (*conn)->prepare("SELECT count(*) FROM fragments");
    if (!stmt || !stmt->step().ok()) return -1;
    return stmt->column_int_unchecked(0);
}

// Another tool switched the database to WAL (the mode stays in the file).
void switch_to_wal(const fs::path& db_file) {
    // The mode is set through a separate connection that closes when the function returns. ASSERT
    // only ends this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    auto tool = Connection::open(db_file.string());
    ASSERT_TRUE(tool.ok()) << tool.error();
    ASSERT_TRUE((*tool)->execute_batch("PRAGMA journal_mode=WAL").ok());
}

// One fragment from setup plus 20 here makes 21. The precondition shows that some of these rows
// are only in the WAL. After the move, the copied main file alone holds all 21, still in WAL mode,
// and the integrity check passes.
TEST_F(LocationTest, AMoveInWalModeKeepsTheRowsThatAreOnlyInTheWal) {
    ASSERT_NO_FATAL_FAILURE(switch_to_wal(current / "ferrowyn.db"));
    for (int i = 0; i < 20; ++i) ok("add_fragment", {{"content", "wal " + std::to_string(i)}, {"tags", Json::array()}});
    ASSERT_GT(fs::file_size(current / "ferrowyn.db-wal"), 0u);
    ASSERT_LT(fragments_in_main_file_alone(current / "ferrowyn.db", tmp.path() / "before"), 21)
        << "the rows were meant to be in the WAL only";

    const fs::path parent = tmp.path() / "p";
    fs::create_directories(parent);
    ok("change_location", {{"newParent", parent.string()}});
    const fs::path target = parent / "Ferrowyn";
    // The copied main file holds every row by itself, the mode came along,
    // and the store answers with all of them from the new folder.
    EXPECT_EQ(fragments_in_main_file_alone(target / "ferrowyn.db", tmp.path() / "after"), 21);
    EXPECT_FALSE(fs::exists(current));
    EXPECT_EQ(ok("list_fragments", {{"filter", "__all"}}).size(), 21u);
    // Locks the store to query its connection directly.
    auto guard = db->lock();
    ASSERT_TRUE(guard.ok());
    EXPECT_EQ(integrity_check(guard->conn()), "ok");
    auto mode = guard->conn().prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode.ok() && mode->step().ok());
    EXPECT_EQ(mode->column_view(0), "wal");
}

// An open read transaction in another connection keeps the WAL from being emptied, so the move
// fails with "database is locked" and the store stays put with 1 + 1 + 5 = 7 rows. After the
// reader commits and is dropped, the move succeeds with all 7 rows in the main file.
TEST_F(LocationTest, AWalThatAReaderKeepsFromBeingEmptiedFailsTheMoveAndLosesNothing) {
    ASSERT_NO_FATAL_FAILURE(switch_to_wal(current / "ferrowyn.db"));
    ok("add_fragment", {{"content", "first"}, {"tags", Json::array()}});
    // A reader in another connection holds an older state of the database,
    // so the WAL frames after it cannot be moved into the main file.
    auto reader = Connection::open((current / "ferrowyn.db").string());
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE((*reader)->execute_batch("BEGIN; SELECT count(*) FROM fragments;").ok());
    for (int i = 0; i < 5; ++i) ok("add_fragment", {{"content", "later"}, {"tags", Json::array()}});
    const fs::path parent = tmp.path() / "p";
    fs::create_directories(parent);

    EXPECT_EQ(fails("change_location", {{"newParent", parent.string()}}), "复制数据失败：database is locked");
    EXPECT_FALSE(fs::exists(location_file()));
    EXPECT_EQ(ok("data_root"), current.string());
    EXPECT_EQ(ok("list_fragments", {{"filter", "__all"}}).size(), 7u);

    // Once the reader is done the move goes through with every row.
    ASSERT_TRUE((*reader)->execute_batch("COMMIT").ok());
    // Releases the reader's connection before the retry.
    reader->reset();
    ok("change_location", {{"newParent", parent.string()}});
    EXPECT_EQ(fragments_in_main_file_alone(parent / "Ferrowyn" / "ferrowyn.db", tmp.path() / "after"), 7);
}

// When the location cannot be written, the data has already been copied and this run uses the new
// folder, but the old folder is kept whole and the error is the config error.
TEST_F(LocationTest, FailedLocationWriteKeepsBothFolders) {
    const Tree before = tree_of(current);
    const fs::path parent = tmp.path() / "p";
    fs::create_directories(parent);
    app->config_dir_error = "config folder unavailable";

    EXPECT_EQ(fails("change_location", {{"newParent", parent.string()}}), "config folder unavailable");
    EXPECT_EQ(ok("data_root"), (parent / "Ferrowyn").string());
    EXPECT_EQ(tree_of(current), before);
    EXPECT_TRUE(fs::is_regular_file(parent / "Ferrowyn" / "ferrowyn.db"));
}

// The guard is still alive when the exception leaves the block, which marks the lock as failed.
// After that, both commands answer kPoisonedText and no folder is made at the target.
TEST_F(LocationTest, PoisonedLockChangesNothing) {
    const Tree before = tree_of(current);
    try {
        auto guard = db->lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    fs::create_directories(tmp.path() / "p");
    EXPECT_EQ(fails("change_location", {{"newParent", (tmp.path() / "p").string()}}), kPoisonedText);
    EXPECT_EQ(fails("db_location"), kPoisonedText);
    EXPECT_FALSE(fs::exists(tmp.path() / "p" / "Ferrowyn"));
    EXPECT_EQ(tree_of(current), before);
}

// Picker answers are used in order. Invalid UTF-8 becomes U+FFFD, no choice gives null, and a call
// past the last answer is still counted and gives null. open_path hands the text on unchanged; any
// NUL is refused before the opener is called, and the opener's error is passed through.
TEST_F(LocationTest, PickerOpenerAndDatabasePath) {
    EXPECT_EQ(ok("db_location"), (current / "ferrowyn.db").string());

    app->picker_answers = {fs::path("/chosen/folder"), fs::path("/bad\xFF" "name"), std::nullopt};
    EXPECT_EQ(ok("pick_folder"), "/chosen/folder");
    EXPECT_EQ(ok("pick_folder"), "/bad\uFFFDname");
    EXPECT_EQ(ok("pick_folder"), nullptr);
    EXPECT_EQ(ok("pick_folder"), nullptr);  // closed without a choice
    EXPECT_EQ(app->picker_calls, 4);

    for (const char* target : {"/a folder/with spaces", "https://example.com/?q=1&x=\"y\"", "  ;rm -rf ~ "}) {
        EXPECT_EQ(ok("open_path", {{"path", target}}), nullptr);
    }
    // The opener would get only the text before a NUL.
    EXPECT_EQ(fails("open_path", {{"path", std::string("/a folder\0/other", 16)}}), "非法路径");
    EXPECT_EQ(fails("open_path", {{"path", std::string(1, '\0')}}), "非法路径");
    EXPECT_EQ(app->opened, (std::vector<std::string>{"/a folder/with spaces", "https://example.com/?q=1&x=\"y\"",
                                                     "  ;rm -rf ~ "}));
    app->open_error = "No such file or directory (os error 2)";
    EXPECT_EQ(fails("open_path", {{"path", "/x"}}), "No such file or directory (os error 2)");
    EXPECT_NE(fails("open_path", Json::object()).find("path"), std::string::npos);
}

// "View backups" on a data folder that has no snapshot yet: the opener gets
// the folder, made as the data folder's other folders are; a folder of the
// same name elsewhere is handed on as it is.
TEST_F(LocationTest, TheSnapshotFolderIsMadeBeforeTheOpenerGetsIt) {
    // umask 0 makes the checked mode exactly what the code asks for, 0700. Only the current data
    // folder's snapshot folder is made; a same-named folder elsewhere is not. An existing folder
    // keeps its mode, here 0750.
    fs::remove_all(current / ".snapshots");
    const mode_t old_mask = ::umask(0);
    const std::string snapshots = (current / ".snapshots").string();
    const std::string elsewhere = (tmp.path() / "old" / ".snapshots").string();
    EXPECT_EQ(ok("open_path", {{"path", snapshots}}), nullptr);
    EXPECT_EQ(ok("open_path", {{"path", elsewhere}}), nullptr);
    struct stat st{};
    ASSERT_EQ(::stat(snapshots.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(fs::exists(elsewhere));
    // Once there, it stays as it is.
    ASSERT_EQ(::chmod(snapshots.c_str(), 0750), 0);
    EXPECT_EQ(ok("open_path", {{"path", snapshots}}), nullptr);
    ::umask(old_mask);
    EXPECT_EQ(app->opened, (std::vector<std::string>{snapshots, elsewhere, snapshots}));
    ASSERT_EQ(::stat(snapshots.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// The folder is renamed away under a live connection; saving an image or exporting fails with the
// OS error instead of making the folder again.
TEST_F(LocationTest, AStoreWhoseFolderWasMovedAwayBringsNothingBack) {
    // What another instance's move leaves to this one: a connection to a
    // data folder that is gone. Saving an image or exporting must not make
    // the folder again.
    ASSERT_EQ(::rename(current.c_str(), (tmp.path() / "moved away").c_str()), 0);
    EXPECT_EQ(fails("save_attachment", {{"data", "aGVsbG8="}, {"ext", "png"}}),
              "No such file or directory (os error 2)");
    EXPECT_EQ(fails("export_data", {{"scope", "all"}, {"format", "json"}}), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(current));
}

// A data folder whose ferrowyn.db is a link to a file in another folder that
// holds other files of the user.
class LinkedDatabaseTest : public StoreFixture {
protected:
    // The database file in the data folder is a link to a file inside home, next to a file of the
    // user's.
    void SetUp() override {
        StoreFixture::SetUp();
        home = tmp.path() / "home";
        fs::create_directories(home);
        ASSERT_TRUE(write_file_atomic(home / "notes.txt", "the user's own file").ok());
        current = tmp.path() / "old" / "Ferrowyn";
        fs::create_directories(current / "attachments");
        fs::create_symlink(home / "store.db", current / "ferrowyn.db");
        auto conn = open_database(current);
        ASSERT_TRUE(conn.ok()) << conn.error();
        db = std::make_unique<DbState>(std::move(conn).value());
        state.db = db.get();
    }
    fs::path home, current;
};

// The move copies the linked database as a regular file and nothing else from home. symlink_status
// checks that no entry, not even a link, is left at the old path.
TEST_F(LinkedDatabaseTest, TheMoveTakesTheDataFolderAndLeavesTheLinkedFolderAlone) {
    EXPECT_EQ(ok("data_root"), current.string());
    EXPECT_EQ(ok("db_location"), (current / "ferrowyn.db").string());
    ok("add_fragment", {{"content", "kept"}, {"tags", Json::array()}});
    const Tree home_before = tree_of(home);

    const fs::path parent = tmp.path() / "p";
    fs::create_directories(parent);
    const fs::path target = parent / "Ferrowyn";
    EXPECT_EQ(ok("change_location", {{"newParent", parent.string()}}), target.string());

    // Only the data folder moved: the folder the link points into is as it was.
    EXPECT_FALSE(fs::exists(fs::symlink_status(current)));
    EXPECT_EQ(tree_of(home), home_before);
    EXPECT_FALSE(fs::exists(target / "notes.txt"));
    EXPECT_FALSE(fs::exists(target / "store.db"));
    // The moved database is a file of its own with the fragment in it.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target / "ferrowyn.db")));
    EXPECT_EQ(ok("data_root"), target.string());
    EXPECT_EQ(ok("list_fragments", {{"filter", "__all"}})[0]["content"], "kept");
}

// --- through the harness, across a restart ---

struct HarnessEnv {
    // Used as HOME, XDG_CONFIG_HOME and XDG_DATA_HOME of the harness process.
    fs::path home, config, data;
};

// Runs `ferrowyn-harness invoke` on the requests, each given as (name, call);
// the replies by name. The calls carry no id, so each reply names its line.
std::map<std::string, Json> run_harness(const HarnessEnv& env,
                                        const std::vector<std::pair<std::string, Json>>& requests) {
    // The request and reply files sit beside home, in the test's temporary folder.
    const fs::path in = env.home.parent_path() / "requests.jsonl";
    const fs::path out = env.home.parent_path() / "replies.jsonl";
    {
        std::ofstream f(in);
        // One request per line.
        for (const auto& r : requests) f << r.second.dump() << "\n";
    }
    // Paths are single-quoted for the shell, and stderr goes into the reply file, so any line that
    // is not JSON fails the parse check below.
    const std::string cmd = "env HOME='" + env.home.string() + "' XDG_CONFIG_HOME='" + env.config.string() +
                            "' XDG_DATA_HOME='" + env.data.string() + "' '" FERROWYN_HARNESS_PATH "' invoke < '" +
                            in.string() + "' > '" + out.string() + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << cmd;
    std::map<std::string, Json> replies;
    std::ifstream f(out);
    std::string line;
    while (std::getline(f, line)) {
        // Parses without throwing; a bad line becomes discarded.
        Json j = Json::parse(line, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << line;
        // A reply's id is the zero-based index of its request line, mapped back to the request's
        // name; replies without a valid id are dropped.
        if (j.is_object() && j.contains("id") && j["id"].is_number_unsigned() &&
            j["id"].get<std::size_t>() < requests.size()) {
            replies[requests[j["id"].get<std::size_t>()].first] = j;
        }
    }
    return replies;
}

// Records a failure and gives null when the reply is missing. It also checks that the reply is ok,
// then gives its value, or null if there is none.
Json value_of(const std::map<std::string, Json>& replies, const std::string& id) {
    auto it = replies.find(id);
    if (it == replies.end()) {
        ADD_FAILURE() << "no reply " << id;
        return nullptr;
    }
    EXPECT_EQ(it->second["ok"], true) << it->second.dump();
    return it->second.value("value", Json());
}

// The first run adds data, moves it and reads the new paths. The second run uses the same
// environment and must open the moved folder from location.txt and find the fragment and image
// there.
TEST(LocationHarness, ARestartOpensTheMovedFolder) {
    TempDir tmp;
    const HarnessEnv env{tmp / "home", tmp / "config", tmp / "xdg-data"};
    fs::create_directories(env.home);
    const fs::path parent = tmp / "moved";
    fs::create_directories(parent);
    const fs::path old_dir = env.home / "Ferrowyn";
    const fs::path new_dir = parent / "Ferrowyn";

    auto first = run_harness(env, {
        {"add", {{"cmd", "add_fragment"}, {"args", {{"content", "survives"}, {"tags", {"a"}}}}}},
        {"img", {{"cmd", "save_attachment"}, {"args", {{"data", "aGk="}, {"ext", "jpg"}}}}},
        {"exp", {{"cmd", "export_data"}, {"args", {{"scope", "all"}, {"format", "txt"}}}}},
        {"move", {{"cmd", "change_location"}, {"args", {{"newParent", parent.string()}}}}},
        {"db", {{"cmd", "db_location"}}},
        {"root", {{"cmd", "data_root"}}},
    });
    const std::string image = value_of(first, "img");
    // The name ends with "-0.jpg".
    EXPECT_EQ(image.substr(image.rfind('-')), "-0.jpg");  // the first save of a run gets n = 0
    EXPECT_EQ(value_of(first, "move"), new_dir.string());
    EXPECT_EQ(value_of(first, "db"), (new_dir / "ferrowyn.db").string());
    EXPECT_EQ(value_of(first, "root"), new_dir.string());
    EXPECT_FALSE(fs::exists(old_dir));
    // The location file is kept under the app identifier in the config home.
    auto loc = read_file(env.config / kAppIdentifier / "location.txt");
    ASSERT_TRUE(loc.ok());
    EXPECT_EQ(*loc, new_dir.string());
    const std::string export_dir = value_of(first, "exp");
    // The export folder's name is found again under the new folder's exports.
    EXPECT_TRUE(fs::is_regular_file(new_dir / "exports" / fs::path(export_dir).filename() / "收集箱.txt"));

    auto second = run_harness(env, {
        {"root", {{"cmd", "data_root"}}},
        {"list", {{"cmd", "list_fragments"}, {"args", {{"filter", "__all"}}}}},
        {"read", {{"cmd", "read_attachment"}, {"args", {{"rel", image}}}}},
        {"img", {{"cmd", "save_attachment"}, {"args", {{"data", ""}, {"ext", "png"}}}}},
    });
    EXPECT_EQ(value_of(second, "root"), new_dir.string());
    const Json list = value_of(second, "list");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["content"], "survives");
    EXPECT_EQ(value_of(second, "read"), "data:image/jpeg;base64,aGk=");
    const std::string again = value_of(second, "img");
    // The counter starts again in the new run, so this image also ends with "-0".
    EXPECT_EQ(again.substr(again.rfind('-')), "-0.png");
    EXPECT_FALSE(fs::exists(old_dir));
}

// The config home is a file, so the move reports error 20 after the copy. The running store has
// already switched to the new folder, but the restart opens the old one, and its list has only
// "old"; "new only" went to the new folder.
TEST(LocationHarness, AFailedLocationWriteRestartsInTheOldFolder) {
    TempDir tmp;
    // The config home is a file: location.txt can be neither read nor written.
    const HarnessEnv env{tmp / "home", tmp / "config-file", tmp / "xdg-data"};
    fs::create_directories(env.home);
    ASSERT_TRUE(write_file_atomic(env.config, "not a folder").ok());
    const fs::path parent = tmp / "moved";
    fs::create_directories(parent);

    auto first = run_harness(env, {
        {"add", {{"cmd", "add_fragment"}, {"args", {{"content", "old"}, {"tags", Json::array()}}}}},
        {"move", {{"cmd", "change_location"}, {"args", {{"newParent", parent.string()}}}}},
        {"root", {{"cmd", "data_root"}}},
        {"add2", {{"cmd", "add_fragment"}, {"args", {{"content", "new only"}, {"tags", Json::array()}}}}},
    });
    ASSERT_TRUE(first.count("move"));
    EXPECT_EQ(first["move"]["ok"], false);
    EXPECT_EQ(first["move"]["error"], "Not a directory (os error 20)");
    EXPECT_EQ(value_of(first, "root"), (parent / "Ferrowyn").string());
    EXPECT_TRUE(fs::is_regular_file(env.home / "Ferrowyn" / "ferrowyn.db"));

    auto second = run_harness(env, {
        {"root", {{"cmd", "data_root"}}},
        {"list", {{"cmd", "list_fragments"}, {"args", {{"filter", "__all"}}}}},
    });
    EXPECT_EQ(value_of(second, "root"), (env.home / "Ferrowyn").string());
    const Json list = value_of(second, "list");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["content"], "old");
}

}  // namespace
}  // namespace fw

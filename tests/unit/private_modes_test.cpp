// The folders and files the program makes are its user's alone, whatever the
// umask: folders 0700, files 0600, in the data folder, the config folder and
// a moved data folder alike. What the user made keeps its mode.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "main/startup.h"
#include "support/store_fixture.h"
#include "util/fs.h"

namespace fw {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return 01000000;  // shows as missing
    return st.st_mode & 07777;
}

// Every folder (from `root` down) whose mode is not 0700 and every file whose
// mode is not 0600, as "path mode".
std::vector<std::string> not_private(const fs::path& root) {
    std::vector<std::string> out;
    auto check = [&](const fs::path& p) {
        const bool dir = fs::is_directory(fs::symlink_status(p));
        const unsigned want = dir ? 0700 : 0600;
        if (mode_of(p) != want) {
            char m[16];
            std::snprintf(m, sizeof m, "%o", mode_of(p));
            out.push_back(fs::relative(p, root.parent_path()).string() + " " + m);
        }
    };
    check(root);
    for (const auto& e : fs::recursive_directory_iterator(root)) check(e.path());
    return out;
}

// The first entry of `dir` (a file or folder made by the program), or none.
std::optional<fs::path> only_entry(const fs::path& dir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) return e.path();
    return std::nullopt;
}

// The store as the program starts it: the data folder $HOME/Ferrowyn and the
// config folder with missing parents, both left to the program to create,
// under the usual umask 022.
class PrivateModes : public StoreFixture {
protected:
    void SetUp() override {
        saved_umask = ::umask(022);
        if (const char* h = std::getenv("HOME")) saved_home = h;
        home = tmp.path() / "home";
        fs::create_directories(home);  // the user's, 0755
        ::setenv("HOME", home.c_str(), 1);
        data_dir = home / "Ferrowyn";
        xdg = tmp.path() / "xdg";
        config_dir = xdg / "config" / "com.ferrowyn.dev";
        app = std::make_unique<TestAppHandle>(config_dir);
    }

    void TearDown() override {
        if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
        else ::unsetenv("HOME");
        ::umask(saved_umask);
    }

    void start() {
        auto conn = open_store(*app);
        ASSERT_TRUE(conn.ok()) << conn.error();
        db = std::make_unique<DbState>(std::move(conn).value());
        state = ManagedState{db.get(), &hotkey};
    }

    // Opens the store again, as the next start does (the first reopen of an
    // existing database takes a snapshot).
    void restart() {
        db.reset();
        start();
    }

    mode_t saved_umask = 0;
    std::optional<std::string> saved_home;
    fs::path home, xdg;
};

TEST_F(PrivateModes, EveryFileAndFolderTheProgramWritesIsPrivateAndStaysSoAfterAMove) {
    ASSERT_NO_FATAL_FAILURE(start());
    ok("add_fragment", {{"content", "one #a"}, {"tags", {"a"}}});
    ok("save_attachment", {{"data", "aGVsbG8="}, {"ext", "png"}});
    ok("export_data", {{"scope", "all"}, {"format", "json"}});
    ok("export_data", {{"scope", "all"}, {"format", "md"}});
    ok("set_lock_password", {{"new", "pw"}});
    ok("set_hotkey", {{"accel", "Ctrl+Alt+K"}});
    ok("set_ai_config", {{"config", {{"enabled", false}}}});
    ASSERT_NO_FATAL_FAILURE(restart());
    // A database that another tool switched to WAL keeps its -wal and -shm
    // files while the connection is open; they take the database's mode.
    {
        auto guard = db->lock();
        ASSERT_TRUE(guard.ok());
        ASSERT_TRUE(guard->conn().execute_batch("PRAGMA journal_mode=WAL").ok());
    }
    ok("add_fragment", {{"content", "two"}, {"tags", Json::array()}});

    // Every kind is there, so that the walk below looks at each.
    for (const char* rel : {"ferrowyn.db", "ferrowyn.db-wal", "ferrowyn.db-shm", "attachments", "exports"}) {
        EXPECT_TRUE(fs::exists(data_dir / rel)) << rel;
    }
    const auto snapshot = only_entry(data_dir / ".snapshots");
    ASSERT_TRUE(snapshot) << "no snapshot taken";
    const auto month = only_entry(data_dir / "attachments");
    ASSERT_TRUE(month && only_entry(*month)) << "no image saved";
    const auto exported = only_entry(data_dir / "exports");
    ASSERT_TRUE(exported);
    EXPECT_TRUE(fs::exists(*exported / "ferrowyn.json"));
    for (const char* name : {"lock.hash", "hotkey.txt", "ai.json"}) {
        EXPECT_TRUE(fs::exists(config_dir / name)) << name;
    }

    EXPECT_EQ(not_private(data_dir), std::vector<std::string>{});
    // The config folder and the two parents the program made for it.
    EXPECT_EQ(not_private(xdg), std::vector<std::string>{});
    EXPECT_EQ(mode_of(home), 0755u) << "the home folder is the user's";

    // A file the user put into the data folder is copied private too, and the
    // parent the user chose keeps its mode.
    ASSERT_TRUE(write_file(data_dir / "note.txt", "mine").ok());
    ASSERT_EQ(::chmod((data_dir / "note.txt").c_str(), 0644), 0);
    const fs::path parent = tmp.path() / "parent";
    fs::create_directories(parent);
    ok("change_location", {{"newParent", parent.string()}});
    const fs::path moved = parent / "Ferrowyn";
    ASSERT_TRUE(fs::exists(moved / "ferrowyn.db"));
    ASSERT_TRUE(fs::exists(moved / "note.txt"));
    ASSERT_TRUE(fs::exists(moved / ".snapshots" / snapshot->filename()));
    ok("add_fragment", {{"content", "three"}, {"tags", Json::array()}});
    ok("save_attachment", {{"data", "aGVsbG8="}, {"ext", "png"}});
    EXPECT_EQ(not_private(moved), std::vector<std::string>{});
    EXPECT_EQ(mode_of(config_dir / "location.txt"), 0600u);
    EXPECT_EQ(mode_of(parent), 0755u) << "the chosen parent is the user's";
}

TEST_F(PrivateModes, FoldersTheUserMadeKeepTheirModes) {
    // A data folder that is there already, and an empty Ferrowyn folder the
    // user made to move into: both stay as they were, while what the program
    // makes inside them is private.
    fs::create_directories(data_dir);
    fs::create_directories(config_dir);
    ASSERT_NO_FATAL_FAILURE(start());
    ok("add_fragment", {{"content", "one"}, {"tags", Json::array()}});
    EXPECT_EQ(mode_of(data_dir), 0755u);
    EXPECT_EQ(mode_of(config_dir), 0755u);
    EXPECT_EQ(mode_of(data_dir / "attachments"), 0700u);
    EXPECT_EQ(mode_of(data_dir / "ferrowyn.db"), 0600u);

    const fs::path parent = tmp.path() / "parent";
    fs::create_directories(parent / "Ferrowyn");
    ok("change_location", {{"newParent", parent.string()}});
    EXPECT_EQ(mode_of(parent / "Ferrowyn"), 0755u);
    EXPECT_EQ(mode_of(parent / "Ferrowyn" / "attachments"), 0700u);
    EXPECT_EQ(mode_of(parent / "Ferrowyn" / "ferrowyn.db"), 0600u);
    EXPECT_EQ(mode_of(config_dir / "location.txt"), 0600u);
}

}  // namespace
}  // namespace fw

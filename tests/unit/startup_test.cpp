// The start's choice of the data folder and its clearing of what killed
// writers left: only an absolute path in location.txt names a data folder,
// and only the program's own temporary files whose writer has ended go.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <set>

#include "main/location.h"
#include "main/startup.h"
#include "platform/config_dir.h"
#include "support/temp_dir.h"
#include "support/test_app_handle.h"
#include "util/app_identity.h"
#include "util/fs.h"

namespace fw {
namespace {

namespace fs = std::filesystem;

// Runs with the working folder `dir`, and back.
struct InFolder {
    explicit InFolder(const fs::path& dir) : old(fs::current_path()) { fs::current_path(dir); }
    ~InFolder() { fs::current_path(old); }
    fs::path old;
};

TEST(StartupChoice, OnlyAnAbsolutePathInLocationTxtNamesTheDataFolder) {
    TempDir tmp;
    const fs::path work = fs::canonical(tmp.path());
    fs::create_directories(work / "rel" / "Ferrowyn");
    fs::create_directories(work / "abs" / "Ferrowyn");
    TestAppHandle app(work / "config" / kAppIdentifier);
    auto home = resolve_home_dir();
    ASSERT_TRUE(home.ok()) << home.error();
    const fs::path fallback = *home / "Ferrowyn";
    struct Case {
        std::string text;
        fs::path chosen;
    } cases[] = {
        {(work / "abs" / "Ferrowyn").string(), work / "abs" / "Ferrowyn"},
        {" " + (work / "abs" / "Ferrowyn").string() + "\n", work / "abs" / "Ferrowyn"},
        // Each of these names an existing folder from the working folder.
        {"rel/Ferrowyn", fallback},
        {"./rel/Ferrowyn", fallback},
        {"rel/../rel/Ferrowyn", fallback},
        {".", fallback},
        {"~", fallback},
    };
    InFolder in(work);
    fs::create_directories(work / "~");
    for (const Case& c : cases) {
        fs::create_directories(*app.app_config_dir());
        std::ofstream(*app.app_config_dir() / "location.txt", std::ios::trunc) << c.text;
        auto chosen = choose_data_dir(app);
        ASSERT_TRUE(chosen.ok()) << chosen.error();
        EXPECT_EQ(*chosen, c.chosen) << "location.txt: " << c.text;
    }
}

// The id of a process that has ended: a child that exits at once, reaped.
pid_t gone_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

TEST(StartupTemporaries, TheStartRemovesTheTemporaryFilesOfEndedWritersAndNothingElse) {
    TempDir tmp;
    const fs::path data = tmp.path() / "data" / "Ferrowyn";
    const fs::path config = tmp.path() / "config" / kAppIdentifier;
    TestAppHandle app(config);
    ASSERT_TRUE(save_location(app, data).ok());
    const fs::path month = data / "attachments" / "2026-12";
    const fs::path exported = data / "exports" / "ferrowyn-export-20261217-101500";
    for (const auto& d : {month, exported}) fs::create_directories(d);

    const std::string gone = std::to_string(gone_pid());
    const std::string alive = std::to_string(::getpid());
    // What each writer leaves when it is killed before its rename.
    const std::vector<std::string> stale = {
        ".lock.hash.tmp-" + gone + "-123456",
        ".hotkey.txt.tmp-" + gone + "-9",
        ".fw-" + gone + "-987654321.tmp",
    };
    // Names of a writer still running, names of other programs and near
    // misses; and a link and a folder of a stale name.
    const std::vector<std::string> kept = {
        ".hotkey.txt.tmp-" + alive + "-9",
        ".fw-" + alive + "-1.tmp",
        ".fw-" + gone + ".tmp",
        ".fw-" + gone + "-x.tmp",
        "fw-" + gone + "-1.tmp",
        ".notes.tmp-abc-1",
        "hotkey.txt.tmp-" + gone + "-9",
        "notes.txt",
    };
    for (const auto& dir : {config, month, exported}) {
        for (const auto& n : stale) std::ofstream(dir / n) << "half written";
        for (const auto& n : kept) std::ofstream(dir / n) << "someone's";
        fs::create_symlink(tmp.path() / "outside", dir / (".fw-" + gone + "-2.tmp"));
        fs::create_directories(dir / (".fw-" + gone + "-3.tmp"));
    }
    std::ofstream(tmp.path() / "outside") << "kept";

    auto conn = open_store(app);
    ASSERT_TRUE(conn.ok()) << conn.error();
    for (const auto& dir : {config, month, exported}) {
        std::set<std::string> want(kept.begin(), kept.end());
        want.insert(".fw-" + gone + "-2.tmp");
        want.insert(".fw-" + gone + "-3.tmp");
        if (dir == config) want.insert("location.txt");
        EXPECT_EQ(names_in(dir), want) << dir;
    }
    EXPECT_TRUE(fs::exists(tmp.path() / "outside"));
}

TEST(StartupTemporaries, TheWriterOfATemporaryNameIsReadFromEachKindOfName) {
    const struct {
        const char* name;
        std::optional<pid_t> writer;
    } cases[] = {
        {".ai.json.tmp-4242-77", 4242},
        {".location.txt.tmp-17-0", 17},
        {".fw-31337-5.tmp", 31337},
        {".ferrowyn-20261217-101500-808.tmp", 808},
        {".ferrowyn-20261217-101500-.tmp", std::nullopt},
        {".ferrowyn-2026121-101500-808.tmp", std::nullopt},
        {".fw--5.tmp", std::nullopt},
        {".fw-0-5.tmp", std::nullopt},
        {".fw-99999999999-5.tmp", std::nullopt},
        {".tmp-12-3", std::nullopt},
        {"ferrowyn.db", std::nullopt},
        {".x.tmp-12", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(temp_file_writer(c.name), c.writer) << c.name;
}

}  // namespace
}  // namespace fw

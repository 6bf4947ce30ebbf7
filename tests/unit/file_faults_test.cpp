// The file layer where the file system itself stands in the way: one that
// keeps no modes (FAT and exFAT sticks refuse chmod), and links another user
// planted inside the data folder. Neither may make the store unusable, and
// no write may follow such a link out of the data folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <filesystem>
#include <string>

#include "db/database.h"
#include "main/location.h"
#include "main/startup.h"
#include "support/store_fixture.h"
#include "util/fs.h"
#include "util/test_knobs.h"

namespace fw {
namespace {

namespace fs = std::filesystem;

// The refusal the fake file system gives every mode change, and how often
// it was asked.
int g_refusal = 0;
int g_mode_calls = 0;
int refuse_fchmod(int, mode_t) {
    ++g_mode_calls;
    errno = g_refusal;
    return -1;
}
int system_fsync(int fd) { return ::fsync(fd); }
constexpr test_knobs::FileCalls kRefusingModes{refuse_fchmod, system_fsync};

class NoModes : public StoreFixture, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        g_refusal = GetParam();
        g_mode_calls = 0;
        test_knobs::set_file_calls(&kRefusingModes);
    }
    void TearDown() override { test_knobs::set_file_calls(nullptr); }

    // Starts the store from the folder location.txt names, as the program does.
    Status start_from(const fs::path& folder) {
        TRY(save_location(*app, folder));
        TRY_ASSIGN(auto conn, open_store(*app));
        db = std::make_unique<DbState>(std::move(conn));
        state = ManagedState{db.get(), &hotkey};
        return {};
    }
};

TEST_P(NoModes, AStartAndAMoveGoOnWithoutTheModesTheFileSystemRefuses) {
    // A data folder on the stick that lacks its sub-folders.
    const fs::path stick = tmp.path() / "stick";
    fs::create_directories(stick / "Ferrowyn");
    const Status started = start_from(stick / "Ferrowyn");
    ASSERT_TRUE(started.ok()) << started.error();
    for (const char* sub : {"attachments", "exports"}) EXPECT_TRUE(fs::is_directory(stick / "Ferrowyn" / sub));
    ok("add_fragment", {{"content", "on the stick"}, {"tags", Json::array()}});
    ok("save_attachment", {{"data", "aGVsbG8="}, {"ext", "png"}});
    ok("export_data", {{"scope", "all"}, {"format", "json"}});

    // A move onto another folder of the stick.
    const fs::path other = tmp.path() / "stick2";
    fs::create_directories(other);
    ok("change_location", {{"newParent", other.string()}});
    EXPECT_TRUE(fs::exists(other / "Ferrowyn" / "ferrowyn.db"));
    EXPECT_TRUE(fs::is_directory(other / "Ferrowyn" / "attachments"));
    EXPECT_EQ(ok("list_fragments", {{"filter", "__all"}}).size(), 1u);
    EXPECT_GT(g_mode_calls, 0) << "the mode calls never reached the seam";
}

INSTANTIATE_TEST_SUITE_P(Refusals, NoModes, ::testing::Values(EPERM, ENOTSUP, EROFS, ENOSYS),
                         [](const auto& info) { return std::to_string(info.param); });

using ModeFailures = StoreFixture;

TEST_F(ModeFailures, AModeCallFailingForAnotherReasonStillFails) {
    g_refusal = EIO;
    test_knobs::set_file_calls(&kRefusingModes);
    const fs::path fresh = tmp.path() / "fresh";
    const Status made = create_private_dirs(fresh);
    test_knobs::set_file_calls(nullptr);
    EXPECT_EQ(made.ok() ? std::string("ok") : made.error(), os_error_text(EIO));
}

using PlantedLinks = StoreFixture;

TEST_F(PlantedLinks, AnExportsFolderThatIsALinkFailsTheExportAndNothingIsWrittenWhereItLeads) {
    ok("add_fragment", {{"content", "private"}, {"tags", Json::array()}});
    const fs::path elsewhere = tmp.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::remove_all(data_dir / "exports");
    fs::create_directory_symlink(elsewhere, data_dir / "exports");
    for (const char* format : {"json", "md", "txt"}) {
        EXPECT_EQ(fails("export_data", {{"scope", "all"}, {"format", format}}), os_error_text(ENOTDIR)) << format;
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(PlantedLinks, AFileLinkInTheExportFolderIsReplacedNotWrittenThrough) {
    ok("add_fragment", {{"content", "private"}, {"tags", Json::array()}});
    // The export folder of this very second made beforehand, with a link
    // where the export file goes.
    const std::string first = ok("export_data", {{"scope", "all"}, {"format", "json"}}).get<std::string>();
    const fs::path target = tmp.path() / "victim.txt";
    std::ofstream(target) << "untouched";
    fs::remove(fs::path(first) / "ferrowyn.json");
    fs::create_symlink(target, fs::path(first) / "ferrowyn.json");
    const std::string again = ok("export_data", {{"scope", "all"}, {"format", "json"}}).get<std::string>();
    EXPECT_EQ(*read_file(target), "untouched");
    EXPECT_FALSE(fs::is_symlink(fs::path(again) / "ferrowyn.json"));
}

TEST_F(PlantedLinks, ASnapshotFolderThatIsALinkGetsNoSnapshot) {
    db.reset();
    const fs::path elsewhere = tmp.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::remove_all(data_dir / ".snapshots");
    fs::create_directory_symlink(elsewhere, data_dir / ".snapshots");
    auto conn = open_database(data_dir);
    ASSERT_TRUE(conn.ok()) << conn.error();
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace fw

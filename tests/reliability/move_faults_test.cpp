// Faults injected into the data-folder move, the export and the attachment
// writes of a running harness: a file-size limit, a file in the way, a target
// without write permission, a database that cannot be opened in the target
// and a location.txt that cannot be written. After each, the store answers
// from the folder the move's outcome says, nothing of the old folder is lost,
// and a restart opens the right folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "db/database.h"
#include "db/records.h"
#include "main/dispatcher.h"
#include "support/store_fixture.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "util/app_identity.h"
#include "util/base64.h"
#include "util/fs.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using testing_support::ChildLimits;
using testing_support::Subprocess;

struct HarnessRun {
    std::vector<Json> replies;
    int status = 0;
};

// Every file under `root`, with its size, last-write time and content.
std::map<std::string, std::string> tree_state(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const auto rel = fs::relative(it->path(), root).string();
        if (it->is_directory()) {
            out[rel] = "<dir>";
            continue;
        }
        struct stat st{};
        ::stat(it->path().c_str(), &st);
        auto content = read_file(it->path());
        out[rel] = std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                   std::to_string(st.st_mtim.tv_nsec) + " #" +
                   (content ? std::to_string(std::hash<std::string>{}(*content)) : "<unreadable>");
    }
    return out;
}

class MoveFaults : public ::testing::Test {
protected:
    void SetUp() override {
        home = tmp.path() / "home";
        config = tmp.path() / "config";
        parent = tmp.path() / "parent";
        fs::create_directories(home);
        fs::create_directories(config);
        fs::create_directories(parent);
        env = {{"HOME", home.string()},
               {"XDG_CONFIG_HOME", config.string()},
               {"XDG_DATA_HOME", (tmp.path() / "xdg-data").string()},
               {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
    }

    fs::path old_dir() const { return home / "Ferrowyn"; }
    fs::path new_dir() const { return parent / "Ferrowyn"; }
    fs::path location_txt() const { return config / kAppIdentifier / "location.txt"; }

    HarnessRun run(const std::vector<Json>& calls, ChildLimits limits = {},
            std::map<std::string, std::string> extra_env = {}) {
        auto e = env;
        for (auto& [k, v] : extra_env) e[k] = v;
        Subprocess child({FERROWYN_HARNESS_PATH, "invoke"}, e, limits);
        EXPECT_TRUE(child.started());
        for (const auto& c : calls) child.write_line(c.dump());
        child.close_input();
        HarnessRun r;
        while (auto line = child.read_line(std::chrono::seconds(60))) {
            Json j = Json::parse(*line, nullptr, false);
            if (j.is_object() && !j.contains("event")) r.replies.push_back(std::move(j));
        }
        r.status = child.wait();
        return r;
    }

    static Json call(const std::string& cmd, Json args = Json::object()) {
        return Json{{"cmd", cmd}, {"args", std::move(args)}};
    }

    // A data folder with fragments, a 300 KB image and one export.
    void seed() {
        std::mt19937 rng(1);
        std::string image(300 * 1024, '\0');
        for (auto& ch : image) ch = static_cast<char>(rng());
        HarnessRun r = run({call("create_asset", {{"name", "Books"}}),
                     call("add_fragment", {{"content", "one #a"}, {"tags", {"a"}}, {"assetId", 1}}),
                     call("add_fragment", {{"content", "two"}, {"tags", Json::array()}}),
                     call("save_attachment", {{"data", base64_encode(image)}, {"ext", "png"}}),
                     call("export_data", {{"scope", "all"}, {"format", "md"}})});
        ASSERT_EQ(r.status, 0);
        for (const auto& rep : r.replies) ASSERT_TRUE(rep["ok"].get<bool>()) << rep.dump();
        settle();
    }

    // One more start takes the first snapshot of the existing database, so
    // that later starts leave the folder as it is.
    void settle(ChildLimits limits = {}) {
        ASSERT_EQ(run({}, limits).status, 0);
        before = tree_state(old_dir());
    }

    // The store answers from `dir` with the seeded fragments.
    void expect_store_in(const Json& data_root_reply, const Json& list_reply, const fs::path& dir) {
        ASSERT_TRUE(data_root_reply["ok"].get<bool>()) << data_root_reply.dump();
        EXPECT_EQ(data_root_reply["value"], dir.string());
        ASSERT_TRUE(list_reply["ok"].get<bool>()) << list_reply.dump();
        EXPECT_EQ(list_reply["value"].size(), 2u);
    }

    void expect_restart_opens(const fs::path& dir) {
        HarnessRun r = run({call("data_root"), call("list_fragments", {{"filter", "__all"}})});
        ASSERT_EQ(r.replies.size(), 2u);
        expect_store_in(r.replies[0], r.replies[1], dir);
    }

    // A second harness stores fragments in the folder while this one moves it.
    void second_writer_during_the_move(bool wal);

    TempDir tmp;
    fs::path home, config, parent;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> before;
};

TEST_F(MoveFaults, CopyFailingPartWayLeavesTheOldStoreWorking) {
    seed();
    // The 300 KB image cannot be written in full under a 100 KB file-size limit.
    HarnessRun r = run({call("change_location", {{"newParent", parent.string()}}), call("data_root"),
                 call("list_fragments", {{"filter", "__all"}})},
                ChildLimits{100 * 1024, std::nullopt});
    ASSERT_EQ(r.replies.size(), 3u);
    ASSERT_FALSE(r.replies[0]["ok"].get<bool>());
    EXPECT_EQ(r.replies[0]["error"].get<std::string>().rfind("复制数据失败：", 0), 0u) << r.replies[0].dump();
    expect_store_in(r.replies[1], r.replies[2], old_dir());
    EXPECT_EQ(tree_state(old_dir()), before);
    EXPECT_FALSE(fs::exists(location_txt()));
    expect_restart_opens(old_dir());

    // The partial copy stays, so the same parent is now refused as not empty.
    HarnessRun again = run({call("change_location", {{"newParent", parent.string()}})});
    EXPECT_EQ(again.replies.at(0)["error"], "目标位置已存在非空的 Ferrowyn 文件夹");
}

TEST_F(MoveFaults, FileNamedFerrowynInTheWay) {
    seed();
    std::ofstream(new_dir()) << "not a folder";
    HarnessRun r = run({call("change_location", {{"newParent", parent.string()}}), call("data_root"),
                 call("list_fragments", {{"filter", "__all"}})});
    ASSERT_EQ(r.replies.size(), 3u);
    EXPECT_EQ(r.replies[0]["error"].get<std::string>().rfind("复制数据失败：", 0), 0u) << r.replies[0].dump();
    expect_store_in(r.replies[1], r.replies[2], old_dir());
    EXPECT_EQ(tree_state(old_dir()), before);
    EXPECT_FALSE(fs::exists(location_txt()));
    expect_restart_opens(old_dir());
}

TEST_F(MoveFaults, TargetWithoutWritePermission) {
    // Permissions bind only a user who is not root: as root, run the harness
    // as the unprivileged "nobody" over a tree that user owns.
    std::optional<uid_t> uid;
    if (::geteuid() == 0) {
        uid = 65534;
        ::chmod(tmp.path().c_str(), 0755);
        for (const auto& d : {home, config, tmp.path() / "xdg-data"}) {
            fs::create_directories(d);
            ASSERT_EQ(::chown(d.c_str(), *uid, *uid), 0);
        }
    }
    ChildLimits as_user{std::nullopt, uid};
    HarnessRun seeded = run({call("add_fragment", {{"content", "one"}, {"tags", Json::array()}}),
                      call("add_fragment", {{"content", "two"}, {"tags", Json::array()}})},
                     as_user);
    ASSERT_EQ(seeded.status, 0);
    settle(as_user);
    ASSERT_EQ(::chmod(parent.c_str(), 0555), 0);  // owned by root (or by us): not writable for the harness

    HarnessRun r = run({call("change_location", {{"newParent", parent.string()}}), call("data_root"),
                 call("list_fragments", {{"filter", "__all"}})},
                as_user);
    ASSERT_EQ(r.replies.size(), 3u);
    const std::string e = r.replies[0].value("error", "");
    EXPECT_EQ(e.rfind("复制数据失败：", 0), 0u) << r.replies[0].dump();
    EXPECT_NE(e.find("Permission denied"), std::string::npos) << e;
    expect_store_in(r.replies[1], r.replies[2], old_dir());
    EXPECT_EQ(tree_state(old_dir()), before);
    EXPECT_FALSE(fs::exists(new_dir()));
    EXPECT_FALSE(fs::exists(location_txt()));
}

TEST_F(MoveFaults, DatabaseInTheTargetFailsToOpen) {
    seed();
    HarnessRun r = run({call("change_location", {{"newParent", parent.string()}}), call("data_root"),
                 call("list_fragments", {{"filter", "__all"}})},
                {}, {{"LD_PRELOAD", FERROWYN_FAULT_OPEN_LIB},
                     {"FERROWYN_FAULT_OPEN_SUFFIX", (new_dir() / "ferrowyn.db").string()}});
    ASSERT_EQ(r.replies.size(), 3u);
    EXPECT_EQ(r.replies[0].value("error", ""), "unable to open database file") << r.replies[0].dump();
    expect_store_in(r.replies[1], r.replies[2], old_dir());
    EXPECT_EQ(tree_state(old_dir()), before);
    // The target holds a full copy.
    EXPECT_TRUE(fs::exists(new_dir() / "ferrowyn.db"));
    EXPECT_TRUE(fs::exists(new_dir() / "attachments"));
    EXPECT_FALSE(fs::exists(location_txt()));
    expect_restart_opens(old_dir());
}

TEST_F(MoveFaults, LocationFileThatCannotBeWritten) {
    seed();
    fs::create_directories(location_txt());  // a folder where the file should go
    HarnessRun r = run({call("change_location", {{"newParent", parent.string()}}), call("data_root"),
                 call("list_fragments", {{"filter", "__all"}})});
    ASSERT_EQ(r.replies.size(), 3u);
    ASSERT_FALSE(r.replies[0]["ok"].get<bool>());
    EXPECT_FALSE(r.replies[0]["error"].get<std::string>().empty());
    // This run goes on with the new folder; both folders stay complete.
    expect_store_in(r.replies[1], r.replies[2], new_dir());
    EXPECT_EQ(tree_state(old_dir()), before);
    EXPECT_TRUE(fs::exists(new_dir() / "ferrowyn.db"));
    // The next start opens the old folder again.
    expect_restart_opens(old_dir());
}

TEST_F(MoveFaults, ExportAndAttachmentWritesFailingPartWay) {
    seed();
    const std::string big(200 * 1024, 'x');
    HarnessRun grow = run({call("add_fragment", {{"content", big}, {"tags", Json::array()}})});
    ASSERT_TRUE(grow.replies.at(0)["ok"].get<bool>());
    const auto db_before = read_file(old_dir() / "ferrowyn.db");
    ASSERT_TRUE(db_before.ok());

    // What the writes may not leave behind: a short image under its name,
    // an empty or short export file.
    const auto attachments_before = tree_state(old_dir() / "attachments");
    const auto exports_before = tree_state(old_dir() / "exports");

    std::string image(150 * 1024, 'y');
    HarnessRun r = run({call("export_data", {{"scope", "all"}, {"format", "txt"}}),
                 call("export_data", {{"scope", "all"}, {"format", "json"}}),
                 call("save_attachment", {{"data", base64_encode(image)}, {"ext", "png"}}),
                 call("list_fragments", {{"filter", "__all"}})},
                ChildLimits{100 * 1024, std::nullopt});
    ASSERT_EQ(r.replies.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(r.replies[i]["ok"].get<bool>()) << r.replies[i].dump();
        EXPECT_EQ(r.replies[i].value("error", ""), "File too large (os error 27)") << r.replies[i].dump();
    }
    ASSERT_TRUE(r.replies[3]["ok"].get<bool>());
    EXPECT_EQ(r.replies[3]["value"].size(), 3u);
    EXPECT_EQ(*read_file(old_dir() / "ferrowyn.db"), *db_before);
    EXPECT_EQ(tree_state(old_dir() / "attachments"), attachments_before);
    // The failed exports leave their folder (as every export does) and the
    // files written whole before the failure (the small group Books), but
    // neither the file that failed nor a temporary one.
    for (const auto& [rel, state] : tree_state(old_dir() / "exports")) {
        if (exports_before.count(rel) || state == "<dir>") continue;
        EXPECT_EQ(fs::path(rel).filename(), "Books.txt") << "left by a failed export: " << rel << " " << state;
        EXPECT_EQ(state.rfind("0@", 0), std::string::npos) << "an empty export file: " << rel;
    }
}

TEST_F(MoveFaults, ASparseDatabaseMovesInNoMoreRoomThanItTakes) {
    seed();
    // A tail of holes with one 4 KiB block of data every 64 KiB, as a file
    // grown by `truncate -s` and small writes leaves it: 1/16 of the tail is
    // data on the disk.
    const fs::path db = old_dir() / "ferrowyn.db";
    {
        const int fd = ::open(db.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'd');
        const off_t start = (fs::file_size(db) / 65536 + 1) * 65536;
        for (off_t at = start; at < start + (off_t{64} << 20); at += 65536) {
            ASSERT_EQ(::pwrite(fd, block.data(), block.size(), at), 4096);
        }
        ::close(fd);
    }
    struct stat src{};
    ASSERT_EQ(::stat(db.c_str(), &src), 0);
    if (src.st_blocks * 512 > src.st_size / 2) GTEST_SKIP() << "this file system keeps no holes";

    HarnessRun r = run({call("change_location", {{"newParent", parent.string()}}),
                        call("list_fragments", {{"filter", "__all"}})});
    ASSERT_EQ(r.replies.size(), 2u);
    ASSERT_TRUE(r.replies[0]["ok"].get<bool>()) << r.replies[0].dump();
    EXPECT_EQ(r.replies[1]["value"].size(), 2u);
    struct stat moved{};
    ASSERT_EQ(::stat((new_dir() / "ferrowyn.db").c_str(), &moved), 0);
    EXPECT_EQ(moved.st_size, src.st_size);
    // Give or take the file system's own blocks of a file in many pieces;
    // filling the holes would take 16 times the room.
    EXPECT_LE(moved.st_blocks, src.st_blocks + 256) << "holes filled: " << moved.st_blocks * 512 << " bytes on disk for "
                                              << src.st_blocks * 512;
}

TEST_F(MoveFaults, AFileSystemWhoseModeCallsAnswerEnosysServesEveryStepAndTheMoveOffIt) {
    // A FUSE file system without chmod: every mode call, SQLite's too,
    // fails with ENOSYS. The program goes on without the modes.
    const std::map<std::string, std::string> no_modes = {{"LD_PRELOAD", FERROWYN_FAULT_OPEN_LIB},
                                                        {"FERROWYN_FAULT_MODE_ERRNO", std::to_string(ENOSYS)}};
    HarnessRun first = run({call("add_fragment", {{"content", "kept"}, {"tags", Json::array()}}),
                            call("save_attachment", {{"data", base64_encode("image")}, {"ext", "png"}}),
                            call("export_data", {{"scope", "all"}, {"format", "txt"}})},
                           {}, no_modes);
    ASSERT_EQ(first.status, 0);
    ASSERT_EQ(first.replies.size(), 3u);
    for (const auto& rep : first.replies) EXPECT_TRUE(rep["ok"].get<bool>()) << rep.dump();
    // The second start takes the first snapshot.
    HarnessRun second = run({call("change_location", {{"newParent", parent.string()}}),
                             call("list_fragments", {{"filter", "__all"}})},
                            {}, no_modes);
    ASSERT_EQ(second.replies.size(), 2u);
    ASSERT_TRUE(second.replies[0]["ok"].get<bool>()) << second.replies[0].dump();
    EXPECT_EQ(second.replies[1]["value"].size(), 1u);
    std::size_t snapshots = 0;
    for (const auto& e : fs::directory_iterator(new_dir() / ".snapshots")) snapshots += e.is_regular_file();
    EXPECT_EQ(snapshots, 1u);
    EXPECT_FALSE(fs::exists(old_dir()));
}

TEST_F(MoveFaults, EveryCopiedFileIsOnTheDiskBeforeTheLocationSwitches) {
    seed();
    const fs::path log = tmp.path() / "sync.log";
    HarnessRun r = run({call("change_location", {{"newParent", parent.string()}})}, {},
                       {{"LD_PRELOAD", FERROWYN_SYNC_TRACE_LIB}, {"FERROWYN_SYNC_LOG", log.string()}});
    ASSERT_EQ(r.replies.size(), 1u);
    ASSERT_TRUE(r.replies[0]["ok"].get<bool>()) << r.replies[0].dump();

    // What was flushed before location.txt was renamed into place.
    const std::string switched = fs::canonical(location_txt()).string();
    std::set<std::string> synced;
    bool found = false;
    std::ifstream in(log);
    for (std::string line; !found && std::getline(in, line);) {
        if (line.rfind("sync ", 0) == 0) synced.insert(line.substr(5));
        const auto tab = line.find('\t');
        if (line.rfind("rename ", 0) == 0 && tab != std::string::npos) {
            std::error_code ec;
            found = fs::weakly_canonical(line.substr(tab + 1), ec).string() == switched;
        }
    }
    ASSERT_TRUE(found) << "location.txt was never renamed into place";

    std::vector<std::string> want = {fs::canonical(parent).string(), fs::canonical(new_dir()).string()};
    for (const auto& e : fs::recursive_directory_iterator(new_dir())) want.push_back(fs::canonical(e.path()).string());
    for (const auto& p : want) EXPECT_TRUE(synced.count(p)) << "not flushed before the switch: " << p;
}

void MoveFaults::second_writer_during_the_move(bool wal) {
    seed();
    if (wal) {
        // Another tool switched the database to WAL; both instances use it so.
        auto tool = Connection::open((old_dir() / "ferrowyn.db").string());
        ASSERT_TRUE(tool.ok() && (*tool)->execute_batch("PRAGMA journal_mode=WAL").ok());
    }
    // Enough besides the database that the copy takes a while, wherever the
    // database comes in the folder's listing.
    for (const char* rel : {"attachments/2020-01/a.png", "exports/export-old/b.md", "misc/c.bin", "d.bin"}) {
        fs::create_directories((old_dir() / rel).parent_path());
        ASSERT_TRUE(write_file(old_dir() / rel, std::string(6 << 20, 'x')).ok());
    }
    // The second instance stores fragments (and now and then an image) one
    // after the other, before, during and after the first instance moves the
    // folder. It waits for each reply and a moment more: two instances
    // writing flat out would starve each other's busy wait, which is not what
    // this is about.
    Subprocess writer({FERROWYN_HARNESS_PATH, "invoke"}, env);
    ASSERT_TRUE(writer.started());
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::map<std::int64_t, std::string> acknowledged;  // id -> content, of both instances
    std::vector<std::string> writer_errors;
    std::atomic<int> writer_stored{0};
    std::thread second([&] {
        for (int i = 0; !stop; ++i) {
            const Json c = i % 10 == 9 ? call("save_attachment", {{"data", "aGVsbG8="}, {"ext", "png"}})
                                       : call("add_fragment", {{"content", "writer " + std::to_string(i)},
                                                               {"tags", Json::array()}});
            if (!writer.write_line(c.dump())) break;
            auto line = writer.read_line(std::chrono::seconds(60));
            if (!line) break;
            Json j = Json::parse(*line, nullptr, false);
            if (!j.is_object()) continue;
            {
                std::lock_guard<std::mutex> l(mu);
                if (!j["ok"].get<bool>()) {
                    writer_errors.push_back(j["error"].get<std::string>());
                } else if (j["value"].is_object()) {
                    acknowledged[j["value"]["id"].get<std::int64_t>()] = j["value"]["content"];
                    ++writer_stored;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        writer.close_input();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (writer_stored < 20 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const int stored_before = writer_stored;

    HarnessRun mover = run({call("add_fragment", {{"content", "mover before"}, {"tags", Json::array()}}),
                            call("change_location", {{"newParent", parent.string()}}),
                            call("add_fragment", {{"content", "mover after"}, {"tags", Json::array()}})});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the writer goes on after the move
    stop = true;
    second.join();
    writer.wait();

    ASSERT_GE(stored_before, 20) << "the second instance never got going";
    ASSERT_EQ(mover.replies.size(), 3u);
    for (const auto& rep : mover.replies) ASSERT_TRUE(rep["ok"].get<bool>()) << rep.dump();
    EXPECT_EQ(mover.replies[1]["value"], new_dir().string());
    acknowledged[mover.replies[0]["value"]["id"].get<std::int64_t>()] = "mover before";
    acknowledged[mover.replies[2]["value"]["id"].get<std::int64_t>()] = "mover after";

    // The old folder is gone for good and the new database is sound and holds
    // everything either instance was told it stored, under the id it was told.
    EXPECT_FALSE(fs::exists(old_dir()));
    auto conn = Connection::open((new_dir() / "ferrowyn.db").string());
    ASSERT_TRUE(conn.ok()) << conn.error();
    EXPECT_EQ(integrity_check(**conn), "ok");
    int lost = 0;
    for (const auto& [id, content] : acknowledged) {
        auto f = get_fragment(**conn, id);
        if (!f.ok() || f->content != content) {
            ++lost;
            ADD_FAILURE() << "fragment " << id << " (" << content << ") "
                          << (f.ok() ? "holds " + f->content : "is missing");
        }
    }
    // What the second instance could not store it was told so honestly.
    const std::set<std::string> honest = {"database is locked", "attempt to write a readonly database",
                                          "No such file or directory (os error 2)"};
    for (const auto& e : writer_errors) EXPECT_TRUE(honest.count(e)) << e;
    std::printf("second writer: acknowledged=%zu lost=%d refused=%zu\n", acknowledged.size(), lost,
                writer_errors.size());
}

TEST_F(MoveFaults, ASecondInstanceWritingDuringTheMoveLosesNothingItWasToldWasStored) {
    second_writer_during_the_move(false);
}

// In WAL mode SQLite itself does not refuse a write into a database file
// that has been removed, and the new database must hold what the WAL held.
TEST_F(MoveFaults, ASecondInstanceWritingDuringAMoveInWalModeLosesNothingItWasToldWasStored) {
    second_writer_during_the_move(true);
}

}  // namespace
}  // namespace fw

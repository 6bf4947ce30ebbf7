// What a power loss leaves of the steps the harness has acknowledged: an
// image save, a capture that refers to it, and an export.
//
// The flush trace (sync_trace.c) records the order of writes, flushes,
// renames, removals and folders made; every file the program writes under a
// temporary name must be on the disk before it is renamed, the folder after
// the rename, every folder made after it is made, and the data folder after
// a commit deletes the rollback journal, all before the command answers.
//
// Where this machine allows it (root, loop devices, ext4), the same steps
// run on an ext4 file system in a file, and the file is copied right after
// the last answer: the copy is what the disk would hold had the power failed
// then. It is checked by e2fsck, mounted read-only, and must hold the image,
// the export and the capture whole.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <set>

#include "db/database.h"
#include "db/sqlite.h"
#include "main/dispatcher.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "util/base64.h"
#include "util/fs.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using testing_support::Subprocess;

Json call(const std::string& cmd, Json args = Json::object()) { return Json{{"cmd", cmd}, {"args", std::move(args)}}; }

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

// A harness on `home` that answers one call at a time.
class Harness {
public:
    Harness(const fs::path& home, const fs::path& config, std::map<std::string, std::string> extra)
        : child_({FERROWYN_HARNESS_PATH, "invoke"}, env(home, config, std::move(extra))) {}

    Json ask(const Json& c) {
        EXPECT_TRUE(child_.write_line(c.dump()));
        for (;;) {
            auto line = child_.read_line(std::chrono::seconds(120));
            if (!line) return Json{{"ok", false}, {"error", "no reply"}};
            Json j = Json::parse(*line, nullptr, false);
            if (j.is_object() && !j.contains("event")) return j;
        }
    }
    Json ok(const Json& c) {
        Json r = ask(c);
        EXPECT_TRUE(r.value("ok", false)) << c.dump() << " -> " << r.dump();
        return r.value("value", Json());
    }
    void kill() { child_.kill_hard(); }

private:
    static std::map<std::string, std::string> env(const fs::path& home, const fs::path& config,
                                                  std::map<std::string, std::string> extra) {
        extra["HOME"] = home.string();
        extra["XDG_CONFIG_HOME"] = config.string();
        extra["XDG_DATA_HOME"] = (config / "data").string();
        extra["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
        return extra;
    }
    Subprocess child_;
};

// The steps, answered one after the other; `mark` runs after each answer.
struct Saved {
    std::string image;
    std::string image_rel;
    fs::path export_dir;
};

Saved save_capture_and_export(Harness& h, const std::function<void(const std::string&)>& mark) {
    Saved s;
    s.image = random_bytes(300 * 1024, 7);
    s.image_rel = h.ok(call("save_attachment", {{"data", base64_encode(s.image)}, {"ext", "png"}})).get<std::string>();
    mark("image");
    h.ok(call("add_fragment", {{"content", "the capture that shows it #kept"},
                               {"tags", {"kept"}},
                               {"attachments", {s.image_rel}}}));
    mark("capture");
    s.export_dir = h.ok(call("export_data", {{"scope", "all"}, {"format", "md"}})).get<std::string>();
    mark("export");
    return s;
}

struct Event {
    std::string kind, a, b;
};

std::string parent_of(const std::string& p) { return fs::path(p).parent_path().string(); }

TEST(PowerLossOrder, EveryFileIsFlushedBeforeItsRenameAndEveryFolderAfterBeforeTheAnswer) {
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    const fs::path home = root / "home", config = root / "config", log = root / "sync.log";
    fs::create_directories(home);
    fs::create_directories(config);
    {
        Harness h(home, config,
                  {{"LD_PRELOAD", FERROWYN_SYNC_TRACE_LIB},
                   {"FERROWYN_SYNC_LOG", log.string()},
                   {"FERROWYN_SYNC_ROOT", (home / "Ferrowyn").string()}});
        h.ok(call("app_version"));
        const auto mark = [&](const std::string& name) { std::ofstream(log, std::ios::app) << "mark " << name << "\n"; };
        mark("start");
        save_capture_and_export(h, mark);
        h.kill();
    }

    // The trace cut into the steps: each ends where its answer came.
    std::vector<std::pair<std::string, std::vector<Event>>> steps(1);
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        const auto sp = line.find(' ');
        if (sp == std::string::npos) continue;
        Event e{line.substr(0, sp), line.substr(sp + 1), ""};
        if (const auto tab = e.a.find('\t'); tab != std::string::npos) {
            e.b = e.a.substr(tab + 1);
            e.a.resize(tab);
        }
        if (e.kind == "mark") {
            steps.back().first = e.a;
            steps.emplace_back();
            continue;
        }
        // Only what happens in the data folder; SQLite's other files and the
        // config folder are no part of these steps.
        const std::string data = (home / "Ferrowyn").string();
        if (e.a.rfind(data, 0) != 0 && e.a != home.string()) continue;
        steps.back().second.push_back(e);
    }
    steps.pop_back();
    ASSERT_EQ(steps.size(), 4u);

    const auto synced_after = [](const std::vector<Event>& ev, std::size_t from, const std::string& path) {
        for (std::size_t k = from + 1; k < ev.size(); ++k) {
            if (ev[k].kind == "sync" && ev[k].a == path) return true;
        }
        return false;
    };
    std::set<std::string> renamed_to;
    bool journal_committed = false;
    for (const auto& [name, ev] : steps) {
        for (std::size_t i = 0; i < ev.size(); ++i) {
            const Event& e = ev[i];
            if (e.kind == "rename") {
                renamed_to.insert(e.b);
                // The last write of the file, then a flush of it, then the rename.
                std::size_t last_write = ev.size(), last_sync = ev.size();
                for (std::size_t k = 0; k < i; ++k) {
                    if (ev[k].a != e.a) continue;
                    if (ev[k].kind == "write") last_write = k;
                    if (ev[k].kind == "sync") last_sync = k;
                }
                EXPECT_TRUE(last_sync != ev.size() && (last_write == ev.size() || last_sync > last_write))
                    << name << ": " << e.a << " renamed to " << e.b << " before it was flushed";
                EXPECT_TRUE(synced_after(ev, i, parent_of(e.b)))
                    << name << ": the folder of " << e.b << " not flushed after the rename";
            }
            if (e.kind == "mkdir") {
                EXPECT_TRUE(synced_after(ev, i, parent_of(e.a))) << name << ": the folder " << e.a << " was made "
                                                                 << "but its parent not flushed after";
            }
            if (e.kind == "unlink" && e.a.size() > 8 && e.a.substr(e.a.size() - 8) == "-journal") {
                if (name == "capture") journal_committed = true;
                EXPECT_TRUE(synced_after(ev, i, parent_of(e.a)))
                    << name << ": the commit deleted " << e.a << " but its folder was not flushed after";
            }
        }
    }
    EXPECT_TRUE(journal_committed) << "the capture's commit never deleted a rollback journal";
    std::set<std::string> folders;
    for (const auto& to : renamed_to) folders.insert(fs::path(to).parent_path().parent_path().filename().string());
    EXPECT_EQ(folders, (std::set<std::string>{"attachments", "exports"})) << "an image and an export file renamed";
}

// Runs a shell command line; its exit status.
int sh(const std::string& line) {
    const int rc = std::system(("(" + line + ") >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class LoopPowerLoss : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a loop device";
        if (sh("command -v mkfs.ext4 && command -v e2fsck && losetup -f") != 0) {
            GTEST_SKIP() << "no mkfs.ext4, e2fsck or free loop device";
        }
        root = fs::canonical(tmp.path());
        image = root / "disk.img";
        live = root / "live";
        after = root / "after";
        fs::create_directories(live);
        fs::create_directories(after);
        if (sh("truncate -s 48M '" + image.string() + "' && mkfs.ext4 -q -F '" + image.string() + "'") != 0) {
            GTEST_SKIP() << "mkfs.ext4 failed";
        }
        if (sh("mount -o loop '" + image.string() + "' '" + live.string() + "'") != 0) {
            GTEST_SKIP() << "this machine does not mount loop devices";
        }
        mounted_live = true;
    }
    void TearDown() override {
        if (mounted_after) sh("umount '" + after.string() + "'");
        if (mounted_live) sh("umount '" + live.string() + "'");
    }

    TempDir tmp;
    fs::path root, image, live, after;
    bool mounted_live = false, mounted_after = false;
};

TEST_F(LoopPowerLoss, TheImageTheCaptureAndTheExportSurviveAPowerLossRightAfterTheirAnswers) {
    const fs::path home = live / "home", config = root / "config";
    fs::create_directories(home);
    fs::create_directories(config);
    const fs::path copy = root / "at-power-loss.img";
    Saved saved;
    std::map<std::string, std::string> export_files;
    {
        Harness h(home, config, {});
        h.ok(call("app_version"));
        saved = save_capture_and_export(h, [](const std::string&) {});
        // What the disk holds now is what a power loss leaves: the copy is
        // made while the program runs, before anything else writes.
        ASSERT_EQ(sh("cp --sparse=always '" + image.string() + "' '" + copy.string() + "'"), 0);
        for (const auto& e : fs::directory_iterator(saved.export_dir)) {
            export_files[e.path().filename().string()] = *read_file(e.path());
        }
        h.kill();
    }
    ASSERT_FALSE(export_files.empty());

    // The journal of the file system replayed, as a mount would, and no
    // damage left.
    const int fsck = sh("e2fsck -fy '" + copy.string() + "'");
    EXPECT_LE(fsck, 1) << "e2fsck found damage it could not mend";
    ASSERT_EQ(sh("mount -o ro,loop '" + copy.string() + "' '" + after.string() + "'"), 0);
    mounted_after = true;

    const fs::path data = after / "home" / "Ferrowyn";
    auto image_back = read_file(data / saved.image_rel);
    ASSERT_TRUE(image_back.ok()) << image_back.error();
    EXPECT_EQ(image_back->size(), saved.image.size());
    EXPECT_TRUE(*image_back == saved.image) << "the image is not whole after the power loss";

    const fs::path export_after = data / fs::relative(saved.export_dir, home / "Ferrowyn");
    for (const auto& [name, content] : export_files) {
        auto back = read_file(export_after / name);
        EXPECT_TRUE(back.ok()) << name << ": " << back.error();
        if (!back.ok()) continue;
        EXPECT_TRUE(*back == content) << name << " is not whole after the power loss (" << back->size() << " of "
                                      << content.size() << " bytes)";
    }

    // The next start's view of the database: a hot journal left beside it is
    // played back first, as SQLite does on the first read.
    const fs::path db_copy = root / "db";
    fs::create_directories(db_copy);
    for (const char* f : {"ferrowyn.db", "ferrowyn.db-journal"}) {
        if (fs::exists(data / f)) fs::copy_file(data / f, db_copy / f);
    }
    auto conn = Connection::open((db_copy / "ferrowyn.db").string());
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto stmt = (*conn)->prepare("SELECT content, attachments FROM fragments");
    ASSERT_TRUE(stmt.ok()) << stmt.error();
    auto row = stmt->step();
    ASSERT_TRUE(row.ok()) << row.error();
    ASSERT_TRUE(*row) << "the acknowledged capture was rolled back";
    EXPECT_EQ(*stmt->column_text(0), "the capture that shows it #kept");
    EXPECT_EQ(*stmt->column_text(1), Json::array({saved.image_rel}).dump());
}

}  // namespace
}  // namespace fw

// Kills the command harness with SIGKILL at random moments while it stores
// fragments, on one data folder, and checks that every acknowledged fragment
// survives, the file stays intact and the next open succeeds.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <random>
#include <set>
#include <thread>

#include "db/database.h"
#include "db/records.h"
#include "main/dispatcher.h"
#include "support/store_fixture.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace fw {
namespace {

using testing_support::Subprocess;

// The rows of the database `db`, read from a copy in `scratch` so that
// nothing is left beside it: their number and their contents' digest.
std::string content_of(const std::filesystem::path& db, const std::filesystem::path& scratch) {
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch);
    std::error_code ec;
    std::filesystem::copy_file(db, scratch / "copy.db", ec);
    if (ec) return ec.message();
    auto conn = Connection::open((scratch / "copy.db").native());
    if (!conn) return conn.error();
    if (integrity_check(**conn) != "ok") return "damaged: " + integrity_check(**conn);
    auto stmt = (*conn)->prepare("SELECT count(*) || ' rows ' || sum(length(content)) || ' ' || "
                                 "group_concat(substr(content, 1, 32), ',') FROM fragments");
    if (!stmt) return stmt.error();
    auto row = stmt->step();
    if (!row || !*row) return "no row";
    return std::string(stmt->column_view(0));
}

TEST(CrashSafety, AcknowledgedFragmentsSurviveSigkill) {
    TempDir tmp;
    const auto env = testing_support::isolated_home_env(tmp.path());

    std::mt19937 rng(20261216);
    std::map<std::int64_t, std::string> acknowledged;  // id -> content
    int kills = 0;
    constexpr int kRuns = 50;
    for (int run = 0; run < kRuns; ++run) {
        Subprocess child({FERROWYN_HARNESS_PATH, "invoke"}, env);
        ASSERT_TRUE(child.started());
        // Queue a burst of captures, then kill at a random moment while the
        // harness works through them.
        const int sends = 50 + static_cast<int>(rng() % 250);
        for (int sent = 0; sent < sends; ++sent) {
            const std::string content = "run " + std::to_string(run) + " item " + std::to_string(sent);
            Json args = {{"content", content}, {"tags", {"r" + std::to_string(run)}}};
            if (!child.write_line(Json{{"cmd", "add_fragment"}, {"args", args}}.dump())) break;
        }
        // Start the clock once the harness has answered its first call, so the
        // kill lands inside the stream however slowly the process started.
        if (auto first = child.read_line(std::chrono::seconds(30))) {
            Json r = Json::parse(*first, nullptr, false);
            ASSERT_TRUE(r.is_object() && r.value("ok", false)) << *first;
            acknowledged[r["value"]["id"].get<std::int64_t>()] = r["value"]["content"];
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 80000));
        child.kill_hard();
        // Everything the harness wrote before it died counts as acknowledged.
        while (auto line = child.read_line(std::chrono::milliseconds(200))) {
            Json r = Json::parse(*line, nullptr, false);
            if (!r.is_object()) continue;  // a line cut off by the kill
            ASSERT_TRUE(r.value("ok", false)) << *line;
            acknowledged[r["value"]["id"].get<std::int64_t>()] = r["value"]["content"];
        }
        const int status = child.wait();
        ASSERT_EQ(status, -SIGKILL) << "the harness ended on its own in run " << run;
        ++kills;
    }

    // The next open (snapshot step included) succeeds and finds every fragment.
    auto conn = open_database(tmp.path() / "home" / "Ferrowyn");
    ASSERT_TRUE(conn.ok()) << conn.error();
    EXPECT_EQ(integrity_check(**conn), "ok");
    int lost = 0;
    for (const auto& [id, content] : acknowledged) {
        auto f = get_fragment(**conn, id);
        if (!f.ok() || f->content != content) ++lost;
    }
    std::printf("crash safety: kills=%d acknowledged=%zu lost=%d\n", kills, acknowledged.size(), lost);
    EXPECT_EQ(kills, kRuns);
    EXPECT_GT(acknowledged.size(), 0u);
    EXPECT_EQ(lost, 0);

    // One more harness start on the same folder answers normally.
    Subprocess child({FERROWYN_HARNESS_PATH, "invoke"}, env);
    child.write_line(R"({"cmd":"list_fragments","args":{"filter":"__all"}})");
    child.close_input();
    auto line = child.read_line(std::chrono::seconds(20));
    ASSERT_TRUE(line.has_value());
    Json r = Json::parse(*line);
    EXPECT_TRUE(r["ok"].get<bool>());
    EXPECT_GE(r["value"].size(), acknowledged.size());
    EXPECT_EQ(child.wait(), 0);
}

TEST(CrashSafety, AKillDuringTheStartUpSnapshotLeavesNoShortSnapshot) {
    TempDir tmp;
    const std::filesystem::path data = tmp.path() / "home" / "Ferrowyn";
    const std::filesystem::path snaps = data / ".snapshots";
    const auto env = testing_support::isolated_home_env(tmp.path());
    // A database big enough that its copy takes a while; it has no snapshot
    // yet, so the next start copies it.
    std::filesystem::create_directories(data);
    {
        auto conn = open_database(data);
        ASSERT_TRUE(conn.ok()) << conn.error();
        ASSERT_TRUE((*conn)
                        ->execute_batch("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 48) "
                                        "INSERT INTO fragments (content, created_at, updated_at) "
                                        "SELECT hex(randomblob(512 * 1024)), '2026-01-01T00:00:00+00:00', "
                                        "'2026-01-01T00:00:00+00:00' FROM n;")
                        .ok());
    }
    std::filesystem::remove_all(snaps);
    const std::string db = content_of(data / "ferrowyn.db", tmp.path() / "scratch");
    ASSERT_NE(db.find("48 rows"), std::string::npos) << db;

    // Every snapshot present opens as the whole database.
    auto expect_whole_snapshots = [&](const char* when) {
        for (const auto& p : list_snapshots(snaps)) {
            EXPECT_EQ(content_of(p, tmp.path() / "scratch"), db) << when << ": " << p;
        }
    };

    // Kill the harness the moment the copy has made its first entry. The
    // kill has landed mid-copy when the copy's temporary file is left and no
    // snapshot stands; a copy that was faster than the look is tried again.
    std::string seen;
    bool mid_copy = false;
    int attempts = 0;
    for (; attempts < 20 && !mid_copy; ++attempts) {
        std::filesystem::remove_all(snaps);
        seen.clear();
        Subprocess child({FERROWYN_HARNESS_PATH, "invoke"}, env);
        ASSERT_TRUE(child.started());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (seen.empty() && std::chrono::steady_clock::now() < deadline) {
            if (DIR* d = ::opendir(snaps.c_str())) {
                while (const dirent* e = ::readdir(d)) {
                    const std::string name = e->d_name;
                    if (name != "." && name != "..") seen = name;
                }
                ::closedir(d);
            }
        }
        child.kill_hard();
        child.wait();
        ASSERT_FALSE(seen.empty()) << "the start-up never began a snapshot";
        bool temp_left = false;
        for (const auto& e : std::filesystem::directory_iterator(snaps)) {
            const std::string name = e.path().filename().native();
            if (name.rfind(kSnapshotTempPrefix, 0) == 0) temp_left = true;
        }
        mid_copy = temp_left && list_snapshots(snaps).empty();
        expect_whole_snapshots("after the kill");
    }
    ASSERT_TRUE(mid_copy) << "no kill landed during the copy in " << attempts << " starts";

    // The next start clears what the killed copy left and takes a whole one.
    {
        Subprocess child({FERROWYN_HARNESS_PATH, "invoke"}, env);
        child.close_input();
        EXPECT_EQ(child.wait(), 0);
    }
    const auto after = list_snapshots(snaps);
    ASSERT_EQ(after.size(), 1u);
    expect_whole_snapshots("after the next start");
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(snaps)) {
        ++entries;
        EXPECT_TRUE(is_snapshot_file(e).has_value()) << "left over: " << e.path();
    }
    EXPECT_EQ(entries, 1u);
    std::printf("snapshot kill: mid-copy at start %d, first entry seen %s\n", attempts, seen.c_str());
}

}  // namespace
}  // namespace fw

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
    const auto db = read_file(data / "ferrowyn.db");
    ASSERT_TRUE(db.ok());

    // Every snapshot present is a whole copy of the database.
    auto expect_whole_snapshots = [&](const char* when) {
        for (const auto& p : list_snapshots(snaps)) {
            auto copy = read_file(p);
            ASSERT_TRUE(copy.ok()) << p;
            EXPECT_EQ(copy->size(), db->size()) << when << ": " << p;
            EXPECT_TRUE(*copy == *db) << when << ": " << p;
        }
    };

    // Kill the harness the moment the copy has made its first entry.
    std::string seen;
    {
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
    }
    ASSERT_FALSE(seen.empty()) << "the start-up never began a snapshot";
    expect_whole_snapshots("after the kill");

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
    std::printf("snapshot kill: first entry seen %s\n", seen.c_str());
}

}  // namespace
}  // namespace fw

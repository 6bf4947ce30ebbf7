// Kills the command harness with SIGKILL at random moments while it stores
// fragments, on one data folder, and checks that every acknowledged fragment
// survives, the file stays intact and the next open succeeds.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <thread>

#include "db/database.h"
#include "db/records.h"
#include "main/dispatcher.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

using testing_support::Subprocess;

TEST(CrashSafety, AcknowledgedFragmentsSurviveSigkill) {
    TempDir tmp;
    const std::map<std::string, std::string> env = {
        {"HOME", (tmp.path() / "home").string()},
        {"XDG_CONFIG_HOME", (tmp.path() / "config").string()},
        {"XDG_DATA_HOME", (tmp.path() / "data").string()},
    };
    std::filesystem::create_directories(tmp.path() / "home");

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
    {
        auto stmt = (*conn)->prepare("PRAGMA integrity_check");
        ASSERT_TRUE(stmt.ok());
        ASSERT_TRUE(*stmt->step());
        EXPECT_EQ(*stmt->column_text(0), "ok");
    }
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

}  // namespace
}  // namespace fw

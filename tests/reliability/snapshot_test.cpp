// Start-up snapshots taken while the database is in use: beside another
// process that keeps rewriting it, in every journal mode, and of a WAL
// database whose writer was killed with its rows still in the -wal file.
// Every snapshot must open as a sound database holding one whole commit.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "db/database.h"
#include "support/store_fixture.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "util/fs.h"
#include "util/test_knobs.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using testing_support::Subprocess;

constexpr int kRows = 300;

// Each call is a day later than the one before: every open takes a snapshot.
std::atomic<int> g_days{0};
TimePoint days_later() { return std::chrono::system_clock::now() + std::chrono::hours(24) * (++g_days); }

struct ClockGuard {
    ClockGuard() { test_knobs::set_snapshot_clock(days_later); }
    ~ClockGuard() { test_knobs::set_snapshot_clock(nullptr); }
};

Status exec(Connection& c, const std::string& sql) { return c.execute_batch(sql.c_str()); }

// What a snapshot holds, read from a copy of it (so that opening it leaves
// nothing in .snapshots): "ok" and the counts, or what went wrong.
struct SnapshotCheck {
    std::string integrity;
    std::int64_t rows = -1;
    std::int64_t generations = -1;  // distinct commit marks among the rows
    std::int64_t newest = -1;       // the highest commit mark
};

SnapshotCheck check_snapshot(const fs::path& snap, const fs::path& scratch) {
    SnapshotCheck out;
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    std::error_code ec;
    fs::copy_file(snap, scratch / "check.db", ec);
    if (ec) {
        out.integrity = ec.message();
        return out;
    }
    auto conn = Connection::open((scratch / "check.db").native());
    if (!conn) {
        out.integrity = conn.error();
        return out;
    }
    out.integrity = integrity_check(**conn);
    auto stmt = (*conn)->prepare("SELECT count(*), count(DISTINCT substr(content, 1, 8)), "
                                        "max(CAST(substr(content, 1, 8) AS INTEGER)) FROM fragments");
    if (!stmt) {
        out.integrity += " / " + stmt.error();
        return out;
    }
    auto row = stmt->step();
    if (!row || !*row) {
        out.integrity += " / no count";
        return out;
    }
    out.rows = stmt->column_int_unchecked(0);
    out.generations = stmt->column_int_unchecked(1);
    out.newest = stmt->column_int_unchecked(2);
    return out;
}

// A second process that rewrites every row in one transaction after the
// other, each row marked with the transaction's number, and writes one byte
// to `ticks` after each commit. Ends only when killed.
pid_t start_writer(const fs::path& db, int ticks) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    auto conn = Connection::open(db.native());
    if (!conn) ::_exit(2);
    for (long gen = 0;; ++gen) {
        char mark[16];
        std::snprintf(mark, sizeof mark, "%08ld", gen % 100000000);
        const std::string sql = std::string("BEGIN IMMEDIATE; UPDATE fragments SET content = '") + mark +
                                "' || hex(randomblob(1500)); COMMIT;";
        if ((*conn)->execute_batch(sql.c_str()).ok()) {
            if (::write(ticks, "x", 1) < 0) ::_exit(0);
        } else {
            (void)(*conn)->execute_batch("ROLLBACK");
        }
    }
}

class ConcurrentSnapshot : public ::testing::TestWithParam<const char*> {};

TEST_P(ConcurrentSnapshot, EveryStartBesideAWriterTakesASoundWholeSnapshot) {
    TempDir tmp;
    const fs::path data = tmp.path() / "data";
    const fs::path snaps = data / ".snapshots";
    fs::create_directories(data);
    {
        auto conn = open_database(data);
        ASSERT_TRUE(conn.ok()) << conn.error();
        ASSERT_TRUE(exec(**conn, std::string("PRAGMA journal_mode = ") + GetParam() + ";").ok());
        ASSERT_TRUE(exec(**conn, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                     std::to_string(kRows) +
                                     ") INSERT INTO fragments (content, created_at, updated_at) "
                                     "SELECT '00000000' || hex(randomblob(1500)), 't', 't' FROM n;")
                        .ok());
    }

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t writer = start_writer(data / kDbFileName, pipe_fds[1]);
    ASSERT_GT(writer, 0);
    ::close(pipe_fds[1]);
    struct Reap {
        pid_t pid;
        int fd;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            ::close(fd);
        }
    } reap{writer, pipe_fds[0]};
    // Waits for `n` more commits of the writer; `acknowledged` counts them.
    std::int64_t acknowledged = 0;
    auto commits = [&](int n) {
        char c;
        for (int i = 0; i < n; ++i, ++acknowledged) ASSERT_EQ(::read(pipe_fds[0], &c, 1), 1) << "the writer stopped";
    };
    commits(2);

    constexpr int kStarts = 20;
    int malformed = 0;
    for (int start = 0; start < kStarts; ++start) {
        // Commit number acknowledged - 1 was done before this start: the
        // snapshot holds it or a later one. With no snapshot there, every
        // start takes one (so that equal last-write times, which a WAL
        // database's snapshots can have, leave no doubt which is new).
        const std::int64_t committed = acknowledged - 1;
        fs::remove_all(snaps);
        {
            auto conn = open_database(data);
            ASSERT_TRUE(conn.ok()) << conn.error();
        }
        const auto taken = list_snapshots(snaps);
        ASSERT_EQ(taken.size(), 1u) << "no snapshot at start " << start;
        const SnapshotCheck c = check_snapshot(taken.front(), tmp.path() / "scratch");
        if (c.integrity != "ok" || c.rows != kRows || c.generations != 1 || c.newest < committed) {
            ++malformed;
            ADD_FAILURE() << GetParam() << " start " << start << ": " << c.integrity << ", " << c.rows
                          << " rows of " << c.generations << " commits, newest " << c.newest << " of "
                          << committed << " committed before";
        }
        commits(1);  // the writer goes on between the starts
    }
    std::printf("%s: %d snapshots beside a writer, %d malformed or stale\n", GetParam(), kStarts, malformed);
    EXPECT_EQ(malformed, 0);
}

INSTANTIATE_TEST_SUITE_P(JournalModes, ConcurrentSnapshot, ::testing::Values("delete", "truncate", "persist", "wal"),
                         [](const auto& info) { return std::string(info.param); });

TEST(WalSnapshot, RowsStillInTheWalOfAKilledWriterAreInTheNextSnapshot) {
    TempDir tmp;
    const fs::path data = tmp.path() / "home" / "Ferrowyn";
    const fs::path snaps = data / ".snapshots";
    const auto env = testing_support::isolated_home_env(tmp.path());
    fs::create_directories(data);
    {
        auto conn = open_database(data);
        ASSERT_TRUE(conn.ok()) << conn.error();
        ASSERT_TRUE(exec(**conn, "PRAGMA journal_mode = WAL;").ok());
        ASSERT_TRUE(exec(**conn, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) "
                                 "INSERT INTO fragments (content, created_at, updated_at) "
                                 "SELECT 'old ' || i, 't', 't' FROM n;")
                        .ok());
    }

    // 300 acknowledged captures, then SIGKILL: no checkpoint at the end, the
    // rows stay in the -wal file.
    constexpr int kCaptures = 300;
    {
        Subprocess child({FERROWYN_HARNESS_PATH, "invoke"}, env);
        ASSERT_TRUE(child.started());
        for (int i = 0; i < kCaptures; ++i) {
            const Json call = {{"cmd", "add_fragment"}, {"args", {{"content", "new " + std::to_string(i)}, {"tags", Json::array()}}}};
            ASSERT_TRUE(child.write_line(call.dump()));
        }
        for (int i = 0; i < kCaptures; ++i) {
            auto line = child.read_line(std::chrono::seconds(60));
            ASSERT_TRUE(line.has_value()) << "reply " << i << " never came";
            ASSERT_TRUE(Json::parse(*line).value("ok", false)) << *line;
        }
        child.kill_hard();
        child.wait();
    }
    std::error_code ec;
    ASSERT_GT(fs::file_size(data / "ferrowyn.db-wal", ec), 0u) << "the rows did not stay in the WAL";

    // Another program holds the database open, inside a read transaction.
    auto reader = Connection::open((data / kDbFileName).native());
    ASSERT_TRUE(reader.ok()) << reader.error();
    ASSERT_TRUE(exec(**reader, "BEGIN; SELECT count(*) FROM fragments;").ok());

    const auto before = list_snapshots(snaps);
    const ClockGuard clock;
    {
        auto conn = open_database(data);
        ASSERT_TRUE(conn.ok()) << conn.error();
    }
    const auto taken = list_snapshots(snaps);
    ASSERT_FALSE(taken.empty());
    // The new snapshot, which holds the changes of the WAL, sorts first.
    ASSERT_TRUE(std::find(before.begin(), before.end(), taken.front()) == before.end());
    const SnapshotCheck c = check_snapshot(taken.front(), tmp.path() / "scratch");
    EXPECT_EQ(c.integrity, "ok");
    EXPECT_EQ(c.rows, 5 + kCaptures);
}

}  // namespace
}  // namespace fw

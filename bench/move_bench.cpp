// move_bench: what the data-folder move costs when the database is in WAL
// journal mode, where committed rows can sit in ferrowyn.db-wal only and the
// move first has to checkpoint them into the main file.
//
// For each round it fills a fresh store with the sample collection (untimed)
// and then times, in that store:
//   - "checkpoint": taking the database's exclusive lock with the main file
//     made whole (the WAL checkpointed and truncated), then letting go;
//   - "move": the whole `change_location` into an empty folder beside it.
// Three journal setups: the default rollback journal; WAL as SQLite keeps it
// by itself (automatic checkpoints every 1000 pages, so a few MB at most wait
// in the WAL); and WAL with every row of the fill still in the WAL (automatic
// checkpoints off while filling, as another tool may leave it), the worst
// case. It prints the best and the median of each over the rounds, the WAL
// size before the move, and the load average.
//
//   move_bench [fragments] [rounds]     defaults: 100000 5
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "db/database.h"
#include "main/location.h"
#include "sample_store.h"
#include "support/temp_dir.h"
#include "support/test_app_handle.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void die(const std::string& what) {
    std::fprintf(stderr, "move_bench: %s\n", what.c_str());
    std::exit(1);
}

enum class Journal { kRollback, kWal, kWalUnchecked };

struct Round {
    double checkpoint_ms = 0;
    double move_ms = 0;
    double wal_mb = 0;
};

long long file_size_or_zero(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// A fresh store under `root`, filled with `fragments` fragments in the journal
// setup asked for. The connection stays open, as in the running program.
std::unique_ptr<fw::DbState> filled_store(const fs::path& folder, int fragments, Journal journal) {
    fs::create_directories(folder);
    auto conn = fw::open_database(folder);
    if (!conn) die(conn.error());
    if (journal != Journal::kRollback) {
        if (auto st = (*conn)->execute_batch("PRAGMA journal_mode=WAL"); !st) die(st.error());
    }
    if (journal == Journal::kWalUnchecked) {
        if (auto st = (*conn)->execute_batch("PRAGMA wal_autocheckpoint=0"); !st) die(st.error());
    }
    if (auto st = fill_sample_store(**conn, fragments, [](int) { return nullptr; }); !st) die(st.error());
    return std::make_unique<fw::DbState>(std::move(conn).value());
}

Round one_round(const fs::path& root, int fragments, Journal journal) {
    Round r;
    {
        // The checkpoint alone, in a store of its own.
        auto db = filled_store(root / "a", fragments, journal);
        auto guard = db->lock();
        if (!guard) die(guard.error());
        const auto t0 = Clock::now();
        if (auto st = guard->conn().begin_exclusive_with_whole_main_file(); !st) die(st.error());
        r.checkpoint_ms = ms_since(t0);
        if (auto st = guard->conn().execute_batch("ROLLBACK"); !st) die(st.error());
    }
    {
        auto db = filled_store(root / "b" / "Ferrowyn", fragments, journal);
        r.wal_mb = static_cast<double>(file_size_or_zero(root / "b" / "Ferrowyn" / "ferrowyn.db-wal")) / 1e6;
        fs::create_directories(root / "c");
        fw::TestAppHandle app(root / "config");
        const auto t0 = Clock::now();
        auto moved = fw::change_location((root / "c").string(), app, *db);
        r.move_ms = ms_since(t0);
        if (!moved) die(moved.error());
    }
    fs::remove_all(root);
    return r;
}

double best(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int fragments = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    fw::TempDir tmp;
    std::printf("%d fragments, %d rounds\n", fragments, rounds);
    std::printf("%-28s %11s %16s %16s %16s %16s\n", "journal", "WAL file MB", "checkpoint best",
                "checkpoint med", "move best ms", "move med ms");
    const std::pair<Journal, const char*> setups[] = {
        {Journal::kRollback, "rollback (default)"},
        {Journal::kWal, "WAL, automatic checkpoints"},
        {Journal::kWalUnchecked, "WAL, every row in the WAL"},
    };
    for (const auto& [journal, label] : setups) {
        std::vector<double> ckpt, move;
        double wal_mb = 0;
        for (int i = 0; i < rounds; ++i) {
            const Round r = one_round(tmp.path() / ("r" + std::to_string(i)), fragments, journal);
            ckpt.push_back(r.checkpoint_ms);
            move.push_back(r.move_ms);
            wal_mb = r.wal_mb;
        }
        std::printf("%-28s %11.1f %13.1f ms %13.1f ms %16.1f %16.1f\n", label, wal_mb, best(ckpt), median(ckpt),
                    best(move), median(move));
    }
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return 0;
}

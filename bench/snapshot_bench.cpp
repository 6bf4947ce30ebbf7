// snapshot_bench: what the start-up's snapshot step costs for a store of
// 10,000 and of 100,000 fragments (the sample collection of sample_store.h).
//
// For each size it fills one data folder, then opens the database in rounds
// of two: once with no snapshot present (the snapshot step copies the
// database) and once with a young snapshot (no copy). The snapshot step's
// cost is the difference of the two medians. It prints the database size,
// both medians, the difference and the load average.
//
//   snapshot_bench [rounds]     default 9
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "db/database.h"
#include "sample_store.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double timed_open_ms(const std::filesystem::path& folder) {
    const auto t0 = Clock::now();
    auto conn = fw::open_database(folder);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!conn) {
        std::fprintf(stderr, "snapshot_bench: %s\n", conn.error().c_str());
        std::exit(1);
    }
    return ms;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    fw::TempDir tmp;
    std::printf("%d rounds\n%-10s %10s %16s %16s %14s\n", rounds, "fragments", "db MB", "copy open ms",
                "no-copy open ms", "snapshot ms");
    for (const int fragments : {10000, 100000}) {
        const auto folder = tmp.path() / std::to_string(fragments);
        std::filesystem::create_directories(folder);
        {
            auto conn = fw::open_database(folder);
            if (!conn || !fill_sample_store(**conn, fragments, [](int) { return nullptr; })) {
                std::fprintf(stderr, "snapshot_bench: cannot fill the store\n");
                return 1;
            }
        }
        std::vector<double> copy, plain;
        for (int i = 0; i < rounds; ++i) {
            std::filesystem::remove_all(folder / ".snapshots");
            copy.push_back(timed_open_ms(folder));
            plain.push_back(timed_open_ms(folder));
        }
        const double mb = static_cast<double>(std::filesystem::file_size(folder / "ferrowyn.db")) / (1 << 20);
        std::printf("%-10d %10.1f %16.2f %16.2f %14.2f\n", fragments, mb, median(copy), median(plain),
                    median(copy) - median(plain));
    }
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return 0;
}

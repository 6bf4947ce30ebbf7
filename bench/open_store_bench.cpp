// open_store_bench: what the start-up's file work costs: choosing the data
// folder, creating it with its sub-folders and the config folder, the
// snapshot step and opening the database, as open_store does it.
//
// Each round uses a fresh HOME and config folder and opens the store three
// times, closing it in between:
//   - first start: nothing exists; every folder and the database file are made;
//   - second start: the database exists and has no snapshot, so one is copied;
//   - later start: everything exists and the snapshot is young (no copy).
// It prints the median and the best of each over the rounds, and the load
// average.
//
//   open_store_bench [rounds]     default 200
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "main/startup.h"
#include "support/temp_dir.h"
#include "support/test_app_handle.h"

namespace {

using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

double timed_open(fw::AppHandle& app) {
    const auto t0 = Clock::now();
    auto conn = fw::open_store(app);
    const double us = us_since(t0);
    if (!conn) {
        std::fprintf(stderr, "open_store_bench: %s\n", conn.error().c_str());
        std::exit(1);
    }
    return us;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    fw::TempDir tmp;
    std::vector<double> first, second, later;
    for (int i = 0; i < rounds; ++i) {
        const auto root = tmp.path() / std::to_string(i);
        std::filesystem::create_directories(root / "home");
        ::setenv("HOME", (root / "home").c_str(), 1);
        fw::TestAppHandle app(root / "config" / "com.ferrowyn.dev");
        first.push_back(timed_open(app));
        second.push_back(timed_open(app));
        later.push_back(timed_open(app));
        std::filesystem::remove_all(root);
    }
    std::printf("%d rounds\n%-14s %12s %12s\n", rounds, "start", "median us", "best us");
    const std::pair<const char*, std::vector<double>*> rows[] = {
        {"first", &first}, {"second", &second}, {"later", &later}};
    for (const auto& [label, v] : rows) {
        std::printf("%-14s %12.1f %12.1f\n", label, median(*v), *std::min_element(v->begin(), v->end()));
    }
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return 0;
}

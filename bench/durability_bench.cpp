// What the flushes that make a capture and an image outlast a power loss
// cost. Fills a fresh store in a temporary folder (on the disk the folder is
// on) with the sample collection, default 10,000 fragments, then times
// through the dispatcher, round by round in turns:
//
//   - a capture (add_fragment) with the connection's `synchronous` at FULL,
//     SQLite's default and the setting before (the journal's deletion not
//     flushed), and at EXTRA, as the store opens now;
//   - an image save (save_attachment, 400 KB) with the file layer's flushes
//     left out, as the save was before (written and renamed), and with them
//     (the file flushed before its rename, the folder after).
//
// It prints the median and the best of each, the ratio, and the load
// average before and after.
//
//     build/bench/durability_bench [fragments] [rounds]    # defaults 10000 21
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "db/database.h"
#include "main/dispatcher.h"
#include "sample_store.h"
#include "support/temp_dir.h"
#include "support/test_app_handle.h"
#include "util/base64.h"
#include "util/fs.h"
#include "util/test_knobs.h"

namespace {

using Clock = std::chrono::steady_clock;

void die(const std::string& what) {
    std::fprintf(stderr, "durability_bench: %s\n", what.c_str());
    std::exit(1);
}

void dispatch(const std::string& name, fw::Json args, fw::AppHandle& app, fw::ManagedState& state) {
    bool ok = false;
    std::string error;
    const bool handled = fw::dispatch_command(
        name, std::move(args),
        [&](bool o, fw::SharedText json) {
            ok = o;
            if (!o) error = std::string(json.view());
        },
        &app, &state);
    if (!handled || !ok) die(name + " failed: " + error);
}

std::string load_average() {
    double l[3] = {0, 0, 0};
    if (getloadavg(l, 3) != 3) return "?";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
    return buf;
}

struct Series {
    std::vector<double> ms;
    double median() {
        std::sort(ms.begin(), ms.end());
        return ms.empty() ? 0 : ms[ms.size() / 2];
    }
    double best() { return ms.empty() ? 0 : *std::min_element(ms.begin(), ms.end()); }
};

int no_fsync(int) { return 0; }
int real_fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
constexpr fw::test_knobs::FileCalls kWithoutFlushes{real_fchmod, no_fsync};

}  // namespace

int main(int argc, char** argv) {
    const int fragments = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 21;
    std::printf("load average before: %s\n", load_average().c_str());
    fw::TempDir tmp;
    const auto folder = tmp.path() / "data";
    std::filesystem::create_directories(folder / "attachments");
    auto conn = fw::open_database(folder);
    if (!conn) die(conn.error());
    if (auto st = fill_sample_store(**conn, fragments, [](int) { return nullptr; }); !st) die(st.error());
    std::printf("%d fragments, %.1f MB database in %s\n", fragments,
                static_cast<double>(std::filesystem::file_size(folder / "ferrowyn.db")) / 1e6, folder.c_str());

    fw::DbState db(std::move(conn).value());
    fw::HotkeyState hotkey;
    fw::ManagedState state{&db, &hotkey};
    fw::TestAppHandle app(tmp.path() / "config");
    const auto set_synchronous = [&](const char* level) {
        auto guard = db.lock();
        if (!guard) die(guard.error());
        if (auto st = guard->conn().execute_batch((std::string("PRAGMA synchronous = ") + level + ";").c_str()); !st) {
            die(st.error());
        }
    };

    std::mt19937 rng(5);
    std::string image(400 * 1024, '\0');
    for (auto& c : image) c = static_cast<char>(rng());
    const fw::Json image_args = {{"data", fw::base64_encode(image)}, {"ext", "png"}};

    Series capture_full, capture_extra, save_plain, save_synced;
    const auto time = [](Series& s, auto&& f) {
        const auto t0 = Clock::now();
        f();
        s.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    };
    for (int r = 0; r < rounds + 1; ++r) {
        // The first round warms the caches and is not counted.
        Series scratch;
        const bool counted = r > 0;
        const fw::Json capture = {{"content", "a capture of round " + std::to_string(r) + " #bench"},
                                  {"tags", {"bench"}}};
        set_synchronous("FULL");
        time(counted ? capture_full : scratch, [&] { dispatch("add_fragment", capture, app, state); });
        set_synchronous("EXTRA");
        time(counted ? capture_extra : scratch, [&] { dispatch("add_fragment", capture, app, state); });
        fw::test_knobs::set_file_calls(&kWithoutFlushes);
        time(counted ? save_plain : scratch, [&] { dispatch("save_attachment", image_args, app, state); });
        fw::test_knobs::set_file_calls(nullptr);
        time(counted ? save_synced : scratch, [&] { dispatch("save_attachment", image_args, app, state); });
    }

    std::printf("%d rounds, in turns\n", rounds);
    std::printf("%-34s %10s %10s\n", "", "median ms", "best ms");
    std::printf("%-34s %10.2f %10.2f\n", "capture, synchronous FULL (before)", capture_full.median(),
                capture_full.best());
    std::printf("%-34s %10.2f %10.2f\n", "capture, synchronous EXTRA (now)", capture_extra.median(),
                capture_extra.best());
    std::printf("%-34s %10.2f %10.2f\n", "image save, no flushes (before)", save_plain.median(), save_plain.best());
    std::printf("%-34s %10.2f %10.2f\n", "image save, flushed (now)", save_synced.median(), save_synced.best());
    std::printf("capture EXTRA / FULL: %.2fx; image save flushed / not: %.2fx\n",
                capture_extra.median() / std::max(capture_full.median(), 1e-9),
                save_synced.median() / std::max(save_plain.median(), 1e-9));
    std::printf("load average after: %s\n", load_average().c_str());
    return 0;
}

// store_bench: how fast the two list commands answer on a large store.
//
// Fills a fresh store with 100,000 fragments (about 200 characters each, 0-3
// tags, spread over 50 assets), then times `list_fragments` with "__all" and
// `search_fragments` with a word found in about 1 % of them, through the
// dispatcher with the JSON reply included. Beside each it times the sqlite3
// command-line shell answering the same SELECT on the same file in its JSON
// output mode, and prints both times and their ratio.
//
//   store_bench [fragments] [rounds]     defaults: 100000 5
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/records.h"
#include "main/dispatcher.h"
#include "sample_store.h"
#include "support/temp_dir.h"
#include "support/test_app_handle.h"
#include "util/text.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kWord = "zephyrine";

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void die(const std::string& what) {
    std::fprintf(stderr, "store_bench: %s\n", what.c_str());
    std::exit(1);
}

// One call through the dispatcher; returns the size of the reply text.
std::size_t dispatch(const std::string& name, fw::Json args, fw::AppHandle& app, fw::ManagedState& state) {
    std::size_t size = 0;
    bool ok = false;
    const bool handled = fw::dispatch_command(
        name, std::move(args), [&](bool o, fw::SharedText json) { ok = o, size = json.size(); }, &app, &state);
    if (!handled || !ok) die(name + " failed");
    return size;
}

// The shell answering `sql` (with ?1 set to `param` when given) in JSON mode.
void shell(const std::string& db, const std::string& sql, const std::string& param) {
    std::vector<std::string> args = {"sqlite3", "-readonly", db, ".mode json"};
    if (!param.empty()) args.push_back(".parameter set ?1 '" + param + "'");
    args.push_back(sql);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "sqlite3", &fa, nullptr, argv.data(), environ) != 0) die("cannot start sqlite3");
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("sqlite3 failed");
}

template <class F>
double best_of(int rounds, F&& f, const std::function<void()>& before = {}) {
    double best = 1e300;
    for (int i = 0; i < rounds; ++i) {
        if (before) before();
        const auto t0 = Clock::now();
        f();
        best = std::min(best, ms_since(t0));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int fragments = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    fw::TempDir tmp;
    const auto folder = tmp.path() / "data";
    std::filesystem::create_directories(folder);
    auto conn = fw::open_database(folder);
    if (!conn) die(conn.error());
    const auto t_fill = Clock::now();
    // 1 % carry the search word.
    auto marked = [](int i) { return i % 100 == 37 ? kWord : nullptr; };
    if (auto st = fill_sample_store(**conn, fragments, marked); !st) die(st.error());
    std::printf("filled %d fragments over 50 assets in %.0f ms (%.1f MB file)\n", fragments,
                ms_since(t_fill), static_cast<double>(std::filesystem::file_size(folder / "ferrowyn.db")) / 1e6);

    fw::DbState db(std::move(conn).value());
    fw::HotkeyState hotkey;
    fw::ManagedState state{&db, &hotkey};
    fw::TestAppHandle app(tmp.path() / "config");
    const std::string file = (folder / "ferrowyn.db").string();

    struct Case {
        const char* label;
        const char* cmd;
        fw::Json args;
        std::string sql;
        std::string param;
    };
    const std::string base = fw::FRAGMENT_SELECT;
    const Case cases[] = {
        {"list_fragments __all", "list_fragments", {{"filter", "__all"}},
         base + "  ORDER BY f.created_at DESC", ""},
        {"search_fragments 1 %", "search_fragments", {{"q", kWord}},
         base + " WHERE f.content LIKE ?1 OR f.tags LIKE ?1 ORDER BY f.created_at DESC",
         std::string("%") + kWord + "%"},
    };
    // A list repeated on an unchanged database is answered from the reply kept
    // for it; a change before each round (not timed) makes every round read.
    auto changed = [&] {
        auto guard = db.lock();
        if (!guard) die(guard.error());
        if (auto st = guard->conn().execute_batch("UPDATE assets SET summary = summary WHERE id = 1"); !st) {
            die(st.error());
        }
    };
    std::printf("%-24s %10s %14s %14s %8s\n", "query", "reply", "dispatcher ms", "sqlite3 ms", "ratio");
    bool within = true;
    for (const auto& c : cases) {
        changed();
        std::size_t bytes = dispatch(c.cmd, c.args, app, state);  // warm the page cache
        shell(file, c.sql, c.param);
        const double ours = best_of(rounds, [&] { bytes = dispatch(c.cmd, c.args, app, state); }, changed);
        const double theirs = best_of(rounds, [&] { shell(file, c.sql, c.param); });
        const double ratio = ours / theirs;
        within = within && ratio <= 1.2;
        std::printf("%-24s %9.1fM %14.1f %14.1f %7.2fx\n", c.label, bytes / 1e6, ours, theirs, ratio);
    }
    std::printf("target: dispatcher at most 1.2x the shell: %s\n", within ? "met" : "missed");
    return 0;
}

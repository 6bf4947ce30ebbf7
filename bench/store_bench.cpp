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
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/records.h"
#include "main/dispatcher.h"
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

void fill(fw::Connection& conn, int fragments) {
    static const char* const words[] = {
        "idea", "note", "river", "light", "paper", "garden", "window", "signal", "draft", "music",
        "stone", "cloud", "market", "bridge", "silver", "orange", "engine", "winter", "harbor", "thread",
        "想法", "灵感", "记录", "读书", "城市", "时间", "问题", "方法", "设计", "故事"};
    static const char* const tags[] = {"work", "life", "读书", "design", "travel", "code", "灵感", "todo"};
    std::mt19937 rng(20240501);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

    if (auto st = conn.execute_batch("BEGIN"); !st) die(st.error());
    for (int a = 1; a <= 50; ++a) {
        auto stmt = conn.prepare(
            "INSERT INTO assets (id, name, summary, created_at, updated_at) VALUES (?1, ?2, '', ?3, ?3)");
        if (!stmt) die(stmt.error());
        (void)stmt->bind(1, static_cast<std::int64_t>(a));
        (void)stmt->bind(2, "asset " + std::to_string(a));
        (void)stmt->bind(3, std::string_view("2024-01-01T08:00:00.000+08:00"));
        if (auto st = stmt->run(); !st) die(st.error());
    }
    auto stmt = conn.prepare(
        "INSERT INTO fragments (content, source_url, source_type, tags, attachments, asset_id, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, '[]', ?5, ?6, ?6)");
    if (!stmt) die(stmt.error());
    for (int i = 0; i < fragments; ++i) {
        std::string content;
        const bool hit = i % 100 == 37;  // 1 % carry the search word
        while (content.size() < 200) {
            if (!content.empty()) content += ' ';
            if (hit && content.size() > 80 && content.find(kWord) == std::string::npos) content += kWord;
            else content += words[pick(30)];
        }
        std::vector<std::string> t;
        for (int k = pick(4); k > 0; --k) t.push_back(tags[pick(8)]);
        const int asset = pick(60);  // about one in six stays unfiled
        // Captured one after another, a few minutes apart, as a store grows.
        const std::time_t at = 1704067200 + static_cast<std::time_t>(i) * 317;
        std::tm tm{};
        gmtime_r(&at, &tm);
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%09d+08:00", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                      static_cast<int>(rng() % 1000000000));
        (void)stmt->bind(1, content);
        (void)stmt->bind(2, i % 5 == 0 ? std::string_view("https://example.org/p") : std::string_view());
        (void)stmt->bind(3, std::string_view(i % 5 == 0 ? "article" : "none"));
        (void)stmt->bind(4, fw::json_string_array(t));
        if (asset < 50) (void)stmt->bind(5, static_cast<std::int64_t>(asset + 1));
        else (void)stmt->bind_null(5);
        (void)stmt->bind(6, std::string_view(stamp));
        if (auto st = stmt->run(); !st) die(st.error());
        stmt->reset();
    }
    if (auto st = conn.execute_batch("COMMIT"); !st) die(st.error());
}

// One call through the dispatcher; returns the size of the reply text.
std::size_t dispatch(const std::string& name, fw::Json args, fw::AppHandle& app, fw::ManagedState& state) {
    std::size_t size = 0;
    bool ok = false;
    const bool handled = fw::dispatch_command(
        name, std::move(args), [&](bool o, std::string json) { ok = o, size = json.size(); }, &app, &state);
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
double best_of(int rounds, F&& f) {
    double best = 1e300;
    for (int i = 0; i < rounds; ++i) {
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
    fill(**conn, fragments);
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
    std::printf("%-24s %10s %14s %14s %8s\n", "query", "reply", "dispatcher ms", "sqlite3 ms", "ratio");
    bool within = true;
    for (const auto& c : cases) {
        std::size_t bytes = dispatch(c.cmd, c.args, app, state);  // warm the page cache
        shell(file, c.sql, c.param);
        const double ours = best_of(rounds, [&] { bytes = dispatch(c.cmd, c.args, app, state); });
        const double theirs = best_of(rounds, [&] { shell(file, c.sql, c.param); });
        const double ratio = ours / theirs;
        within = within && ratio <= 1.5;
        std::printf("%-24s %9.1fM %14.1f %14.1f %7.2fx\n", c.label, bytes / 1e6, ours, theirs, ratio);
    }
    std::printf("target: dispatcher at most 1.5x the shell: %s\n", within ? "met" : "missed");
    return 0;
}

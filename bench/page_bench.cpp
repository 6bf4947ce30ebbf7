// page_bench: how fast the real program redraws its main page on a large
// collection, next to the back end's own time for the same calls.
//
// For each collection size it fills a fresh data folder (about 200 characters
// a fragment, 0-3 tags, 50 assets), then
//   - the back end: the calls one capture makes (add_fragment, list_assets,
//     list_fragments "__all" twice) and one search (search_fragments) through
//     the dispatcher, replies included;
//   - the program: starts the given build of the program with its page driver
//     (ferrowyn-e2e-app) on that folder and times, in its main page, a
//     capture's Enter until the refreshed first page is drawn, and a search
//     keystroke until its results are drawn (the field's 120 ms delay
//     included; the figure beyond it is printed too).
// Each figure is the median of 5 runs. Needs an X display (bench-page.sh
// brings its own Xvfb).
//   page_bench <ferrowyn-e2e-app> [fragments …]     default sizes: 1000 10000 100000
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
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

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr int kRuns = 5;
// Each marks 1 % of the fragments; every search run looks for the next one.
const char* const kMarks[] = {"zephyrine", "quillwort", "marrowfat", "saltmarsh", "lodestone", "kittiwake"};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "page_bench: %s\n", what.c_str());
    std::exit(1);
}

double median(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs[xs.size() / 2];
}

void call(const std::string& name, fw::Json args, fw::AppHandle& app, fw::ManagedState& state) {
    bool ok = false;
    const bool handled = fw::dispatch_command(
        name, std::move(args), [&](bool o, std::string) { ok = o; }, &app, &state);
    if (!handled || !ok) die(name + " failed");
}

struct Figures {
    double capture = 0, search = 0;
};

// The back end's time for the calls of one capture and of one search.
Figures back_end(fw::DbState& db, const fs::path& config) {
    fw::HotkeyState hotkey;
    fw::ManagedState state{&db, &hotkey};
    fw::TestAppHandle app(config);
    std::vector<double> capture, search;
    for (int r = 0; r < kRuns; ++r) {
        auto t0 = Clock::now();
        call("add_fragment", {{"content", "bench capture " + std::to_string(r) + " #timing"},
                              {"tags", {"timing"}}}, app, state);
        call("list_assets", fw::Json::object(), app, state);
        call("list_fragments", {{"filter", "__all"}}, app, state);
        call("list_fragments", {{"filter", "__all"}}, app, state);
        capture.push_back(ms_since(t0));
        t0 = Clock::now();
        call("search_fragments", {{"q", kMarks[r + 1]}}, app, state);
        search.push_back(ms_since(t0));
    }
    return {median(capture), median(search)};
}

// The program with its page driver, on standard input and output.
class Program {
public:
    Program(const std::string& exe, const fs::path& root) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string kv = *e;
            const std::string key = kv.substr(0, kv.find('='));
            if (key == "HOME" || key.rfind("XDG_", 0) == 0 || key == "LANG" || key.rfind("LC_", 0) == 0) continue;
            env.push_back(kv);
        }
        for (const char* d : {"home", "config", "data", "cache"}) fs::create_directories(root / d);
        env.push_back("HOME=" + (root / "home").string());
        env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
        env.push_back("XDG_DATA_HOME=" + (root / "data").string());
        env.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
        env.push_back("LANG=C.UTF-8");
        std::vector<char*> envp;
        for (auto& kv : env) envp.push_back(kv.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::string path = exe;
        char* argv[] = {path.data(), nullptr};
        if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, envp.data()) != 0) die("cannot start " + exe);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        reader_ = std::thread([this, fd = out[0]] {
            std::string buf;
            char chunk[4096];
            ssize_t n;
            while ((n = read(fd, chunk, sizeof chunk)) > 0) {
                buf.append(chunk, static_cast<std::size_t>(n));
                for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
                    std::lock_guard<std::mutex> l(mu_);
                    lines_.push_back(buf.substr(0, nl));
                    cv_.notify_all();
                }
            }
            close(fd);
        });
    }
    ~Program() {
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
        close(in_);
        reader_.join();
    }

    fw::Json eval(const std::string& js, std::chrono::seconds timeout = 120s) {
        const int id = ++next_;
        const std::string line = fw::Json{{"id", id}, {"window", "main"}, {"js", js}}.dump() + "\n";
        if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) die("the program is gone");
        std::unique_lock<std::mutex> l(mu_);
        const auto end = Clock::now() + timeout;
        for (;;) {
            for (auto it = lines_.begin(); it != lines_.end(); ++it) {
                fw::Json reply = fw::Json::parse(*it, nullptr, false);
                if (reply.is_object() && reply.value("id", -1) == id) {
                    lines_.erase(it);
                    return reply;
                }
            }
            if (cv_.wait_until(l, end) == std::cv_status::timeout) die("the page did not answer");
        }
    }

    fw::Json value(const std::string& js) {
        fw::Json r = eval(js);
        if (!r.value("ok", false)) die("the page failed: " + r.dump() + "\n  for: " + js);
        return r.value("value", fw::Json());
    }

    void wait_for(const std::string& js) {
        const auto end = Clock::now() + 180s;
        while (Clock::now() < end) {
            fw::Json r = eval(js, 30s);
            if (r.value("ok", false) && r.value("value", fw::Json()) == true) return;
            std::this_thread::sleep_for(100ms);
        }
        die("timed out waiting for: " + js);
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> lines_;
    int next_ = 0;
};

// Runs `act` in the page and returns the milliseconds from just before it to
// the first frame drawn after `done` holds.
std::string timed(const std::string& act, const std::string& done) {
    return "const done = () => (" + done + ");\n"
           "return await new Promise((resolve) => {\n"
           "  const start = performance.now();\n"
           "  let finished = false;\n"
           "  const finish = () => { if (finished) return; finished = true; obs.disconnect();\n"
           "    requestAnimationFrame(() => resolve(performance.now() - start)); };\n"
           "  const obs = new MutationObserver(() => { if (done()) finish(); });\n"
           "  obs.observe(document.getElementById('main'), { childList: true, subtree: true, characterData: true });\n"
           "  " + act + "\n"
           "});";
}

// Waits two frames and a pause so that one run's work is over before the next.
const char* const kSettle = "await new Promise((r) => setTimeout(r, 300));"
                            "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                            "return true";

Figures program(const std::string& exe, const fs::path& root, int base) {
    Program p(exe, root);
    p.wait_for("return document.getElementById('count-all').textContent === '" + std::to_string(base) +
               "' && document.querySelectorAll('#list .card').length > 0");
    p.value(kSettle);
    std::vector<double> capture, search;
    for (int r = 0; r < kRuns; ++r) {
        const std::string text = "page capture " + std::to_string(r) + " #timing";
        p.value("document.getElementById('capture-input').value = " + fw::Json(text).dump() + "; return true");
        const fw::Json ms = p.value(timed(
            "document.getElementById('capture-input').dispatchEvent(new KeyboardEvent('keydown', "
            "{ key: 'Enter', bubbles: true, cancelable: true }));",
            "(() => { const c = document.querySelector('#list .card .content'); return c && c.textContent === " +
                fw::Json(text).dump() + " && document.getElementById('count-all').textContent === '" +
                std::to_string(base + r + 1) + "'; })()"));
        capture.push_back(ms.get<double>());
        p.value(kSettle);
    }
    // The results of the previous mark are on the page; the keystroke puts the next one in the field.
    auto search_done = [](const char* word) {
        return std::string("(() => { const m = document.querySelector('#list mark.hl'); "
                           "return m !== null && m.textContent.toLowerCase() === '") +
               word + "' && document.querySelector('#search-bar .schip.on') !== null; })()";
    };
    auto set_search = [](const char* word) {
        return std::string("const s = document.getElementById('search'); s.value = '") + word +
               "'; s.dispatchEvent(new Event('input', { bubbles: true }));";
    };
    p.value(set_search(kMarks[0]) + " return true");
    p.wait_for("return " + search_done(kMarks[0]));
    p.value(kSettle);
    for (int r = 0; r < kRuns; ++r) {
        const fw::Json ms = p.value(timed(set_search(kMarks[r + 1]), search_done(kMarks[r + 1])));
        search.push_back(ms.get<double>());
        p.value(kSettle);
    }
    return {median(capture), median(search)};
}

std::string load() {
    double l[3] = {0, 0, 0};
    if (getloadavg(l, 3) != 3) return "?";
    char s[64];
    std::snprintf(s, sizeof s, "%.2f %.2f %.2f", l[0], l[1], l[2]);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: page_bench <ferrowyn-e2e-app> [fragments ...]");
    if (!std::getenv("DISPLAY")) die("no X display (tests/e2e/bench-page.sh starts one)");
    const std::string exe = argv[1];
    std::vector<int> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {1000, 10000, 100000};

    std::printf("%-10s %-26s %12s %14s %14s\n", "fragments", "", "capture (ms)", "search (ms)", "beyond 120 ms");
    for (int n : sizes) {
        fw::TempDir tmp;
        const fs::path folder = tmp.path() / "home" / "Ferrowyn";
        fs::create_directories(folder);
        Figures back;
        {
            auto conn = fw::open_database(folder);
            if (!conn) die(conn.error());
            // Fragments 30..35 of every hundred carry one of the marks.
            auto marked = [](int i) {
                const int m = i % 100 - 30;
                return m >= 0 && m < 6 ? kMarks[m] : nullptr;
            };
            if (auto st = fill_sample_store(**conn, n, marked); !st) die(st.error());
            fw::DbState db(std::move(conn).value());
            back = back_end(db, tmp.path() / "bench-config");
        }
        // The back end added kRuns fragments of its own.
        const Figures page = program(exe, tmp.path(), n + kRuns);
        std::printf("%-10d %-26s %12.0f %14.0f %14.0f\n", n, "program (page drawn)", page.capture, page.search,
                    page.search - 120);
        std::printf("%-10s %-26s %12.1f %14.1f\n", "", "back end (same calls)", back.capture, back.search);
        std::printf("%-10s load average: %s\n", "", load().c_str());
        std::fflush(stdout);
    }
    return 0;
}

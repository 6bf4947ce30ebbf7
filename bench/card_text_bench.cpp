// card_text_bench: how long the real program's main page takes to draw a
// card whose text is one long run without a space or a line break, and to
// draw a search for a string that is frequent in that text.
//
// For each size (MB of text; 0 is the floor: a card of 200 such characters)
// it fills a fresh data folder with that fragment and 15 ordinary ones
// captured after it, so that the long card stands alone on the inbox's second
// page, and starts the given build of the program with its page driver
// (ferrowyn-e2e-app) on it. Timed in the main page, once each:
//   - draw: a click on the pager's next button until the frame after the
//     second page is drawn (the list is drawn and laid out in the click);
//   - search: a search for "qz" (a third of the long text) typed into the
//     field until the frame after its results are drawn, the field's 120 ms
//     delay included.
// A figure that takes longer than the cap (150 s) is printed as "> 150000";
// that program is then left. With --before another build's program is
// measured too, on the same folder in the same run. Needs an X display
// (bench-card-text.sh brings its own Xvfb).
//   card_text_bench <ferrowyn-e2e-app> [--before <ferrowyn-e2e-app>] [MB …]   default: 0 1 4 24
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "main/dispatcher.h"
#include "support/driver_process.h"
#include "support/temp_dir.h"
#include "support/test_app_handle.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kCap = 150s;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "card_text_bench: %s\n", what.c_str());
    std::exit(1);
}

std::string load() {
    double l[3] = {0, 0, 0};
    if (getloadavg(l, 3) != 3) return "?";
    char s[64];
    std::snprintf(s, sizeof s, "%.2f %.2f %.2f", l[0], l[1], l[2]);
    return s;
}

// The long fragment first, then the ordinary ones, through the dispatcher.
void fill(const fs::path& folder, const fs::path& config, std::size_t bytes) {
    auto conn = fw::open_database(folder);
    if (!conn) die(conn.error());
    fw::DbState db(std::move(conn).value());
    fw::HotkeyState hotkey;
    fw::ManagedState state{&db, &hotkey};
    fw::TestAppHandle app(config);
    auto add = [&](const std::string& content) {
        bool ok = false;
        fw::dispatch_command("add_fragment", {{"content", content}, {"tags", fw::Json::array()}},
                             [&](bool o, fw::SharedText) { ok = o; }, &app, &state);
        if (!ok) die("add_fragment failed");
        std::this_thread::sleep_for(2ms);  // one after another in time too
    };
    std::string text;
    text.reserve(bytes);
    while (text.size() < bytes) text += "qzx";
    text.resize(bytes);
    add(text);
    for (int i = 0; i < 15; ++i) add("ordinary note " + std::to_string(i) + " about a garden and a river");
}

class Program : public fw::testing_support::DriverProcess {
public:
    Program(const std::string& exe, const fs::path& root)
        : DriverProcess(exe, environment(root), "/dev/null", 180s) {
        if (!started()) die("cannot start " + exe);
    }
    ~Program() {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }

    // The value of `js`, or nothing when the page gave none within `timeout`.
    std::optional<fw::Json> value(const std::string& js, std::chrono::milliseconds timeout = 60s) {
        fw::Json r = eval("main", js, timeout);
        if (!r.value("ok", false)) return std::nullopt;
        return r.value("value", fw::Json());
    }

    bool wait_for(const std::string& js) {
        const auto end = Clock::now() + 120s;
        while (Clock::now() < end) {
            auto v = value(js, 30s);
            if (v && *v == true) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

private:
    static std::vector<std::string> environment(const fs::path& root) {
        for (const char* d : {"home", "config", "data", "cache"}) fs::create_directories(root / d);
        return fw::testing_support::child_environment(
            {{"HOME", (root / "home").string()},
             {"XDG_CONFIG_HOME", (root / "config").string()},
             {"XDG_DATA_HOME", (root / "data").string()},
             {"XDG_CACHE_HOME", (root / "cache").string()},
             {"LANG", "C.UTF-8"}},
            [](const std::string& key) {
                return key == "HOME" || key.rfind("XDG_", 0) == 0 || key == "LANG" || key.rfind("LC_", 0) == 0;
            });
    }
};

// Runs `act` and gives the milliseconds from just before it to the frame
// drawn after `done` first holds.
std::string timed(const std::string& act, const std::string& done) {
    return "const done = () => (" + done + ");\n"
           "return await new Promise((resolve) => {\n"
           "  const start = performance.now();\n"
           "  let finished = false;\n"
           "  const finish = () => { if (finished) return; finished = true; obs.disconnect();\n"
           "    requestAnimationFrame(() => resolve(performance.now() - start)); };\n"
           "  const obs = new MutationObserver(() => { if (done()) finish(); });\n"
           "  obs.observe(document.getElementById('layout'), { childList: true, subtree: true, characterData: true });\n"
           "  " + act + "\n"
           "  if (done()) finish();\n"
           "});";
}

const char* const kSettle = "await new Promise((r) => setTimeout(r, 300));"
                            "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                            "return true";

std::string figure(const std::optional<fw::Json>& ms) {
    if (!ms || !ms->is_number()) return "> " + std::to_string(std::chrono::milliseconds(kCap).count());
    char s[32];
    std::snprintf(s, sizeof s, "%.0f", ms->get<double>());
    return s;
}

// The draw and the search figures of one program, as printed.
std::pair<std::string, std::string> measure(const std::string& exe, const fs::path& root) {
    Program p(exe, root);
    if (!p.wait_for("return document.querySelectorAll('#list .card').length === 15 && "
                    "document.getElementById('pg-next') !== null"))
        return {"no start", "-"};
    p.value(kSettle);
    // The second page holds the long card alone.
    const std::string second = "document.querySelectorAll('#list .card').length === 1";
    const auto draw = p.value(timed("document.getElementById('pg-next').click();", second), kCap);
    if (!draw) return {figure(draw), "-"};
    p.value(kSettle);
    const auto search = p.value(
        timed("const s = document.getElementById('search'); s.value = 'qz';"
              " s.dispatchEvent(new Event('input', { bubbles: true }));",
              "document.querySelector('#list mark.hl') !== null && document.querySelector('#search-bar .schip.on') !== null"),
        kCap);
    return {figure(draw), figure(search)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: card_text_bench <ferrowyn-e2e-app> [--before <ferrowyn-e2e-app>] [MB ...]");
    if (!std::getenv("DISPLAY")) die("no X display (bench/bench-card-text.sh starts one)");
    std::vector<std::pair<std::string, std::string>> programs;
    std::string before;
    std::vector<double> sizes;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--before" && i + 1 < argc) before = argv[++i];
        else sizes.push_back(std::atof(argv[i]));
    }
    if (sizes.empty()) sizes = {0, 1, 4, 24};
    if (!before.empty()) programs.push_back({"before", before});
    programs.push_back({before.empty() ? "program" : "after", argv[1]});

    std::printf("%-14s %-8s %12s %14s   %s\n", "unbroken text", "", "draw (ms)", "search (ms)", "load average");
    for (double mb : sizes) {
        const std::size_t bytes = mb == 0 ? 200 : static_cast<std::size_t>(mb * 1024 * 1024);
        fw::TempDir tmp;
        const fs::path folder = tmp.path() / "home" / "Ferrowyn";
        fs::create_directories(folder);
        fill(folder, tmp.path() / "bench-config", bytes);
        char label[32];
        if (mb == 0) std::snprintf(label, sizeof label, "200 chars");
        else std::snprintf(label, sizeof label, "%g MB", mb);
        for (const auto& [name, exe] : programs) {
            const auto [draw, search] = measure(exe, tmp.path());
            std::printf("%-14s %-8s %12s %14s   %s\n", label, name.c_str(), draw.c_str(), search.c_str(),
                        load().c_str());
            std::fflush(stdout);
        }
    }
    return 0;
}

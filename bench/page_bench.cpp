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
//     capture's Enter until the refreshed first page is on the screen, and a
//     search keystroke until its results are on the screen (the field's
//     120 ms delay included; the figure beyond it is printed too). "On the
//     screen" is the X server's damage event for the first card's place
//     after the page holds the new card and count: the frame the user sees,
//     one frame or so after the page's own next animation frame (which
//     --steps prints as "frame").
// Each figure is the median of 5 runs, printed with its ratio to the back
// end's. With --before another build's program is measured too, on the same
// collection in the same run. With --steps the page's time is broken down:
// the command calls through the message channel (the back end's work
// included), the body fetches, JSON.parse, and the moments the counts and
// the list are on the page and the frame after them. Needs an X display
// (bench-page.sh brings its own Xvfb).
//   page_bench <ferrowyn-e2e-app> [--before <ferrowyn-e2e-app>] [--steps] [fragments …]
//                                                   default sizes: 1000 10000 100000
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <limits>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "db/records.h"
#include "main/dispatcher.h"
#include "sample_store.h"
#include "support/driver_process.h"
#include "support/temp_dir.h"
#include "support/test_app_handle.h"
#include "util/text.h"

// Xlib last: its macros (Status, Bool, None) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include "support/x11_windows.h"
#undef Status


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

// Milliseconds on the wall clock, the clock the page's performance.timeOrigin
// is on.
double wall_ms() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool meets(const Rect& o) const { return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h; }
};

// What the X server reports drawn into a window (in its coordinates), with
// when it was seen (wall_ms), read on a thread and a display connection of its
// own.
class ScreenDamage {
public:
    explicit ScreenDamage(Window window) {
        display_ = XOpenDisplay(nullptr);
        if (!display_) die("cannot open the X display");
        int error_base = 0;
        if (!XDamageQueryExtension(display_, &event_base_, &error_base)) die("the X server has no DAMAGE extension");
        damage_ = XDamageCreate(display_, window, XDamageReportRawRectangles);
        XFlush(display_);
        thread_ = std::thread([this] { read(); });
    }
    ~ScreenDamage() {
        stop_ = true;
        thread_.join();
        XDamageDestroy(display_, damage_);
        XCloseDisplay(display_);
    }

    // The first moment at or after `from` that something was drawn over
    // `where`, waiting up to a second for it.
    std::optional<double> first_over(const Rect& where, double from) {
        for (int i = 0; i < 100; ++i) {
            {
                std::lock_guard lock(mutex_);
                for (const auto& [at, r] : seen_) {
                    if (at >= from && r.meets(where)) return at;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    void forget() {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }

private:
    void read() {
        pollfd pfd{ConnectionNumber(display_), POLLIN, 0};
        while (!stop_) {
            if (!XPending(display_)) {
                (void)poll(&pfd, 1, 20);
                continue;
            }
            XEvent e;
            XNextEvent(display_, &e);
            const double at = wall_ms();
            if (e.type != event_base_ + XDamageNotify) continue;
            const auto& d = reinterpret_cast<const XDamageNotifyEvent&>(e);
            std::lock_guard lock(mutex_);
            seen_.push_back({at, Rect{d.area.x, d.area.y, d.area.width, d.area.height}});
        }
    }

    Display* display_ = nullptr;
    int event_base_ = 0;
    Damage damage_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::pair<double, Rect>> seen_;
    std::thread thread_;
};

// The program's shown main window.
Window main_window(pid_t pid) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) die("cannot open the X display");
    const Window w = fw::x11::find_window_of(d, pid, [&](Window win) {
        XWindowAttributes a;
        return fw::x11::window_utf8_name(d, win) == "Ferrowyn" && XGetWindowAttributes(d, win, &a) &&
               a.map_state == IsViewable;
    });
    XCloseDisplay(d);
    if (!w) die("the program's main window is not on the screen");
    return w;
}

double median(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs[xs.size() / 2];
}

void call(const std::string& name, fw::Json args, fw::AppHandle& app, fw::ManagedState& state) {
    bool ok = false;
    const bool handled = fw::dispatch_command(
        name, std::move(args), [&](bool o, fw::SharedText) { ok = o; }, &app, &state);
    if (!handled || !ok) die(name + " failed");
}

struct Figures {
    double capture = 0, search = 0;
    std::vector<double> capture_calls;  // each call of a capture's refresh
};

// One timed run in the page: the total, the moments that the counts and the
// list were on the page, and the step probe's sums (null without --steps).
struct Run {
    double ms = 0;     // to the frame on the screen
    double frame = 0;  // to the page's next animation frame
    fw::Json at, steps;
};

double median_of(const std::vector<Run>& runs, const char* group, const char* key) {
    std::vector<double> xs;
    for (const Run& r : runs) {
        const fw::Json& g = std::string(group) == "at" ? r.at : r.steps;
        xs.push_back(g.is_object() && g.contains(key) && g[key].is_number() ? g[key].get<double>() : -1);
    }
    return median(xs);
}

void print_steps(const char* what, const std::vector<Run>& runs) {
    if (runs.empty() || !runs[0].steps.is_object()) return;
    const double calls = median_of(runs, "steps", "calls");
    std::printf("%-10s   %-8s channel %.0f ms (calls:", "", what, median_of(runs, "steps", "channel"));
    for (int i = 0; i < calls; ++i) {
        std::printf(" %.0f at %.0f", median_of(runs, "steps", ("call" + std::to_string(i)).c_str()),
                    median_of(runs, "steps", ("sent" + std::to_string(i)).c_str()));
    }
    std::printf("; back end included), fetch %.0f, JSON.parse %.0f (%.0f kB);", median_of(runs, "steps", "fetch"),
                median_of(runs, "steps", "parse"), median_of(runs, "steps", "parsed") / 1e3);
    const double counts = median_of(runs, "at", "counts");
    if (counts >= 0) std::printf(" counts on the page at %.0f,", counts);
    std::vector<double> frame, screen;
    for (const Run& r : runs) {
        frame.push_back(r.frame);
        screen.push_back(r.ms);
    }
    std::printf(" list at %.0f, done at %.0f, frame at %.0f, on the screen at %.0f\n", median_of(runs, "at", "listed"),
                median_of(runs, "at", "done"), median(frame), median(screen));
}

// The back end's time for the calls of one capture and of one search. With
// `whole`, the capture's first list is read whole (as every change but the
// capture's own insert is), not the kept one extended by the new row.
Figures back_end(fw::DbState& db, const fs::path& config, bool whole) {
    fw::HotkeyState hotkey;
    fw::ManagedState state{&db, &hotkey};
    fw::TestAppHandle app(config);
    std::vector<double> capture, search;
    std::vector<std::vector<double>> each(4);
    for (int r = 0; r < kRuns; ++r) {
        auto t0 = Clock::now();
        auto step = [&, t = t0](int i) mutable {
            each[i].push_back(ms_since(t));
            t = Clock::now();
        };
        call("add_fragment", {{"content", "bench capture " + std::to_string(r) + " #timing"},
                              {"tags", {"timing"}}}, app, state);
        step(0);
        call("list_assets", fw::Json::object(), app, state);
        step(1);
        if (whole) state.kept_list.max_id = std::numeric_limits<std::int64_t>::max();
        call("list_fragments", {{"filter", "__all"}}, app, state);
        step(2);
        call("list_fragments", {{"filter", "__all"}}, app, state);
        step(3);
        capture.push_back(ms_since(t0));
        t0 = Clock::now();
        call("search_fragments", {{"q", kMarks[r + 1]}}, app, state);
        search.push_back(ms_since(t0));
    }
    Figures f{median(capture), median(search), {}};
    for (auto& xs : each) f.capture_calls.push_back(median(xs));
    return f;
}

// The program with its page driver (support/driver_process.h), its standard
// error dropped, in HOME and XDG folders of its own under `root`.
class Program : public fw::testing_support::DriverProcess {
public:
    Program(const std::string& exe, const fs::path& root)
        : DriverProcess(exe, environment(root), "/dev/null", 120s) {
        if (!started()) die("cannot start " + exe);
    }
    ~Program() {
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
    }

    fw::Json eval(const std::string& js, std::chrono::seconds timeout = 120s) {
        fw::Json reply = DriverProcess::eval("main", js, timeout);
        if (!reply.contains("id")) die(reply.contains("value") ? "the page did not answer" : "the program is gone");
        return reply;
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

// Wraps the channel's postMessage, fetch and JSON.parse of the page to add up
// the time spent in each, in window.__fwSteps (installed once, when asked).
const char* const kStepProbe = R"JS(
if (!window.__fwSteps) {
  const s = (window.__fwSteps = { channel: 0, calls: 0, fetch: 0, parse: 0, parsed: 0 });
  const handler = window.webkit.messageHandlers.ferrowyn;
  const post = handler.postMessage;
  handler.postMessage = function (m) {
    const t = performance.now();
    const i = s.calls++;
    s['sent' + i] = t - s.t0;
    return post.call(this, m).then((r) => {
      const ms = performance.now() - t;
      s.channel += ms;
      s['call' + i] = ms;
      return r;
    });
  };
  const realFetch = window.fetch;
  window.fetch = function (...a) {
    const t = performance.now();
    return realFetch.apply(this, a).then((r) => {
      const text = r.text.bind(r);
      r.text = () => text().then((x) => { s.fetch += performance.now() - t; return x; });
      return r;
    });
  };
  const parse = JSON.parse;
  JSON.parse = function (text, reviver) {
    const t = performance.now();
    try { return parse.call(this, text, reviver); }
    finally { s.parse += performance.now() - t; s.parsed += typeof text === 'string' ? text.length : 0; }
  };
}
for (const k of Object.keys(window.__fwSteps)) delete window.__fwSteps[k];
Object.assign(window.__fwSteps, { channel: 0, calls: 0, fetch: 0, parse: 0, parsed: 0, t0: performance.now() });
)JS";

// Runs `act` in the page and gives the milliseconds from just before it to
// the first animation frame after `done` holds ("ms"), with the moments that
// `counts` and `listed` first held and the sums of the step probe; and, on the
// wall clock, the moments of the start and of `done` ("t0", "tDone"), with
// the place of the first card then ("card", in the page's pixels).
std::string timed(const std::string& act, const std::string& done, const std::string& counts,
                  const std::string& listed, bool steps) {
    return std::string(steps ? kStepProbe : "") +
           "const done = () => (" + done + ");\n"
           "const counts = () => (" + counts + ");\n"
           "const listed = () => (" + listed + ");\n"
           "return await new Promise((resolve) => {\n"
           "  const start = performance.now();\n"
           "  const at = {};\n"
           "  let finished = false;\n"
           "  const finish = () => { if (finished) return; finished = true; obs.disconnect();\n"
           "    const now = performance.now(); at.done = now - start;\n"
           "    const c = document.querySelector('#list .card'); const b = c ? c.getBoundingClientRect() : null;\n"
           "    const card = b ? [Math.floor(b.left), Math.floor(b.top), Math.ceil(b.width), Math.ceil(b.height)] : null;\n"
           "    const t0 = performance.timeOrigin + start, tDone = performance.timeOrigin + now;\n"
           "    requestAnimationFrame(() => resolve({ ms: performance.now() - start, at, t0, tDone, card,\n"
           "      steps: window.__fwSteps ? { ...window.__fwSteps } : null })); };\n"
           "  const obs = new MutationObserver(() => {\n"
           "    if (at.counts === undefined && counts()) at.counts = performance.now() - start;\n"
           "    if (at.listed === undefined && listed()) at.listed = performance.now() - start;\n"
           "    if (done()) finish(); });\n"
           "  obs.observe(document.getElementById('layout'), { childList: true, subtree: true, characterData: true });\n"
           "  " + act + "\n"
           "});";
}

// Waits two frames and a pause so that one run's work is over before the next.
const char* const kSettle = "await new Promise((r) => setTimeout(r, 300));"
                            "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                            "return true";

struct PageFigures {
    std::vector<Run> capture, search, emptied;
    double capture_ms() const { return median_ms(capture); }
    double search_ms() const { return median_ms(search); }
    double emptied_ms() const { return median_ms(emptied); }
    static double median_ms(const std::vector<Run>& runs) {
        std::vector<double> xs;
        for (const Run& r : runs) xs.push_back(r.ms);
        return median(xs);
    }
};

// One run as the page timed it, and as the screen showed it: the first
// drawing over the first card's place after the page held its result.
Run run_of(const fw::Json& v, ScreenDamage& screen) {
    Run r;
    r.frame = v.at("ms").get<double>();
    r.at = v.value("at", fw::Json::object());
    r.steps = v.value("steps", fw::Json());
    const fw::Json& card = v.at("card");
    if (!card.is_array() || card.size() != 4) die("no card on the page");
    // The web view fills the window.
    const Rect where{card[0].get<int>(), card[1].get<int>(), card[2].get<int>(), card[3].get<int>()};
    const auto shown = screen.first_over(where, v.at("tDone").get<double>());
    if (!shown) die("nothing was drawn over the first card");
    r.ms = *shown - v.at("t0").get<double>();
    return r;
}

PageFigures program(const std::string& exe, const fs::path& root, int base, bool steps) {
    Program p(exe, root);
    p.wait_for("return document.getElementById('count-all').textContent === '" + std::to_string(base) +
               "' && document.querySelectorAll('#list .card').length > 0");
    p.value(kSettle);
    ScreenDamage screen(main_window(p.pid()));
    PageFigures out;
    for (int r = 0; r < kRuns; ++r) {
        const std::string text = "page capture " + std::to_string(r) + " #timing";
        p.value("document.getElementById('capture-input').value = " + fw::Json(text).dump() + "; return true");
        const std::string counted =
            "document.getElementById('count-all').textContent === '" + std::to_string(base + r + 1) + "'";
        const std::string listed = "(() => { const c = document.querySelector('#list .card .content'); "
                                   "return c !== null && c.textContent === " + fw::Json(text).dump() + "; })()";
        screen.forget();
        out.capture.push_back(run_of(p.value(timed(
            "document.getElementById('capture-input').dispatchEvent(new KeyboardEvent('keydown', "
            "{ key: 'Enter', bubbles: true, cancelable: true }));",
            listed + " && " + counted, counted, listed, steps)), screen));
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
        const std::string done = search_done(kMarks[r + 1]);
        screen.forget();
        out.search.push_back(run_of(p.value(timed(set_search(kMarks[r + 1]), done, "false", done, steps)), screen));
        p.value(kSettle);
    }
    // The search field emptied: from the input to the inbox back on the
    // screen (the field's delay included), its newest card on top and the
    // search bar gone; each run after a search of its own.
    const std::string newest = "page capture " + std::to_string(kRuns - 1) + " #timing";
    const std::string back = "(() => { const c = document.querySelector('#list .card .content'); "
                             "return document.getElementById('search-bar').hidden && c !== null && c.textContent === " +
                             fw::Json(newest).dump() + "; })()";
    for (int r = 0; r < kRuns; ++r) {
        const char* word = kMarks[r % 5 + 1];
        p.value(set_search(word) + " return true");
        p.wait_for("return " + search_done(word));
        p.value(kSettle);
        screen.forget();
        out.emptied.push_back(run_of(p.value(timed(set_search(""), back, "false", back, steps)), screen));
        p.value(kSettle);
    }
    return out;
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
    if (argc < 2) die("usage: page_bench <ferrowyn-e2e-app> [--before <ferrowyn-e2e-app>] [--steps] [fragments ...]");
    if (!std::getenv("DISPLAY")) die("no X display (bench/bench-page.sh starts one)");
    struct Measured {
        std::string label, exe;
    };
    std::vector<Measured> programs;
    std::string before;
    bool steps = false;
    std::vector<int> sizes;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--before" && i + 1 < argc) before = argv[++i];
        else if (a == "--steps") steps = true;
        else sizes.push_back(std::atoi(argv[i]));
    }
    if (sizes.empty()) sizes = {1000, 10000, 100000};
    if (!before.empty()) programs.push_back({"before", before});
    programs.push_back({before.empty() ? "program" : "after", argv[1]});

    std::printf("%-10s %-24s %13s %8s %12s %14s %8s\n", "fragments", "", "capture (ms)", "ratio", "search (ms)",
                "beyond 120 ms", "ratio");
    for (int n : sizes) {
        fw::TempDir tmp;
        const fs::path folder = tmp.path() / "home" / "Ferrowyn";
        fs::create_directories(folder);
        Figures back, whole;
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
            back = back_end(db, tmp.path() / "bench-config", false);
            whole = back_end(db, tmp.path() / "bench-config", true);
        }
        // The back end added 2 * kRuns fragments of its own, and every program measured kRuns.
        int base = n + 2 * kRuns;
        std::vector<std::pair<std::string, PageFigures>> measured;
        for (const Measured& m : programs) {
            const PageFigures page = program(m.exe, tmp.path(), base, steps);
            measured.push_back({m.label, page});
            base += kRuns;
            const double capture = page.capture_ms(), search = page.search_ms();
            std::printf("%-10d %-24s %13.0f %7.1fx %12.0f %14.0f %7.1fx\n", n, (m.label + " (on the screen)").c_str(),
                        capture, capture / back.capture, search, search - 120, (search - 120) / back.search);
            print_steps("capture", page.capture);
            print_steps("search", page.search);
            print_steps("emptied", page.emptied);
        }
        std::printf("%-10s %-24s %13.1f %8s %12.1f\n", "", "back end (same calls)", back.capture, "", back.search);
        std::printf("%-10s %-24s %13.1f   (the capture's first list read whole)\n", "", "back end, list read whole",
                    whole.capture);
        for (const auto& [label, page] : measured) {
            std::printf("%-10s %-24s capture %.2fx the back end's whole read; search emptied %.0f ms, %.2fx the "
                        "capture\n", "", label.c_str(), page.capture_ms() / whole.capture, page.emptied_ms(),
                        page.emptied_ms() / page.capture_ms());
        }
        if (steps) {
            std::printf("%-10s   capture  calls:", "");
            for (double ms : back.capture_calls) std::printf(" %.1f", ms);
            std::printf(" (add_fragment, list_assets, list_fragments twice)\n");
        }
        std::printf("%-10s load average: %s\n", "", load().c_str());
        std::fflush(stdout);
    }
    return 0;
}

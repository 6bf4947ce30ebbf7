// ferrowyn-startup-marks: the real program with one more service, for the
// start-up benchmark and the end-to-end tests. On SIGUSR1 it writes its
// start-up marks so far (see util/startup_marks.h) as one line on standard
// output. Given a file and ended with SIGTERM, it adds the main page's
// navigation timings (parsed, DOMContentLoaded, load event) and the page's
// own mark "first-view" (its first view complete) to its marks, writes them
// as one JSON line into that file and exits.
//   ferrowyn-startup-marks [marks file]
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "main/run_app.h"
#include "support/desktop/page_eval.h"
#include "util/startup_marks.h"

namespace {

const char* g_marks_file = nullptr;
fw::webview::Desktop* g_app = nullptr;

[[noreturn]] void write_marks_and_exit() {
    if (std::FILE* f = std::fopen(g_marks_file, "w")) {
        const std::string line = fw::startup_marks_json() + "\n";
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    }
    _exit(0);
}

// The page's times are milliseconds since its navigation began; one call
// that returns the page's clock ties them to the monotonic clock, within half
// the call's round trip.
constexpr const char* kPageTimings = R"JS(
const out = [];
const nav = performance.getEntriesByType('navigation')[0];
if (nav) {
  for (const k of ['fetchStart', 'responseEnd', 'domInteractive', 'domContentLoadedEventStart',
                   'domContentLoadedEventEnd', 'loadEventStart']) out.push(['page: ' + k, nav[k]]);
}
for (const m of performance.getEntriesByName('first-view', 'mark')) out.push(['page: first view', m.startTime]);
return { now: performance.now(), marks: out };
)JS";

gboolean on_term(gpointer) {
    const std::int64_t asked = fw::monotonic_ns();
    fw::driver::eval_in_page(*g_app, "main", kPageTimings, [asked](bool ok, std::string json) {
        const std::int64_t answered = fw::monotonic_ns();
        auto v = nlohmann::json::parse(json, nullptr, false);
        if (ok && v.is_object() && v["now"].is_number() && v["marks"].is_array()) {
            const double page_now_ms = v["now"].get<double>();
            const std::int64_t mid = asked + (answered - asked) / 2;
            for (const auto& m : v["marks"]) {
                if (!m.is_array() || m.size() != 2 || !m[0].is_string() || !m[1].is_number()) continue;
                const double at = m[1].get<double>();
                fw::mark_startup_at(m[0].get<std::string>(), mid - static_cast<std::int64_t>((page_now_ms - at) * 1e6));
            }
        }
        write_marks_and_exit();
    });
    // Should the page not answer, the marks go without its timings.
    g_timeout_add(3000, [](gpointer) -> gboolean { write_marks_and_exit(); }, nullptr);
    return G_SOURCE_REMOVE;
}

gboolean on_usr1(gpointer) {
    const std::string line = fw::startup_marks_json() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return G_SOURCE_CONTINUE;
}

class MarksWriter : public fw::webview::Service {
public:
    void start(fw::webview::Desktop& app) override {
        g_app = &app;
        g_unix_signal_add(SIGUSR1, on_usr1, nullptr);
        if (g_marks_file) g_unix_signal_add(SIGTERM, on_term, nullptr);
    }
};

}  // namespace

int main(int argc, char** argv) {
    fw::mark_startup("main");
    // Until the service takes it, SIGUSR1 must not end the program.
    std::signal(SIGUSR1, SIG_IGN);
    if (argc > 2) {
        std::fprintf(stderr, "usage: ferrowyn-startup-marks [marks file]\n");
        return 2;
    }
    if (argc == 2) g_marks_file = argv[1];
    return fw::run_app_with(std::make_unique<MarksWriter>());
}

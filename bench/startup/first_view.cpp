// ferrowyn-first-view: what the main window shows from the program's start
// until its first view is finished, frame by frame, in an English session on
// a fresh collection of the sample fragments (bench/sample_store.h).
//
// The window is read from the X server every few milliseconds; a read that
// differs from the last kept one in more than a few hundred pixels (more than
// a blinking caret) is kept as a frame of its own. It prints, per run, the
// time from the start to the first paint (the first frame of more than one
// colour), to the finished first view (the first frame that shows the view
// of the window once it has stood still for two seconds) and the number of
// different views shown up to it (1 when the first paint is the finished
// view), then the medians and the load average.
//   ferrowyn-first-view [--fragments N] [--runs R] [--shots DIR] <program> [<program> …]
// With --shots the first painted frame and the finished one of each
// program's first run are written there as PNG files (ImageMagick's
// convert). Programs take turns run by run, each with a collection of its own.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../sample_store.h"
#include "db/database.h"
#include "support/temp_dir.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

#include "support/x11_windows.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Reads that differ from the last kept frame in at most this many pixels
// are the same frame (a caret's blink is some twenty).
constexpr long kSameFramePixels = 300;
// Frames that differ in at most this many pixels show the same view: the
// overlay scroll bars that fade out after the first paint (some 1,600
// pixels) and a caret do not make a view of their own; the counts, a title
// or the cards do.
constexpr long kSameViewPixels = 3000;
constexpr double kStillMs = 2000;
constexpr double kGiveUpMs = 60000;

double now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "first-view: %s\n", what.c_str());
    std::exit(1);
}

struct Frame {
    double at_ms = 0;
    int width = 0, height = 0;
    std::vector<unsigned> pixels;  // 0xRRGGBB
};

bool read_window(Display* d, Window w, Frame& out) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return false;
    XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return false;
    out.width = a.width;
    out.height = a.height;
    out.pixels.resize(static_cast<std::size_t>(a.width) * a.height);
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            out.pixels[static_cast<std::size_t>(y) * a.width + x] = XGetPixel(img, x, y) & 0xffffff;
        }
    }
    XDestroyImage(img);
    return true;
}

long differing(const Frame& a, const Frame& b) {
    if (a.width != b.width || a.height != b.height) return static_cast<long>(a.pixels.size());
    long n = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) n += a.pixels[i] != b.pixels[i];
    return n;
}

bool one_colour(const Frame& f) {
    return std::all_of(f.pixels.begin(), f.pixels.end(), [&](unsigned p) { return p == f.pixels.front(); });
}

void write_png(const Frame& f, const fs::path& png) {
    const fs::path ppm = fs::path(png).replace_extension(".ppm");
    {
        std::ofstream out(ppm, std::ios::binary);
        out << "P6\n" << f.width << " " << f.height << "\n255\n";
        for (unsigned p : f.pixels) {
            const char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
            out.write(rgb, 3);
        }
    }
    const std::string cmd = "convert '" + ppm.string() + "' '" + png.string() + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "first-view: convert failed for %s\n", png.c_str());
    fs::remove(ppm);
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

struct Run {
    double first_paint_ms = -1;
    double finished_ms = -1;
    int views = 0;  // different views shown, the finished one included
    Frame first, finished;
};

Run run_once(const std::string& exe, int fragments, Display* d) {
    fw::TempDir tmp;
    const fs::path home = tmp.path() / "home";
    const fs::path folder = home / "Ferrowyn";
    fs::create_directories(folder);
    for (const char* sub : {"config", "data", "cache"}) fs::create_directories(tmp.path() / sub);
    {
        auto conn = fw::open_database(folder);
        if (!conn) die(conn.error());
        if (auto st = fill_sample_store(**conn, fragments, [](int) { return nullptr; }); !st) die(st.error());
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const std::string key = kv.substr(0, kv.find('='));
        if (key == "HOME" || key == "LANG" || key == "LANGUAGE" || key.rfind("LC_", 0) == 0 || key.rfind("XDG_", 0) == 0)
            continue;
        env.push_back(kv);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("LANG=C.UTF-8");
    env.push_back("XDG_CONFIG_HOME=" + (tmp.path() / "config").string());
    env.push_back("XDG_DATA_HOME=" + (tmp.path() / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (tmp.path() / "cache").string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = exe;
    char* argv[] = {arg0.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const double start = now_ms();
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) die("cannot start " + exe);
    posix_spawn_file_actions_destroy(&fa);

    Run r;
    Window w = 0;
    std::vector<Frame> kept;
    Frame read;
    double last_change = now_ms();
    while (now_ms() - start < kGiveUpMs) {
        if (!w) {
            w = fw::x11::find_window_of(d, pid, [&](Window c) { return fw::x11::window_utf8_name(d, c) == "Ferrowyn"; });
        }
        if (w && read_window(d, w, read)) {
            read.at_ms = now_ms() - start;
            if (kept.empty() || differing(read, kept.back()) > kSameFramePixels) {
                kept.push_back(read);
                last_change = now_ms();
            }
            if (r.first_paint_ms < 0 && !one_colour(read)) {
                r.first_paint_ms = read.at_ms;
                r.first = read;
            }
            if (r.first_paint_ms >= 0 && now_ms() - last_change > kStillMs) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    if (r.first_paint_ms < 0) die("the window never painted");
    const Frame& last = kept.back();
    const Frame* view = nullptr;
    for (const Frame& f : kept) {
        if (one_colour(f)) continue;
        if (!view || differing(f, *view) > kSameViewPixels) {
            view = &f;
            ++r.views;
        }
        if (differing(f, last) <= kSameViewPixels) {
            r.finished_ms = f.at_ms;
            r.finished = f;
            break;
        }
    }
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int fragments = 10000;
    int runs = 5;
    fs::path shots;
    std::vector<std::string> programs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--fragments" && i + 1 < argc) fragments = std::atoi(argv[++i]);
        else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
        else if (a == "--shots" && i + 1 < argc) shots = argv[++i];
        else programs.push_back(a);
    }
    if (programs.empty()) die("usage: ferrowyn-first-view [--fragments N] [--runs R] [--shots DIR] <program> …");
    Display* d = XOpenDisplay(nullptr);
    if (!d) die("no X display");
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    if (!shots.empty()) fs::create_directories(shots);

    std::printf("%d fragments, %d runs, load average %s\n", fragments, runs, load_average().c_str());
    std::vector<std::vector<Run>> all(programs.size());
    for (int k = 0; k < runs; ++k) {
        for (std::size_t p = 0; p < programs.size(); ++p) {
            Run r = run_once(programs[p], fragments, d);
            std::printf("run %d  %-44s first paint %7.0f ms  finished view %7.0f ms  views shown %d\n", k + 1,
                        programs[p].c_str(), r.first_paint_ms, r.finished_ms, r.views);
            std::fflush(stdout);
            if (k == 0 && !shots.empty()) {
                const std::string tag = "program-" + std::to_string(p + 1);
                write_png(r.first, shots / (tag + "-first-paint.png"));
                write_png(r.finished, shots / (tag + "-finished.png"));
            }
            all[p].push_back(std::move(r));
        }
    }
    std::printf("\nmedian of %d runs                                  first paint (ms)  finished view (ms)  views shown\n", runs);
    for (std::size_t p = 0; p < programs.size(); ++p) {
        std::vector<double> fp, fin, views;
        for (const Run& r : all[p]) {
            fp.push_back(r.first_paint_ms);
            fin.push_back(r.finished_ms);
            views.push_back(r.views);
        }
        std::printf("program %zu %-40s %16.0f %19.0f %12.0f\n", p + 1, programs[p].c_str(), median(fp), median(fin),
                    median(views));
    }
    std::printf("load average at the end %s\n", load_average().c_str());
    XCloseDisplay(d);
    return 0;
}

// ferrowyn-paint-probe: starts a program and measures the time from its
// start to the first paint of its window (the first moment the window shows
// more than one colour), then, after a pause, its resident memory: the
// process itself and the process with all its descendants (the web views'
// helper processes), as resident and as proportional set size. Prints one
// JSON line and ends the program. The line also gives the moments of the
// start and of the first paint on the monotonic clock (start_ns, paint_ns),
// against which the program's own start-up marks can be set, and the CPU time
// that the program, its web process and its network process had used when
// the paint was seen (cpu_ms: {"ui","web","network"}), a figure that the
// machine's load changes far less than the wall-clock times.
//
// Until the memory is read it also watches what the X server draws into the
// window (its damage events): "damage_ns" lists the moments (monotonic) that
// something was drawn there after the first paint, against which a mark of
// the program's own (its page's first view complete) finds the frame that
// showed it; and "settled_ms" is the moment since the start from which the
// window showed only its final picture (the pictures of the last second of
// the pause, so that a blinking caret does not count as a change): the
// finished first view as the screen shows it, whatever the program marks.
//   ferrowyn-paint-probe <window title> <settle seconds> <program> [args…]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

#include "support/x11_windows.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

long long now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

double now_ms() { return now_ns() / 1e6; }

int ignore_errors(Display*, XErrorEvent*) { return 0; }

using fw::x11::find_window;

// A hash of the window's picture (FNV-1a over its pixels), or 0 when it
// cannot be read.
unsigned long long picture(Display* d, Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return 0;
    XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return 0;
    unsigned long long h = 1469598103934665603ULL;
    for (int y = 0; y < a.height; ++y) {
        const unsigned char* row = reinterpret_cast<const unsigned char*>(img->data) + y * img->bytes_per_line;
        for (int x = 0; x < a.width * img->bits_per_pixel / 8; ++x) h = (h ^ row[x]) * 1099511628211ULL;
    }
    XDestroyImage(img);
    return h ? h : 1;
}

bool painted(Display* d, Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return false;
    XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return false;
    const unsigned long first = XGetPixel(img, 0, 0);
    bool more = false;
    for (int y = 0; y < a.height && !more; y += 2) {
        for (int x = 0; x < a.width && !more; x += 2) more = XGetPixel(img, x, y) != first;
    }
    XDestroyImage(img);
    return more;
}

long status_kb(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
    }
    return 0;
}

long pss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
    }
    return 0;
}

std::vector<pid_t> tree(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto& e = *it;
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid = -1;
        if (!(rest >> state >> ppid)) continue;
        children.emplace(ppid, std::stoi(name));
    }
    std::vector<pid_t> out{root};
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto [b, e] = children.equal_range(out[i]);
        for (auto it = b; it != e; ++it) out.push_back(it->second);
    }
    return out;
}

// CPU time of every thread of `pid` so far, in nanoseconds.
long long cpu_ns(pid_t pid) {
    long long total = 0;
    // Threads come and go while this reads: no error may throw.
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
         !ec && it != end; it.increment(ec)) {
        std::ifstream in(it->path() / "schedstat");
        long long on_cpu = 0;
        if (in >> on_cpu) total += on_cpu;
    }
    return total;
}

std::string comm(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// {"ui":…,"web":…,"network":…} in ms: the program's own process, and its
// descendants by kind (the web and the network processes).
std::string cpu_split(pid_t root) {
    long long ui = 0, web = 0, network = 0, other = 0;
    for (pid_t p : tree(root)) {
        const long long ns = cpu_ns(p);
        const std::string name = comm(p);
        if (p == root) ui += ns;
        else if (name.rfind("WebKitWebProces", 0) == 0) web += ns;
        else if (name.rfind("WebKitNetworkPr", 0) == 0) network += ns;
        else other += ns;
    }
    char buf[160];
    std::snprintf(buf, sizeof buf, "{\"ui\":%.1f,\"web\":%.1f,\"network\":%.1f,\"other\":%.1f}", ui / 1e6,
                  web / 1e6, network / 1e6, other / 1e6);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: ferrowyn-paint-probe <window title> <settle seconds> <program> [args...]\n");
        return 2;
    }
    const std::string title = argv[1];
    const double settle = std::atof(argv[2]);
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "ferrowyn-paint-probe: no X display\n");
        return 2;
    }
    XSetErrorHandler(ignore_errors);

    const long long start_ns = now_ns();
    const double start = start_ns / 1e6;
    pid_t pid;
    if (posix_spawn(&pid, argv[3], nullptr, nullptr, argv + 3, environ) != 0) {
        std::fprintf(stderr, "ferrowyn-paint-probe: cannot start %s\n", argv[3]);
        return 2;
    }
    double paint = -1;
    long long paint_ns = 0;
    std::string cpu = "null";
    Window w = 0;
    while (now_ms() - start < 60000) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            std::fprintf(stderr, "ferrowyn-paint-probe: the program ended early\n");
            return 1;
        }
        if (!w) w = find_window(d, pid, title);
        if (w && painted(d, w)) {
            paint_ns = now_ns();
            paint = paint_ns / 1e6 - start;
            cpu = cpu_split(pid);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The pause: every drawing into the window, and the picture after each
    // burst of them.
    std::vector<long long> damage_ns;
    std::vector<std::pair<long long, unsigned long long>> pictures;  // (ns, picture)
    int damage_event = 0, damage_error = 0;
    const bool watch = w && XDamageQueryExtension(d, &damage_event, &damage_error);
    Damage damage = watch ? XDamageCreate(d, w, XDamageReportRawRectangles) : 0;
    const long long settle_end = now_ns() + static_cast<long long>(settle * 1e9);
    if (watch) {
        pictures.push_back({now_ns(), picture(d, w)});
        XFlush(d);
        pollfd pfd{ConnectionNumber(d), POLLIN, 0};
        bool drawn = false;
        long long last_drawing = 0;
        while (now_ns() < settle_end) {
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
                if (e.type != damage_event + XDamageNotify) continue;
                last_drawing = now_ns();
                damage_ns.push_back(last_drawing);
                drawn = true;
            }
            // A burst of drawing is over when nothing more came for 4 ms.
            if (drawn && now_ns() - last_drawing > 4000000) {
                pictures.push_back({last_drawing, picture(d, w)});
                drawn = false;
            }
            (void)poll(&pfd, 1, 2);
        }
        XDamageDestroy(d, damage);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(settle * 1000)));
    }
    double settled = paint;
    if (watch) {
        const unsigned long long last = picture(d, w);
        std::set<unsigned long long> final_pictures{last};
        for (const auto& [at, p] : pictures) {
            if (at >= settle_end - 1000000000LL) final_pictures.insert(p);
        }
        long long from = settle_end;
        for (auto it = pictures.rbegin(); it != pictures.rend() && final_pictures.count(it->second); ++it) {
            from = it->first;
        }
        settled = std::max(paint, from / 1e6 - start);
    }
    std::string damage_list = "[";
    for (std::size_t i = 0; i < damage_ns.size(); ++i) damage_list += (i ? "," : "") + std::to_string(damage_ns[i]);
    damage_list += "]";
    long tree_rss = 0, tree_pss = 0;
    const auto pids = tree(pid);
    for (pid_t p : pids) {
        tree_rss += status_kb(p, "VmRSS");
        tree_pss += pss_kb(p);
    }
    std::printf("{\"paint_ms\":%.1f,\"settled_ms\":%.1f,\"rss_kb\":%ld,\"tree_rss_kb\":%ld,\"tree_pss_kb\":%ld,"
                "\"processes\":%zu,\"start_ns\":%lld,\"paint_ns\":%lld,\"cpu_ms\":%s,\"damage_ns\":%s}\n",
                paint, settled, status_kb(pid, "VmRSS"), tree_rss, tree_pss, pids.size(), start_ns, paint_ns,
                cpu.c_str(), damage_list.c_str());
    std::fflush(stdout);
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
    XCloseDisplay(d);
    return paint < 0 ? 1 : 0;
}

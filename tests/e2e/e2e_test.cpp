// End-to-end tests of the desktop program under Xvfb: the real `ferrowyn`
// (and `ferrowyn-e2e-app`, the same program with a page driver) started with
// HOME and the XDG folders in a temporary folder, its windows inspected over
// X11, keys pressed with xdotool, and pages driven through the driver.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#undef Status

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/chat_client.h"
#include "db/sqlite.h"
#include "main/hotkey.h"
#include "e2e/e2e_support.h"
#include "support/temp_dir.h"
#include "util/app_identity.h"

extern char** environ;

namespace fw {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using e2e::Home;
using e2e::read_text;
using e2e::run_command;
using e2e::wait_until;

constexpr int kScreenWidth = 1600;   // the Xvfb screen of tests.cmake
constexpr int kScreenHeight = 1000;
const char* const kMainTitle = "Ferrowyn";
const char* const kQuickTitle = "快速记录";

// Standard error without the log lines that GLib-based libraries write on
// their own (GTK's accessibility bridge on a machine without one, for example).
std::string own_lines(const std::string& text) {
    static const std::regex library_log(
        R"(^(\*\* )?\([^()]*:[0-9]+\): ([A-Za-z0-9_-]+-)?(WARNING|CRITICAL|Message|INFO|DEBUG) \*\*: .*)");
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
        if (line.empty() || std::regex_match(line, library_log)) continue;
        out += line + "\n";
    }
    return out;
}

// --- X11 -------------------------------------------------------------------------

int g_x_error = 0;
int record_x_error(Display*, XErrorEvent* e) {
    g_x_error = e->error_code;
    return 0;
}

// Another X client: finds the program's windows and reads their properties,
// and holds key grabs of its own.
class XClient {
public:
    XClient() {
        // A server that resets after its last client left refuses connections for a moment.
        wait_until([&] { return (dpy_ = XOpenDisplay(nullptr)) != nullptr; }, 10s);
        if (dpy_) {
            root_ = DefaultRootWindow(dpy_);
            XSetErrorHandler(record_x_error);
        }
    }
    ~XClient() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    bool ok() const { return dpy_ != nullptr; }

    Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

    // Grabs ctrl + the given modifier mask + key on the root window; true when the server accepted it.
    bool grab(unsigned mods, KeySym key) {
        g_x_error = 0;
        XGrabKey(dpy_, XKeysymToKeycode(dpy_, key), mods, root_, False, GrabModeAsync, GrabModeAsync);
        XSync(dpy_, False);
        return g_x_error == 0;
    }

    std::vector<unsigned long> property(Window w, const char* name, Atom type) {
        g_x_error = 0;
        return e2e::window_property(dpy_, w, name, type);
    }

    std::string utf8_name(Window w) { return e2e::window_utf8_name(dpy_, w); }

    // The top-level window of process `pid` with the title, or 0.
    Window find(pid_t pid, const std::string& title) { return e2e::find_window(dpy_, pid, title); }

    XWindowAttributes attributes(Window w) {
        XWindowAttributes a{};
        XGetWindowAttributes(dpy_, w, &a);
        return a;
    }

    bool viewable(Window w) { return attributes(w).map_state == IsViewable; }

    // The window shows more than one colour: something was drawn into it.
    bool painted(Window w) {
        const XWindowAttributes a = attributes(w);
        if (a.map_state != IsViewable) return false;
        g_x_error = 0;
        XImage* img = XGetImage(dpy_, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
        XSync(dpy_, False);
        if (!img) return false;
        std::set<unsigned long> colours;
        for (int y = 0; y < a.height && colours.size() < 2; y += 3) {
            for (int x = 0; x < a.width && colours.size() < 2; x += 3) colours.insert(XGetPixel(img, x, y));
        }
        XDestroyImage(img);
        return colours.size() > 1;
    }

    // Position of the window on the screen.
    std::pair<int, int> position(Window w) {
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(dpy_, w, root_, 0, 0, &x, &y, &child);
        return {x, y};
    }

    bool has_state(Window w, const char* state) {
        for (unsigned long a : property(w, "_NET_WM_STATE", XA_ATOM)) {
            if (a == atom(state)) return true;
        }
        return false;
    }

    // Whether the keyboard focus is on `w` or inside it.
    bool focused(Window w) { return e2e::window_focused(dpy_, w); }

    XSizeHints size_hints(Window w) {
        XSizeHints h{};
        long supplied = 0;
        XGetWMNormalHints(dpy_, w, &h, &supplied);
        return h;
    }

    void move(Window w, int x, int y) {
        XMoveWindow(dpy_, w, x, y);
        XSync(dpy_, False);
    }

    Display* display() { return dpy_; }

private:
    Display* dpy_ = nullptr;
    Window root_ = 0;
};

void press(const std::string& keys) { e2e::press(keys, e2e::Modifiers::kept); }

// --- the program under test ---------------------------------------------------------

class Program : public e2e::Program {
public:
    // The real program (or `exe`) in the language of this process, given two
    // minutes to end; what it writes to standard error the tests check themselves.
    Program(Home& home, const char* exe)
        : e2e::Program(home, {.exe = exe,
                              .locale = e2e::Locale::inherited,
                              .eval_timeout = 60s,
                              .exit_wait = 120s,
                              .check_sanitizers = false}) {}

    // Waits until the window's page has loaded.
    bool wait_page(const std::string& window, const std::string& page) {
        const std::string want = "ferrowyn://localhost/" + page + " complete";
        return wait_until([&] {
            Json r = eval(window, "return location.href + ' ' + document.readyState", 5s);
            return r.value("ok", false) && r.value("value", Json()) == want;
        }, 60s);
    }
};

class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(x.ok()) << "no X display; run under xvfb-run"; }

    // Starts the program and waits until its main window shows its page.
    std::unique_ptr<Program> start(const char* exe = FERROWYN_EXE) {
        auto p = std::make_unique<Program>(home, exe);
        main_window = quick_window = 0;
        EXPECT_TRUE(wait_until([&] {
            main_window = x.find(p->pid(), kMainTitle);
            quick_window = x.find(p->pid(), kQuickTitle);
            return main_window && quick_window && x.painted(main_window);
        }, 60s)) << "the windows did not appear; standard error:\n" << p->stderr_text();
        return p;
    }

    bool quick_shown() { return x.viewable(quick_window); }

    XClient x;
    Home home;
    Window main_window = 0;
    Window quick_window = 0;
};

// --- start-up -----------------------------------------------------------------------

TEST_F(DesktopTest, StartsWithBothWindowsAndTheDataFolder) {
    auto p = start();
    ASSERT_TRUE(main_window && quick_window);

    const XWindowAttributes main_attr = x.attributes(main_window);
    EXPECT_EQ(main_attr.map_state, IsViewable);
    EXPECT_EQ(main_attr.width, 1060);
    EXPECT_EQ(main_attr.height, 720);
    EXPECT_EQ(x.attributes(quick_window).map_state, IsUnmapped);

    // The user can shrink main to 820 x 560 and no further, and enlarge it freely.
    const XSizeHints hints = x.size_hints(main_window);
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, 820);
    EXPECT_EQ(hints.min_height, 560);
    EXPECT_FALSE(hints.flags & PMaxSize);

    // The window icon: one 256 x 256 picture.
    const auto icon = x.property(main_window, "_NET_WM_ICON", XA_CARDINAL);
    ASSERT_GE(icon.size(), 2u + 256u * 256u);
    EXPECT_EQ(icon[0], 256u);
    EXPECT_EQ(icon[1], 256u);

    const fs::path data = home.home / "Ferrowyn";
    EXPECT_TRUE(fs::is_regular_file(data / "ferrowyn.db"));
    EXPECT_TRUE(fs::is_directory(data / "attachments"));
    EXPECT_TRUE(fs::is_directory(data / "exports"));
    EXPECT_FALSE(fs::exists(data / ".snapshots")) << "a first run takes no snapshot";

    EXPECT_TRUE(p->running());
    EXPECT_EQ(own_lines(p->stderr_text()), "") << "nothing of the program's own goes to standard error";
}

// The program's own start-up marks, in the order it reached its steps: both
// windows, then the set-up step (the store, then the hotkey), and the pages'
// calls only after it.
TEST_F(DesktopTest, StartUpStepsComeInOrder) {
    auto p = start(FERROWYN_STARTUP_MARKS_APP);
    Json marks;
    auto at = [&](const std::string& what) -> std::optional<std::int64_t> {
        for (const auto& m : marks) {
            if (m["what"] == what) return m["ns"].get<std::int64_t>();
        }
        return std::nullopt;
    };
    ASSERT_TRUE(wait_until([&] {
        kill(p->pid(), SIGUSR1);
        const auto line = p->take_line("{\"marks\":", 2s);
        if (line) marks = Json::parse(*line)["marks"];
        return at("main: command db_location").has_value();
    }, 60s)) << "the main page made no call; marks: " << marks.dump();

    const auto hotkey = at("set-up: hotkey registered") ? at("set-up: hotkey registered") : at("set-up: no hotkey");
    const std::optional<std::int64_t> order[] = {
        at("main: window made"), at("quickcapture: window made"), at("set-up: start"), at("set-up: database open"),
        hotkey, at("main: first call")};
    for (std::size_t i = 0; i < std::size(order); ++i) {
        ASSERT_TRUE(order[i].has_value()) << "step " << i << " has no mark: " << marks.dump();
        if (i > 0) {
            EXPECT_LE(*order[i - 1], *order[i]) << "step " << i << " came before step " << i - 1;
        }
    }
    // Every command of either page came after the set-up step.
    for (const auto& m : marks) {
        const std::string what = m["what"];
        if (what.find(": command ") != std::string::npos) {
            EXPECT_GE(m["ns"].get<std::int64_t>(), *hotkey) << what;
        }
    }
}

TEST_F(DesktopTest, DatabaseThatIsNotADatabaseEndsTheProgram) {
    fs::create_directories(home.home / "Ferrowyn");
    std::ofstream(home.home / "Ferrowyn" / "ferrowyn.db") << std::string(4096, 'x');
    Program p(home, FERROWYN_EXE);
    const auto code = p.wait_exit(60s);
    ASSERT_TRUE(code.has_value()) << "the program kept running";
    EXPECT_EQ(*code, 101);
    const std::string err = own_lines(p.stderr_text());
    EXPECT_EQ(err.rfind("无法打开数据库: ", 0), 0u) << err;
    EXPECT_NE(err.find("file is not a database"), std::string::npos) << err;
}

TEST_F(DesktopTest, DataFolderFromLocationFileIsUsedAsIs) {
    const fs::path chosen = home.tmp / "elsewhere";
    fs::create_directories(chosen);
    fs::create_directories(home.config / kAppIdentifier);
    std::ofstream(home.config / kAppIdentifier / "location.txt") << "  " << chosen.string() << "\n";
    auto p = start();
    EXPECT_TRUE(fs::is_regular_file(chosen / "ferrowyn.db"));
    EXPECT_TRUE(fs::is_directory(chosen / "attachments"));
    EXPECT_FALSE(fs::exists(home.home / "Ferrowyn"));
}

// --- the global hotkey and the quick-capture window --------------------------------

TEST_F(DesktopTest, HotkeyTogglesTheQuickWindowCentredAndOnTop) {
    auto p = start();
    press("ctrl+alt+space");
    ASSERT_TRUE(wait_until([&] { return quick_shown(); })) << "the hotkey did not show the quick window";

    const XWindowAttributes a = x.attributes(quick_window);
    EXPECT_EQ(a.width, 540);
    EXPECT_EQ(a.height, 220);
    EXPECT_EQ(x.position(quick_window), std::make_pair((kScreenWidth - 540) / 2, (kScreenHeight - 220) / 2));
    // No frame or title bar, above other windows, no taskbar button, not resizable.
    const auto motif = x.property(quick_window, "_MOTIF_WM_HINTS", x.atom("_MOTIF_WM_HINTS"));
    ASSERT_GE(motif.size(), 3u);
    EXPECT_TRUE(motif[0] & 2) << "decorations flag";
    EXPECT_EQ(motif[2], 0u) << "no decorations";
    EXPECT_TRUE(x.has_state(quick_window, "_NET_WM_STATE_ABOVE"));
    EXPECT_TRUE(x.has_state(quick_window, "_NET_WM_STATE_SKIP_TASKBAR"));
    EXPECT_FALSE(x.has_state(main_window, "_NET_WM_STATE_ABOVE"));
    const XSizeHints h = x.size_hints(quick_window);
    EXPECT_TRUE((h.flags & PMinSize) && (h.flags & PMaxSize));
    EXPECT_EQ(std::make_pair(h.min_width, h.min_height), std::make_pair(540, 220));
    EXPECT_EQ(std::make_pair(h.max_width, h.max_height), std::make_pair(540, 220));
    EXPECT_TRUE(wait_until([&] { return x.focused(quick_window); }, 30s)) << "the quick window has no focus";

    // Dragged elsewhere, hidden, shown again: centred again.
    x.move(quick_window, 20, 30);
    press("ctrl+alt+space");
    ASSERT_TRUE(wait_until([&] { return !quick_shown(); })) << "the second press did not hide it";
    EXPECT_TRUE(x.viewable(main_window)) << "main is never hidden";
    press("ctrl+alt+space");
    ASSERT_TRUE(wait_until([&] { return quick_shown(); }));
    EXPECT_TRUE(wait_until([&] {
        return x.position(quick_window) == std::make_pair((kScreenWidth - 540) / 2, (kScreenHeight - 220) / 2);
    }, 30s));
    EXPECT_EQ(own_lines(p->stderr_text()), "");
}

TEST_F(DesktopTest, HotkeyHeldByAnotherClientFallsBackToTheNextDefault) {
    ASSERT_TRUE(x.grab(ControlMask | Mod1Mask, XK_space)) << "could not take ctrl+alt+space first";
    auto p = start(FERROWYN_E2E_APP);
    ASSERT_TRUE(p->wait_page("main", "index.html"));
    EXPECT_EQ(p->value("main", "return await window.__FERROWYN_IPC__.invoke('active_hotkey')"),
              "CmdOrCtrl+Shift+Space");
    press("ctrl+shift+space");
    EXPECT_TRUE(wait_until([&] { return quick_shown(); })) << "the fallback hotkey does not work";
    EXPECT_FALSE(fs::exists(home.config / kAppIdentifier / "hotkey.txt")) << "start-up writes no hotkey.txt";
    EXPECT_EQ(own_lines(p->stderr_text()), "");
}

TEST_F(DesktopTest, NoHotkeyWhenAllDefaultsAreHeld) {
    const std::pair<unsigned, KeySym> defaults[] = {
        {ControlMask | Mod1Mask, XK_space}, {ControlMask | ShiftMask, XK_space}, {ControlMask | Mod1Mask, XK_g},
        {ControlMask | ShiftMask, XK_g},    {ControlMask | Mod1Mask, XK_j},
    };
    static_assert(std::size(defaults) == DEFAULT_HOTKEYS.size());
    for (const auto& [mods, key] : defaults) ASSERT_TRUE(x.grab(mods, key));
    auto p = start(FERROWYN_E2E_APP);
    ASSERT_TRUE(p->wait_page("main", "index.html"));
    EXPECT_EQ(own_lines(p->stderr_text()), std::string(kNoHotkeyLine) + "\n");
    EXPECT_TRUE(p->running());
    EXPECT_EQ(p->value("main", "return await window.__FERROWYN_IPC__.invoke('active_hotkey')"), Json());
}

TEST_F(DesktopTest, SavedHotkeyIsTriedFirstAndSetHotkeyMovesTheGrab) {
    fs::create_directories(home.config / kAppIdentifier);
    std::ofstream(home.config / kAppIdentifier / "hotkey.txt") << " CmdOrCtrl+Alt+K\n";
    auto p = start(FERROWYN_E2E_APP);
    ASSERT_TRUE(p->wait_page("main", "index.html"));
    const std::string ipc = "return await window.__FERROWYN_IPC__.";
    EXPECT_EQ(p->value("main", ipc + "invoke('active_hotkey')"), "CmdOrCtrl+Alt+K");

    // A text the service cannot parse: refused, and the old hotkey still works.
    Json bad = p->eval("main", ipc + "invoke('set_hotkey', { accel: 'CmdOrCtrl+Hyper+K' })");
    EXPECT_FALSE(bad.value("ok", true));
    EXPECT_EQ(bad.value("value", ""), "热键被占用或无效：Couldn't recognize \"Hyper\" as a valid modifier");
    press("ctrl+alt+k");
    ASSERT_TRUE(wait_until([&] { return quick_shown(); }));
    press("ctrl+alt+k");
    ASSERT_TRUE(wait_until([&] { return !quick_shown(); }));

    // Held by another client: refused with the service's description.
    ASSERT_TRUE(x.grab(ControlMask | Mod1Mask, XK_m));
    bad = p->eval("main", ipc + "invoke('set_hotkey', { accel: 'Ctrl+Alt+M' })");
    EXPECT_EQ(bad.value("value", ""), "热键被占用或无效：the hotkey \"Ctrl+Alt+M\" is held by another program");

    // A free one: the old grab is released, the new one toggles.
    EXPECT_EQ(p->value("main", ipc + "invoke('set_hotkey', { accel: ' Alt+Shift+F7 ' })"), Json());
    EXPECT_EQ(read_text(home.config / kAppIdentifier / "hotkey.txt"), "Alt+Shift+F7");
    EXPECT_TRUE(x.grab(ControlMask | Mod1Mask, XK_k)) << "the old hotkey is still grabbed";
    press("alt+shift+F7");
    EXPECT_TRUE(wait_until([&] { return quick_shown(); }));
}

// --- pages, the command bridge and events --------------------------------------------

TEST_F(DesktopTest, PagesCallCommandsAndTheAccessListGuardsFrameworkCommands) {
    auto p = start(FERROWYN_E2E_APP);
    ASSERT_TRUE(p->wait_page("main", "index.html"));
    ASSERT_TRUE(p->wait_page("quickcapture", "quick.html"));
    const std::string ipc = "return await window.__FERROWYN_IPC__.";

    // Replies resolve the promise from either window; errors reject it with the text.
    for (const char* window : {"main", "quickcapture"}) {
        SCOPED_TRACE(window);
        EXPECT_EQ(p->value(window, ipc + "invoke('app_version')"), kAppVersion);
        EXPECT_EQ(p->value(window, ipc + "invoke('data_root')"), (home.home / "Ferrowyn").string());
        const struct {
            const char* call;
            std::string error;
        } refused[] = {
            {"invoke('set_hotkey', { accel: '\\u3000 ' })", "无效的热键"},
            {"invoke('list_fragments', {})",
             "invalid args `filter` for command `list_fragments`: command list_fragments missing required key "
             "filter"},
            {"invoke('no_such_command')", "Command no_such_command not found"},
            {"invoke('plugin:dialog|open', {})", "Command plugin:dialog|open not allowed by ACL"},
            {"invoke('plugin:global-shortcut|register', { shortcut: 'Ctrl+K' })",
             "Command plugin:global-shortcut|register not allowed by ACL"},
            {"invoke('plugin:window|set_title', { value: 'x' })", "Command plugin:window|set_title not allowed by ACL"},
            {"invoke('plugin:event|emit', { event: 'x' })", "Command plugin:event|emit not allowed by ACL"},
            // A task command: its reply comes from a worker thread.
            {"invoke('test_ai', { config: { enabled: false } })", kAiDisabledText},
        };
        for (const auto& r : refused) {
            Json reply = p->eval(window, ipc + r.call);
            EXPECT_FALSE(reply.value("ok", true)) << r.call;
            EXPECT_EQ(reply.value("value", Json()), r.error) << r.call;
        }
    }

    // Events: thoughts-changed reaches every listening window, quick-open only the quick window.
    const std::string collect =
        "window.__got = []; const off = await window.__FERROWYN_IPC__.listen('thoughts-changed', "
        "(e) => window.__got.push(e)); const off2 = await window.__FERROWYN_IPC__.listen('quick-open', "
        "(e) => window.__got.push(e)); window.__off = off; return typeof off;";
    EXPECT_EQ(p->value("main", collect), "function");
    EXPECT_EQ(p->value("quickcapture", collect), "function");
    press("ctrl+alt+space");
    ASSERT_TRUE(wait_until([&] { return quick_shown(); }));
    EXPECT_EQ(p->value("quickcapture",
                       ipc + "invoke('quick_capture', { content: 'quick idea', tags: ['a', 'b'] })"),
              Json());
    EXPECT_TRUE(wait_until([&] { return !quick_shown(); })) << "a quick capture hides the window";
    const Json want_main = Json::array({{{"event", "thoughts-changed"}, {"payload", nullptr}}});
    const Json want_quick = Json::array({{{"event", "quick-open"}, {"payload", nullptr}},
                                         {{"event", "thoughts-changed"}, {"payload", nullptr}}});
    EXPECT_TRUE(wait_until([&] { return p->value("main", "return window.__got") == want_main; }, 30s))
        << p->value("main", "return window.__got").dump();
    EXPECT_EQ(p->value("quickcapture", "return window.__got"), want_quick);
    const Json stored = p->value("main", ipc + "invoke('list_fragments', { filter: '__unfiled' })");
    ASSERT_TRUE(stored.is_array());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["content"], "quick idea");
    EXPECT_EQ(stored[0]["tags"], Json::array({"a", "b"}));

    // After unlisten, nothing more arrives.
    EXPECT_EQ(p->value("main", "await window.__off(); return 1"), 1);
    EXPECT_EQ(p->value("quickcapture", ipc + "invoke('quick_capture', { content: '', tags: [], "
                                             "attachments: ['attachments/2024-01/a.png'] })"),
              Json());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(p->value("main", "return window.__got"), want_main);
}

// A document of another origin inside the page: a sandboxed frame with an
// inline document reaches the message handler directly, as any frame can.
TEST_F(DesktopTest, CommandsFromADocumentOfAnotherOriginAreRefused) {
    auto p = start(FERROWYN_E2E_APP);
    ASSERT_TRUE(p->wait_page("main", "index.html"));
    ASSERT_TRUE(p->wait_page("quickcapture", "quick.html"));
    // Runs in the frame: posts each message and hands the replies to the page.
    const std::string frame_script = R"JS(
      const calls = CALLS;
      let foreign;
      try { foreign = !parent.document; } catch (e) { foreign = true; }
      const post = (m) => window.webkit.messageHandlers.ferrowyn.postMessage(JSON.stringify(m))
        .then((t) => JSON.parse(t), (e) => ({ thrown: String(e) }));
      Promise.all(calls.map(post)).then((replies) => parent.postMessage({ foreign, replies }, '*'));
    )JS";
    const Json calls = Json::array({
        {{"cmd", "get_ai_config"}, {"args", Json::object()}},
        {{"cmd", "add_fragment"}, {"args", {{"content", "from elsewhere"}, {"tags", Json::array()}}}},
        {{"cmd", "app_version"}, {"args", Json::object()}, {"token", "0123456789abcdef0123456789abcdef"}},
        {{"cmd", "plugin:event|listen"}, {"args", {{"event", "quick-open"}, {"handler", 1}}}},
    });
    std::string script = frame_script;
    script.replace(script.find("CALLS"), 5, calls.dump());
    const std::string in_frame =
        "const f = document.createElement('iframe'); f.setAttribute('sandbox', 'allow-scripts');"
        "f.srcdoc = '<script>' + " + Json(script).dump() + " + '</' + 'script>';"
        "const got = new Promise((resolve) => window.addEventListener('message', (e) => {"
        "  if (e.source === f.contentWindow) resolve(e.data); }));"
        "document.body.appendChild(f);"
        "const r = await Promise.race([got, new Promise((r) => setTimeout(() => r('no reply'), 20000))]);"
        "f.remove(); return r;";
    for (const char* window : {"main", "quickcapture"}) {
        SCOPED_TRACE(window);
        const Json r = p->value(window, in_frame);
        ASSERT_TRUE(r.is_object()) << r.dump();
        EXPECT_EQ(r["foreign"], true) << "the frame is of another origin";
        ASSERT_EQ(r["replies"].size(), calls.size()) << r.dump();
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const std::string cmd = calls[i]["cmd"];
            EXPECT_EQ(r["replies"][i], Json({{"ok", false}, {"error", "Command " + cmd + " not allowed by ACL"}}))
                << cmd;
        }
    }
    // A message that bypasses the page's own bridge carries no token either.
    EXPECT_EQ(p->value("main", "return JSON.parse(await window.webkit.messageHandlers.ferrowyn.postMessage("
                               "JSON.stringify({ cmd: 'app_version', args: {} })))"),
              Json({{"ok", false}, {"error", "Command app_version not allowed by ACL"}}));
    // Nothing was stored, and the page itself still calls every command.
    const std::string ipc = "return await window.__FERROWYN_IPC__.";
    EXPECT_EQ(p->value("main", ipc + "invoke('list_fragments', { filter: '__all' })"), Json::array());
    EXPECT_TRUE(p->value("main", ipc + "invoke('get_ai_config')").is_object());
    EXPECT_EQ(p->value("quickcapture", ipc + "invoke('app_version')"), kAppVersion);
}

// Every way a page can leave the application's pages: the page stays, with
// its state, and no other window appears.
TEST_F(DesktopTest, NavigationsAwayFromTheAppAreCancelled) {
    auto p = start(FERROWYN_E2E_APP);
    ASSERT_TRUE(p->wait_page("main", "index.html"));
    ASSERT_TRUE(p->wait_page("quickcapture", "quick.html"));
    const struct {
        const char* what;
        std::string js;
    } attempts[] = {
        // The application's scheme answers every host: this page would load.
        {"another host of the scheme", "location.href = 'ferrowyn://other/index.html';"},
        {"a web address", "location.assign('http://127.0.0.1:9/');"},
        {"a link", "const a = document.createElement('a'); a.href = 'https://example.invalid/';"
                   "document.body.appendChild(a); a.click(); a.remove();"},
        {"a link to a new window", "const a = document.createElement('a'); a.href = 'ferrowyn://localhost/quick.html';"
                                   "a.target = '_blank'; document.body.appendChild(a); a.click(); a.remove();"},
        {"a form", "const f = document.createElement('form'); f.method = 'post'; f.action = 'http://127.0.0.1:9/';"
                   "document.body.appendChild(f); f.submit();"},
        {"a data document", "location.href = 'data:text/html,<p>x</p>';"},
    };
    const std::string frames =
        "const srcs = ['ferrowyn://other/quick.html', 'http://127.0.0.1:9/', 'data:text/html,<p>x</p>'];"
        "const fs = srcs.map((src) => { const f = document.createElement('iframe'); f.src = src;"
        "  document.body.appendChild(f); return f; });"
        "await new Promise((r) => setTimeout(r, 1500));"
        // A frame whose load was cancelled keeps its first, empty document of
        // the page's origin (or none, when the engine refused the frame itself).
        "const seen = fs.map((f) => { try { return !f.contentWindow || f.contentWindow.location.href === 'about:blank'; }"
        "  catch (e) { return false; } });"
        "fs.forEach((f) => f.remove()); return seen;";
    for (const char* window : {"main", "quickcapture"}) {
        SCOPED_TRACE(window);
        const std::string page = std::string("ferrowyn://localhost/") + (window == std::string("main") ? "index.html"
                                                                                                     : "quick.html");
        for (const auto& a : attempts) {
            EXPECT_EQ(p->value(window, "window.__kept = 'kept'; " + a.js + " return 1"), 1) << a.what;
            std::this_thread::sleep_for(1s);
            EXPECT_EQ(p->value(window, "return [location.href, window.__kept, window.open('about:blank')]"),
                      Json::array({page, "kept", nullptr}))
                << a.what;
        }
        EXPECT_EQ(p->value(window, frames), Json::array({true, true, true})) << "a frame left the page's origin";
        // An inline document cannot become the page: the window's own page comes back.
        EXPECT_EQ(p->value(window, "window.__kept = 'kept'; location.href = 'about:srcdoc'; return 1"), 1);
        EXPECT_TRUE(wait_until([&] {
            const Json r = p->eval(window, "return [location.href, document.readyState, window.__kept || null,"
                                           "typeof window.__FERROWYN_IPC__]", 5s);
            return r.value("value", Json()) == Json::array({page, "complete", nullptr, "object"});
        }, 30s));
    }
    EXPECT_EQ(x.find(p->pid(), kMainTitle), main_window);
    EXPECT_EQ(p->value("main", "return await window.__FERROWYN_IPC__.invoke('app_version')"), kAppVersion);
}

TEST_F(DesktopTest, PagesAreServedFromTheTableWithTypesAndFallbacks) {
    auto p = start(FERROWYN_E2E_APP);
    ASSERT_TRUE(p->wait_page("main", "index.html"));
    const std::string probe =
        "const r = await fetch(PATH); const b = await r.arrayBuffer(); "
        "return [r.status, r.headers.get('content-type'), b.byteLength, "
        "new TextDecoder().decode(b.slice(0, 15))];";
    auto fetch = [&](const std::string& path) {
        std::string js = probe;
        js.replace(js.find("PATH"), 4, Json(path).dump());
        return p->value("main", js);
    };
    const auto font_size = [](const char* name) {
        return static_cast<long>(fs::file_size(fs::path(FERROWYN_PAGES_DIR) / "assets" / name));
    };
    const Json woff2 = fetch("/assets/tabler-icons.woff2?v3.44.0");
    EXPECT_EQ(woff2[1], "font/woff2");
    EXPECT_EQ(woff2[2], font_size("tabler-icons.woff2"));
    const Json woff = fetch("/assets/tabler-icons.woff?");
    EXPECT_EQ(woff[1], "font/woff");
    EXPECT_EQ(woff[2], font_size("tabler-icons.woff"));
    const Json ttf = fetch("/assets/tabler-icons.ttf?v3.44.0");
    EXPECT_EQ(ttf[1], "font/ttf");
    EXPECT_EQ(ttf[2], font_size("tabler-icons.ttf"));
    EXPECT_EQ(fetch("/assets/shared.js")[1], "text/javascript");
    EXPECT_EQ(fetch("/assets/style.css")[1], "text/css");
    // ".html" appended, then "/index.html", then the main page.
    const auto page_size = [](const char* name) {
        return static_cast<long>(fs::file_size(fs::path(FERROWYN_PAGES_DIR) / name));
    };
    EXPECT_EQ(fetch("/quick")[2], page_size("quick.html"));
    EXPECT_EQ(fetch("/assets/mistyped-name.js")[2], page_size("index.html"));
    EXPECT_EQ(fetch("/assets/mistyped-name.js")[1], "text/html");
    // A reply body that is not waiting: the main page, as a failure for a fetch.
    const Json no_body = fetch("/__reply/no-such-body");
    EXPECT_EQ(no_body[0], 404);
    EXPECT_EQ(no_body[1], "text/html");
    EXPECT_EQ(no_body[2], page_size("index.html"));
    // A window sent there shows the main page, working, not an error page.
    EXPECT_EQ(p->value("main", "location.href = '/__reply/no-such-body'; return 1"), 1);
    EXPECT_TRUE(wait_until([&] {
        const Json r = p->eval("main", "return [location.pathname, document.readyState,"
                                       "document.querySelector('#layout') !== null, typeof window.__FERROWYN_IPC__]", 5s);
        return r.value("value", Json()) == Json::array({"/__reply/no-such-body", "complete", true, "object"});
    }, 30s));
    EXPECT_EQ(p->value("main", "return await window.__FERROWYN_IPC__.invoke('app_version')"), kAppVersion);

    // The icon font is in use on the page.
    EXPECT_EQ(p->value("main",
                       "await document.fonts.ready; return [...document.fonts].some("
                       "(f) => f.family.replace(/\"/g, '') === 'tabler-icons' && f.status === 'loaded');"),
              true);
    EXPECT_EQ(p->value("main", "return getComputedStyle(document.querySelector('.ti')).fontFamily"
                               ".replace(/\"/g, '')"),
              "tabler-icons");
}

TEST_F(DesktopTest, LocalStorageIsSharedByBothWindowsAndSurvivesARestart) {
    {
        auto p = start(FERROWYN_E2E_APP);
        ASSERT_TRUE(p->wait_page("main", "index.html"));
        ASSERT_TRUE(p->wait_page("quickcapture", "quick.html"));
        // The windows' pages run in web processes of their own; a change made
        // in either reaches the other one shortly after.
        EXPECT_EQ(p->value("main", "localStorage.setItem('fw-e2e', 'kept'); localStorage.setItem('fw-theme', 'dark');"
                                   "return 1"), 1);
        EXPECT_EQ(p->value("quickcapture", "localStorage.setItem('fw-lang', 'en'); return 1"), 1);
        EXPECT_TRUE(wait_until([&] {
            return p->value("quickcapture", "return [localStorage.getItem('fw-e2e'), localStorage.getItem('fw-theme')]") ==
                   Json::array({"kept", "dark"});
        }, 30s));
        EXPECT_TRUE(wait_until([&] { return p->value("main", "return localStorage.getItem('fw-lang')") == "en"; }, 30s));
        // Local storage reaches the disk a moment after a change; wait for it
        // there (the value is kept as UTF-16) before the program is ended.
        const std::string utf16("k\0e\0p\0t\0", 8);
        EXPECT_TRUE(wait_until([&] {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(home.data, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                if (!it->is_regular_file(ec)) continue;
                const std::string bytes = read_text(it->path());
                if (bytes.find(utf16) != std::string::npos || bytes.find("kept") != std::string::npos) return true;
            }
            return false;
        }, 30s)) << "local storage never reached the data folder";
    }
    auto p = start(FERROWYN_E2E_APP);
    ASSERT_TRUE(p->wait_page("main", "index.html"));
    ASSERT_TRUE(p->wait_page("quickcapture", "quick.html"));
    const std::string kept = "return ['fw-e2e', 'fw-theme', 'fw-lang'].map((k) => localStorage.getItem(k))";
    EXPECT_EQ(p->value("main", kept), Json::array({"kept", "dark", "en"}));
    EXPECT_EQ(p->value("quickcapture", kept), Json::array({"kept", "dark", "en"}));
}

// The engine's own data and cache folders of the program are the owner's
// alone, as the program's other folders are, whatever the umask the program
// starts with: folders 0700, files 0600; looser modes that an earlier run
// left are taken back. The system opener still gets the user's umask.
TEST_F(DesktopTest, TheEnginesFoldersArePrivateWhateverTheUmask) {
    const fs::path data = home.data / kAppIdentifier;
    const fs::path cache = home.cache / kAppIdentifier;
    // Left by an earlier run under umask 000.
    fs::create_directories(data / "old");
    fs::permissions(data, fs::perms::all);
    fs::permissions(data / "old", fs::perms::all);
    std::ofstream(data / "old" / "left.txt") << "x";
    fs::permissions(data / "old" / "left.txt", fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);

    const fs::path bin = home.tmp / "bin";
    fs::create_directories(bin);
    const fs::path record = home.tmp / "umask.txt";
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\numask > '" << record.string() << ".part' && mv '"
                                    << record.string() << ".part' '" << record.string() << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    const mode_t old_mask = umask(0);
    auto p = start(FERROWYN_E2E_APP);
    umask(old_mask);
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(p->wait_page("main", "index.html"));
    ASSERT_TRUE(p->wait_page("quickcapture", "quick.html"));

    // Local storage makes the engine write its files.
    p->value("main", "localStorage.setItem('fw-theme', 'dark'); return 1");
    auto files_in = [](const fs::path& dir) {
        std::vector<std::pair<fs::path, fs::file_status>> found;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            found.emplace_back(it->path(), it->symlink_status(ec));
        }
        return found;
    };
    EXPECT_TRUE(wait_until([&] {
        for (const auto& [path, st] : files_in(data)) {
            if (fs::is_regular_file(st) && path.string().find("old") == std::string::npos) return true;
        }
        return false;
    }, 30s)) << "the engine wrote nothing into " << data;

    for (const fs::path& dir : {data, cache}) {
        ASSERT_TRUE(fs::is_directory(dir)) << dir;
        EXPECT_EQ(fs::status(dir).permissions() & fs::perms::mask, fs::perms::owner_all) << dir;
        for (const auto& [path, st] : files_in(dir)) {
            const auto mode = st.permissions() & fs::perms::mask;
            if (fs::is_directory(st)) EXPECT_EQ(mode, fs::perms::owner_all) << path;
            else if (fs::is_regular_file(st)) {
                EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write) << path;
            }
        }
    }

    EXPECT_EQ(p->value("main", "return await window.__FERROWYN_IPC__.invoke('open_path', { path: '/tmp' })"), Json());
    ASSERT_TRUE(wait_until([&] { return fs::exists(record); }, 30s)) << "the opener did not run";
    EXPECT_EQ(read_text(record), "0000\n") << "the opener did not get the user's umask";
}

TEST_F(DesktopTest, OpenPathStartsTheOpenerWithoutAShellAndReapsIt) {
    // A stand-in opener on PATH that records its arguments.
    const fs::path bin = home.tmp / "bin";
    fs::create_directories(bin);
    const fs::path record = home.tmp / "opened.txt";
    {
        std::ofstream s(bin / "xdg-open");
        s << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" >> '" << record.string() << "'\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    auto p = start(FERROWYN_E2E_APP);
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(p->wait_page("main", "index.html"));

    const std::string target = "/tmp/a b;$(touch " + (home.tmp / "pwned").string() + ")";
    EXPECT_EQ(p->value("main", "return await window.__FERROWYN_IPC__.invoke('open_path', { path: " +
                                   Json(target).dump() + " })"),
              Json());
    ASSERT_TRUE(wait_until([&] { return read_text(record).find('\n') != std::string::npos &&
                                        read_text(record).size() > target.size(); }, 30s));
    EXPECT_EQ(read_text(record), "1\n" + target + "\n");
    EXPECT_FALSE(fs::exists(home.tmp / "pwned"));

    // The opener is reaped: no zombie child stays behind.
    auto zombies = [&] {
        int n = 0;
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string stat = read_text(e.path() / "stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 2));
            char state;
            int ppid;
            rest >> state >> ppid;
            if (ppid == p->pid() && state == 'Z') ++n;
        }
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return zombies() == 0; }, 30s));
}

// --- replies of any size ----------------------------------------------------------------

// Large replies reach the page by a way of their own (fetched, or made from the
// last one); whichever way, the page gets them whole, and an error as its text.
TEST_F(DesktopTest, LargeRepliesReachThePageWhole) {
    auto p = start(FERROWYN_E2E_APP);
    ASSERT_TRUE(p->wait_page("main", "index.html"));
    {
        auto conn = Connection::open((home.home / "Ferrowyn" / "ferrowyn.db").string());
        ASSERT_TRUE(conn.ok()) << conn.error();
        auto st = (*conn)->execute_batch(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
            "INSERT INTO fragments (content, source_url, source_type, tags, attachments, created_at, updated_at) "
            "SELECT '第 ' || i || ' 条 #想法 ' || printf('%.150c', 'x'), '', 'none', '[\"想法\"]', '[]', "
            "printf('2024-01-01T00:00:00.%06d+08:00', i), printf('2024-01-01T00:00:00.%06d+08:00', i) FROM n");
        ASSERT_TRUE(st.ok()) << st.error();
    }
    // The list as the page gets it: its length, both ends and a checksum over every content.
    const std::string list =
        "const l = await window.__FERROWYN_IPC__.invoke('list_fragments', { filter: '__all' });"
        "let sum = 0; for (const f of l) sum = (sum + f.content.length * f.id) % 1000000007;"
        "return [l.length, l[0].content, l[l.length - 1].content, sum];";
    auto expected = [](long long from, long long to, const std::string& first, const std::string& last,
                       long long extra) {
        long long sum = extra;
        for (long long i = from; i <= to; ++i) {
            const std::string c = "第 " + std::to_string(i) + " 条 #想法 " + std::string(150, 'x');
            // The page counts UTF-16 code units: each of the four Chinese characters is one.
            const long long units = static_cast<long long>(c.size()) - 4 * 2;
            sum = (sum + units * i) % 1000000007;
        }
        return Json::array({to - from + 1 + (extra ? 1 : 0), first, last, sum});
    };
    const std::string top = "第 100000 条 #想法 " + std::string(150, 'x');
    const std::string bottom = "第 1 条 #想法 " + std::string(150, 'x');
    const Json whole = expected(1, 100000, top, bottom, 0);
    EXPECT_EQ(p->value("main", list), whole) << "fetched";
    EXPECT_EQ(p->value("main", list), whole) << "the same again";

    // One more on top: the page makes the new list from the last one.
    const Json added = p->value("main", "return await window.__FERROWYN_IPC__.invoke('add_fragment', "
                                        "{ content: '最新 😀', tags: [] })");
    const long long id = added.value("id", 0LL);
    ASSERT_EQ(id, 100001);
    Json changed = expected(1, 100000, "最新 😀", bottom, (5 * id) % 1000000007);
    EXPECT_EQ(p->value("main", list), changed) << "edited";

    // A 50 MB error text comes whole as the rejection.
    const Json refused = p->eval("main",
        "const big = 'y'.repeat(50 * 1000 * 1000);"
        "try { await window.__FERROWYN_IPC__.invoke('set_fragment_asset', { id: big, assetId: null }); return 'ok'; }"
        "catch (e) { return [typeof e, e.length, e.slice(0, 80), e.slice(-20), e.indexOf('yyyy'), "
        "e.lastIndexOf('y') - e.indexOf('yyyy') + 1]; }", 180s);
    ASSERT_TRUE(refused.value("ok", false)) << refused.dump().substr(0, 500);
    const std::string head = "invalid args `id` for command `set_fragment_asset`: invalid type: string \"";
    const std::string tail = "\", expected i64";
    EXPECT_EQ(refused["value"], Json::array({"string", head.size() + 50000000 + tail.size(),
                                             head + std::string(80 - head.size(), 'y'), "yyyyy" + tail, head.size(),
                                             50000000}));
    // And the small replies still come as before.
    EXPECT_EQ(p->value("main", "return await window.__FERROWYN_IPC__.invoke('app_version')"), kAppVersion);
    EXPECT_EQ(p->value("main", list), changed) << "after the error";
}

// A fragment of one 2 MB run of text without a space or a line break: the
// main page draws its card, and a search for a string frequent in it, in the
// engine the user runs, with only a bounded part of the text laid out. Before,
// such a card held the page for seconds at every draw.
TEST_F(DesktopTest, ACardOfOneLongUnbrokenRunDrawsWithABoundedPartOfIt) {
    auto p = start(FERROWYN_E2E_APP);
    ASSERT_TRUE(p->wait_page("main", "index.html"));
    // The page has drawn its empty list: nothing of its start is still under way.
    ASSERT_TRUE(p->wait_for("main", "return document.querySelector('#list .empty') !== null", true));
    const Json added = p->value("main", "return await window.__FERROWYN_IPC__.invoke('add_fragment', "
                                        "{ content: 'qzx'.repeat(699051), tags: [] })");
    ASSERT_TRUE(added.contains("id")) << added.dump().substr(0, 200);
    const std::string card = "document.querySelector('#list .card[data-id=\"" +
                             std::to_string(added["id"].get<long long>()) + "\"] .content')";
    // The collection changed behind the page's back; opening the inbox draws it.
    p->value("main", "document.querySelector('.nav-item[data-filter=\"__all\"]').click(); return 1");
    ASSERT_TRUE(p->wait_for("main", "const c = " + card + "; return c ? c.textContent.length : 0", 4001))
        << "the card did not draw";
    EXPECT_EQ(p->value("main", "const r = " + card + ".getBoundingClientRect(); return r.height > 0 && r.height < 60"),
              true);
    // Typed once the page has drawn its frames after the load.
    p->value("main", "await new Promise((r) => setTimeout(r, 300));"
                     "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                     "const s = document.getElementById('search'); s.value = 'qz';"
                     " s.dispatchEvent(new Event('input', { bubbles: true })); return 1");
    ASSERT_TRUE(p->wait_for("main", "const c = " + card + "; return c ? c.querySelectorAll('mark.hl').length : 0",
                            1334))
        << "the search did not draw";
    // The match across the cut (at 3,999) is drawn whole, before the ellipsis.
    EXPECT_EQ(p->value("main", "return " + card + ".textContent.length"), 4002);
}

// A large reply whose body the page fails to fetch costs that one call: the
// calls after it, the same list again or one made from it, answer right.
TEST_F(DesktopTest, AFailedBodyFetchCostsOneReplyOnly) {
    auto p = start(FERROWYN_E2E_APP);
    ASSERT_TRUE(p->wait_page("main", "index.html"));
    {
        auto conn = Connection::open((home.home / "Ferrowyn" / "ferrowyn.db").string());
        ASSERT_TRUE(conn.ok()) << conn.error();
        auto st = (*conn)->execute_batch(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
            "INSERT INTO fragments (content, source_url, source_type, tags, attachments, created_at, updated_at) "
            "SELECT 'fragment ' || i || ' ' || printf('%.150c', 'x'), '', 'none', '[]', '[]', "
            "printf('2024-01-01T00:00:00.%06d+08:00', i), printf('2024-01-01T00:00:00.%06d+08:00', i) FROM n");
        ASSERT_TRUE(st.ok()) << st.error();
    }
    const std::string ipc = "window.__FERROWYN_IPC__";
    // The search for "fragment 1" finds fragments 1, 10-19, 100-199 and 1000-1999;
    // the page keeps their ids, sorted, from the whole list.
    ASSERT_EQ(p->value("main",
                       "const l = await " + ipc + ".invoke('list_fragments', { filter: '__all' });"
                       "window.__want = l.filter((f) => f.content.includes('fragment 1')).map((f) => f.id)"
                       "  .sort((a, b) => a - b);"
                       "return window.__want.length;"),
              1111);
    const std::string search =
        "try { const s = await " + ipc + ".invoke('search_fragments', { q: 'fragment 1' });"
        "  const got = s.map((f) => f.id).sort((a, b) => a - b);"
        "  return JSON.stringify(got) === JSON.stringify(window.__want) ? got.length : 'other ids'; }"
        "catch (e) { return 'refused: ' + e; }";
    // The next fetch of the page fails, as a network error would.
    ASSERT_EQ(p->value("main",
                       "const real = window.fetch;"
                       "window.fetch = function () { window.fetch = real;"
                       "  return Promise.reject(new TypeError('made to fail')); };"
                       "return true;"),
              true);
    EXPECT_EQ(p->value("main", search), "refused: made to fail");
    EXPECT_EQ(p->value("main", search), 1111) << "the same reply again";
    EXPECT_EQ(p->value("main", search), 1111) << "and again, by the name the page holds now";
    // One more found: the page makes the new reply from the one it holds.
    const Json added = p->value("main", "const f = await " + ipc + ".invoke('add_fragment', "
                                        "{ content: 'fragment 1 newest', tags: [] });"
                                        "window.__want.push(f.id); return f.id;");
    EXPECT_EQ(added, 3001);
    EXPECT_EQ(p->value("main", search), 1112) << "made from the held one";
    EXPECT_EQ(p->value("main",
                       "const l = await " + ipc + ".invoke('list_fragments', { filter: '__all' });"
                       "return [l.length, l[0].content];"),
              Json::array({3001, "fragment 1 newest"}));
}

}  // namespace
}  // namespace fw

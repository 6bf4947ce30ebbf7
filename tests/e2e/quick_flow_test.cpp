// End-to-end tests of quick capture, of the settings panel and of a web
// process that dies, in the real program under Xvfb: `ferrowyn-e2e-app` (the
// program with its page driver) started with HOME and the XDG folders in a
// temporary folder, the hotkey pressed and text typed with xdotool, the
// database read from its file, and the pages read through the driver and
// from the screen.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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
using e2e::Program;
using e2e::press;
using e2e::run_command;
using e2e::type;
using e2e::wait_until;

// An RGB colour as the 24-bit visual of the Xvfb screen stores it.
constexpr unsigned long rgb(unsigned r, unsigned g, unsigned b) { return (r << 16) | (g << 8) | b; }

// Another X client that finds the program's windows and reads them.
class Screen : public e2e::Screen {
public:
    // The share of the pixels of a region of `w` that have exactly `colour`.
    double share_of(Window w, int x, int y, int width, int height, unsigned long colour) {
        XImage* img = XGetImage(dpy_, w, x, y, width, height, AllPlanes, ZPixmap);
        if (!img) return 0;
        long hits = 0;
        for (int j = 0; j < height; ++j) {
            for (int i = 0; i < width; ++i) hits += (XGetPixel(img, i, j) & 0xffffff) == colour;
        }
        XDestroyImage(img);
        return static_cast<double>(hits) / (width * height);
    }

    // The colour of one pixel of `w`.
    unsigned long pixel(Window w, int x, int y) {
        XImage* img = XGetImage(dpy_, w, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!img) return 0;
        const unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
        XDestroyImage(img);
        return p;
    }

    // The top-level window of process `pid` with the title, or 0; under a
    // window manager, inside the frame it was put in.
    Window find(pid_t pid, const std::string& title) {
        auto fits = [&](Window w) {
            const auto pids = e2e::window_property(dpy_, w, "_NET_WM_PID", XA_CARDINAL);
            return pids.size() == 1 && static_cast<pid_t>(pids[0]) == pid && e2e::window_utf8_name(dpy_, w) == title;
        };
        std::function<Window(Window, int)> search = [&](Window under, int depth) -> Window {
            Window root_ret, parent;
            Window* children = nullptr;
            unsigned int n = 0;
            Window found = 0;
            if (!XQueryTree(dpy_, under, &root_ret, &parent, &children, &n)) return 0;
            for (unsigned i = 0; i < n && !found; ++i) {
                if (fits(children[i])) found = children[i];
                else if (depth > 0) found = search(children[i], depth - 1);
            }
            if (children) XFree(children);
            return found;
        };
        return search(DefaultRootWindow(dpy_), 2);
    }

    // Whether a window manager runs on the screen (it names its check window on the root).
    bool window_manager() {
        return !e2e::window_property(dpy_, DefaultRootWindow(dpy_), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty();
    }

    // A window of this process, another program to the one under test: shown,
    // and given the keyboard focus now (the server's time, later than any
    // input the program has seen).
    Window other_program_takes_focus() {
        if (!other_) {
            other_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 40, 40, 300, 200, 0, 0, 0xffffff);
            XStoreName(dpy_, other_, "another program");
            XMapRaised(dpy_, other_);
            XSync(dpy_, False);
            wait_until([&] { return viewable(other_); }, 30s);
        }
        XRaiseWindow(dpy_, other_);
        XSetInputFocus(dpy_, other_, RevertToParent, CurrentTime);
        XSync(dpy_, False);
        return other_;
    }

    // The top left corner of `w` on the screen.
    std::pair<int, int> origin(Window w) {
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
        return {x, y};
    }

private:
    Window other_ = 0;
};

// Text typed at a person's speed, 40 ms a key.
void type_slowly(const std::string& text) {
    ASSERT_EQ(run_command({"xdotool", "type", "--delay", "40", text}), 0) << text;
}

// A window manager (openbox) on the test's display, ended with the object.
class WindowManager {
public:
    explicit WindowManager(Screen& screen) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>("openbox"), nullptr};
        if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_GT(pid_, 0) << "openbox could not be started";
        EXPECT_TRUE(pid_ > 0 && wait_until([&] { return screen.window_manager(); }, 30s))
            << "openbox did not take the screen";
    }
    ~WindowManager() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        if (!wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 10s)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

private:
    pid_t pid_ = -1;
};

enum class Wm { none, openbox };
const char* name_of(Wm wm) { return wm == Wm::none ? "without a window manager" : "under openbox"; }

struct Row {
    std::string content, tags, attachments, source_url, source_type;
    bool unfiled;
};

// Every fragment in the database file, newest first.
std::vector<Row> stored_fragments(const fs::path& db) {
    std::vector<Row> rows;
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << db;
        sqlite3_close(conn);
        return rows;
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(conn,
                       "SELECT content, tags, attachments, source_url, source_type, asset_id IS NULL "
                       "FROM fragments ORDER BY created_at DESC, id DESC",
                       -1, &st, nullptr);
    auto text = [&](int i) {
        const auto* p = sqlite3_column_text(st, i);
        return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
    };
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        rows.push_back({text(0), text(1), text(2), text(3), text(4), sqlite3_column_int(st, 5) == 1});
    }
    sqlite3_finalize(st);
    sqlite3_close(conn);
    return rows;
}

// Saves a picture of the whole screen into FERROWYN_E2E_SHOTS, when set.
void snapshot(const std::string& name) {
    const char* dir = std::getenv("FERROWYN_E2E_SHOTS");
    if (!dir || !*dir) return;
    fs::create_directories(dir);
    // The web views draw into their windows a moment after the page changes.
    std::this_thread::sleep_for(3s);
    run_command({"import", "-window", "root", (fs::path(dir) / (name + ".png")).string()});
}

// The web processes of the program `pid`: its descendants named WebKitWebProcess.
std::vector<pid_t> web_processes(pid_t pid) {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> name;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string stat = read_text(e.path() / "stat");
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid;
        if (!(rest >> state >> ppid) || state == 'Z') continue;
        const pid_t self = std::atoi(stat.c_str());
        parent[self] = ppid;
        name[self] = stat.substr(open + 1, close - open - 1);
    }
    std::vector<pid_t> found;
    for (const auto& [child, comm] : name) {
        // The kernel keeps the first 15 bytes of a process's name.
        if (comm != std::string("WebKitWebProcess").substr(0, 15)) continue;
        for (pid_t up = parent[child]; up > 1; up = parent.count(up) ? parent[up] : 0) {
            if (up == pid) {
                found.push_back(child);
                break;
            }
        }
    }
    return found;
}

const char* const kMain = "main";
const char* const kQuick = "quickcapture";

class QuickFlowTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(screen.ok()) << "no X display; run under xvfb-run"; }

    // Starts the program and waits until both pages have finished starting.
    std::unique_ptr<Program> start() {
        auto p = std::make_unique<Program>(home);
        EXPECT_TRUE(wait_until([&] {
            main_window = screen.find(p->pid(), "Ferrowyn");
            quick_window = screen.find(p->pid(), "快速记录");
            return main_window && quick_window;
        }, 30s)) << "the windows did not appear";
        EXPECT_TRUE(p->wait_for(kMain, "return document.getElementById('count-all').textContent !== ''", true, 60s))
            << "the main page did not start";
        EXPECT_TRUE(p->wait_for(kQuick, "return document.readyState === 'complete' && "
                                        "document.activeElement.id === 'quick-input'", true, 60s))
            << "the quick page did not start";
        return p;
    }

    // Shows the quick window with the hotkey and waits until typing reaches its text box.
    void show_quick(Program& p) {
        ASSERT_FALSE(screen.viewable(quick_window));
        press("ctrl+alt+space");
        ASSERT_TRUE(wait_until([&] { return screen.viewable(quick_window) && screen.focused(quick_window); }))
            << "the hotkey did not show and focus the quick window";
        ASSERT_TRUE(p.wait_for(kQuick, "return document.hasFocus() && document.activeElement.id === 'quick-input'",
                               true));
    }

    bool quick_hidden() {
        return wait_until([&] { return !screen.viewable(quick_window); });
    }

    // Right-clicks the centre of the page's element `selector` in `window`,
    // and waits until the program has decided on the menu: the items shown.
    Json right_click(Program& p, const char* window, Window w, const std::string& selector) {
        const int asked = ui(p, window).value("context_menus", -1);
        const Json r = p.value(window, "const r = document.querySelector('" + selector +
                                           "').getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]");
        EXPECT_TRUE(r.is_array()) << selector;
        if (!r.is_array()) return Json::array();
        const auto [x, y] = screen.origin(w);
        EXPECT_EQ(run_command({"xdotool", "mousemove", std::to_string(x + r[0].get<int>()),
                               std::to_string(y + r[1].get<int>()), "click", "3"}),
                  0);
        Json shown;
        EXPECT_TRUE(wait_until([&] {
            shown = ui(p, window);
            return shown.value("context_menus", -1) > asked;
        })) << "the right-click on " << selector << " asked for no menu";
        // A menu the program lets through is on the screen by the time the
        // driver reads it: both happen on the event loop, in that order.
        return shown.value("menu", Json::array());
    }

    static std::vector<std::string> labels(const Json& items) {
        std::vector<std::string> out;
        for (const auto& i : items) out.push_back(i.value("label", ""));
        return out;
    }

    // Clicks the shown menu's item `label`.
    void choose(const Json& items, const std::string& label) {
        for (const auto& i : items) {
            if (i.value("label", "") != label) continue;
            ASSERT_TRUE(i.value("sensitive", false)) << label << " is disabled";
            ASSERT_EQ(run_command({"xdotool", "mousemove", std::to_string(i["x"].get<int>() + i["width"].get<int>() / 2),
                                   std::to_string(i["y"].get<int>() + i["height"].get<int>() / 2), "click", "1"}),
                      0);
            return;
        }
        FAIL() << "no item " << label << " in " << items.dump();
    }

    // Closes the menu shown on `window` with Escape.
    void close_menu(Program& p, const char* window) {
        press("Escape");
        EXPECT_TRUE(wait_until([&] { return ui(p, window).value("menu", Json::array()).empty(); }))
            << "the menu did not close";
    }

    // What the program's side of a window shows (see page_driver.cpp).
    Json ui(Program& p, const char* window) {
        const Json r = p.request({{"window", window}, {"ui", true}}, 20s);
        EXPECT_TRUE(r.value("ok", false)) << r.dump();
        return r.value("value", Json::object());
    }

    Screen screen;
    Home home;
    Window main_window = 0;
    Window quick_window = 0;
};

TEST_F(QuickFlowTest, EnterStoresAnUnfiledFragmentThatTopsTheInbox) {
    auto p = start();
    // An older idea, captured in the main window.
    p->value(kMain,
             "const box = document.getElementById('capture-input'); box.value = 'an older idea';"
             "box.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));"
             "return 1");
    ASSERT_TRUE(p->wait_for(kMain, "return document.getElementById('count-all').textContent", "1"));

    show_quick(*p);
    const std::string idea = "quick idea from anywhere #alpha and #beta";
    type(idea);
    ASSERT_TRUE(p->wait_for(kQuick, "return document.getElementById('quick-input').value", idea))
        << "the typed text did not reach the text box";
    snapshot("quick-typed");
    press("Return");
    EXPECT_TRUE(quick_hidden()) << "Enter did not hide the quick window";

    const auto rows = stored_fragments(home.db());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].content, idea);
    EXPECT_EQ(rows[0].tags, R"(["alpha","beta"])");
    EXPECT_EQ(rows[0].attachments, "[]");
    EXPECT_TRUE(rows[0].unfiled);
    EXPECT_EQ(rows[0].source_url, "");
    EXPECT_EQ(rows[0].source_type, "none");

    // The main window reloaded on thoughts-changed and shows it first.
    EXPECT_TRUE(p->wait_for(kMain,
                            "return [...document.querySelectorAll('#list .card .content')].map((e) => e.textContent)",
                            Json::array({idea, "an older idea"})));
    EXPECT_EQ(p->value(kMain, "return [...document.querySelectorAll('#list .card')][0].querySelector('.tags')"
                              ".textContent.replace(/\\s+/g, ' ').trim()"),
              "#alpha #beta");
    EXPECT_EQ(p->value(kMain, "return document.getElementById('count-unfiled').textContent"), "2");
    EXPECT_EQ(p->value(kQuick, "return document.getElementById('quick-input').value"), "");
    snapshot("main-after-quick");
}

// The quick page loads after the main window has drawn its own; a hotkey
// pressed before that shows the window only once its page is there.
TEST_F(QuickFlowTest, HotkeyPressedRightAfterStartShowsTheQuickPage) {
    Program p(home);
    ASSERT_TRUE(p.wait_line(R"({"started":true})", 30s)) << "the program did not start";
    ASSERT_TRUE(wait_until([&] { return (quick_window = screen.find(p.pid(), "快速记录")) != 0; }));
    press("ctrl+alt+space");
    ASSERT_TRUE(wait_until([&] { return screen.viewable(quick_window); }, 60s))
        << "the hotkey did not show the quick window";
    // Shown: its page is loaded already (not the empty document a web view starts with).
    EXPECT_EQ(p.value(kQuick, "return [location.pathname, document.readyState !== 'loading', "
                              "document.getElementById('quick-input') !== null]"),
              Json::array({"/quick.html", true, true}));
    EXPECT_TRUE(p.wait_for(kQuick, "return document.hasFocus() && document.activeElement.id === 'quick-input'",
                           true))
        << "the text box did not get the focus";
    // And drawn: the frame's border and the text box, not one flat colour.
    EXPECT_TRUE(wait_until([&] {
        return screen.share_of(quick_window, 0, 0, 540, 220, screen.pixel(quick_window, 270, 110)) < 0.98;
    }, 10s)) << "the quick window shows no page";
    snapshot("quick-first-press");
    press("ctrl+alt+space");
    EXPECT_TRUE(quick_hidden());
}

TEST_F(QuickFlowTest, EscapeHidesAndStoresNothing) {
    auto p = start();
    show_quick(*p);
    type("not worth keeping #x");
    ASSERT_TRUE(p->wait_for(kQuick, "return document.getElementById('quick-input').value", "not worth keeping #x"));
    press("Escape");
    EXPECT_TRUE(quick_hidden()) << "Escape did not hide the quick window";
    EXPECT_EQ(p->value(kQuick, "return document.getElementById('quick-input').value"), "");

    // Text left behind when the hotkey hides the window is gone when it shows again.
    show_quick(*p);
    type("half a thought");
    ASSERT_TRUE(p->wait_for(kQuick, "return document.getElementById('quick-input').value", "half a thought"));
    press("ctrl+alt+space");
    ASSERT_TRUE(quick_hidden());
    show_quick(*p);
    EXPECT_EQ(p->value(kQuick, "return document.getElementById('quick-input').value"), "");

    // Enter on the empty box only hides.
    press("Return");
    EXPECT_TRUE(quick_hidden());
    EXPECT_TRUE(stored_fragments(home.db()).empty());
}

TEST_F(QuickFlowTest, LanguageThemeAndAiKeyChosenInSettingsReachTheQuickPageAfterARestart) {
    const std::string quick_state =
        "const h = document.documentElement; return [h.lang, h.getAttribute('data-theme'), "
        "document.querySelector('.quick-head span').textContent, document.getElementById('quick-input').placeholder]";
    {
        auto p = start();
        EXPECT_EQ(p->value(kQuick, quick_state),
                  Json::array({"en", nullptr, "Quick capture", "What's on your mind… (#word to tag)"}));
        // Through the settings panel of the main window.
        p->value(kMain, "document.getElementById('settings-btn').click(); return 1");
        ASSERT_TRUE(p->wait_for(kMain, "return document.getElementById('set-version').textContent",
                                std::string("Ferrowyn v") + kAppVersion));
        p->value(kMain,
                 "document.querySelector('#lang-seg [data-lang=\"zh\"]').click();"
                 "document.querySelector('#theme-seg [data-mode=\"dark\"]').click();"
                 "document.getElementById('ai-enabled').click();"
                 "document.getElementById('ai-ds-key').value = ' sk-e2e-secret ';"
                 "document.getElementById('ai-save').click(); return 1");
        ASSERT_TRUE(p->wait_for(kMain, "return document.getElementById('toast').textContent", "AI 设置已保存"));
        EXPECT_EQ(p->value(kMain, "return document.querySelector('.settings-head span').textContent"), "设置");
        snapshot("settings-zh-dark");
        // The quick page keeps what it took at load.
        EXPECT_EQ(p->value(kQuick, quick_state)[0], "en");
        EXPECT_TRUE(p->wait_for(kQuick, "return localStorage.getItem('fw-theme')", "dark", 10s));
        EXPECT_EQ(p->value(kQuick, quick_state)[1], nullptr);

        // The key went to the credential store, not to ai.json.
        const std::string ai_json = read_text(home.config / kAppIdentifier / "ai.json");
        EXPECT_NE(ai_json.find("\"enabled\": true"), std::string::npos) << ai_json;
        EXPECT_EQ(ai_json.find("sk-e2e-secret"), std::string::npos) << ai_json;

        // Local storage reaches the disk a moment after a change (its values as UTF-16).
        const std::string utf16_dark("d\0a\0r\0k\0", 8);
        EXPECT_TRUE(wait_until([&] {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(home.data, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                if (it->is_regular_file(ec) && read_text(it->path()).find(utf16_dark) != std::string::npos) {
                    return true;
                }
            }
            return false;
        }, 30s)) << "local storage never reached the disk";
    }

    auto p = start();
    EXPECT_EQ(p->value(kQuick, quick_state),
              Json::array({"zh-CN", "dark", "快速记录", "此刻闪过什么想法…（#后面跟词即可打标签）"}));
    EXPECT_EQ(p->value(kMain, "return [document.documentElement.lang, document.documentElement.dataset.theme]"),
              Json::array({"zh-CN", "dark"}));
    const Json ai = p->value(kMain, "return await window.__FERROWYN_IPC__.invoke('get_ai_config')");
    EXPECT_EQ(ai.value("deepseek_api_key", ""), "sk-e2e-secret");
    EXPECT_EQ(ai.value("enabled", false), true);

    // On the screen: the quick window in the dark palette, the frame on the
    // surface colour and the text box on the page background.
    show_quick(*p);
    ASSERT_TRUE(p->wait_for(kQuick, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                                    "return 1", 1));
    snapshot("quick-zh-dark");
    EXPECT_TRUE(wait_until([&] { return screen.share_of(quick_window, 2, 2, 200, 10, rgb(0x20, 0x1f, 0x1b)) > 0.99; },
                           5s))
        << "the frame is not on the dark surface colour";
    EXPECT_GT(screen.share_of(quick_window, 400, 170, 110, 25, rgb(0x15, 0x15, 0x0f)), 0.95)
        << "the text box is not on the dark page background";
}

// A page that reads and saves the AI settings without waiting for the
// replies gets them as if the commands ran one at a time in the order sent:
// a read sent before a save answers the record saved before it (never the new
// one, nor a mix of both), a read sent after it the new one, in that order.
TEST_F(QuickFlowTest, AiSettingsReadAndSavedWithoutWaitingAnswerInCallOrder) {
    auto p = start();
    const Json r = p->eval(kMain, R"JS(
      const ipc = window.__FERROWYN_IPC__;
      const record = (n) => ({ enabled: n % 2 === 0, provider: n % 3 ? 'deepseek' : 'local',
        deepseek_api_key: 'sk-key-' + n, deepseek_model: 'model-' + n,
        local_base_url: 'http://localhost:' + (20000 + n) + '/v1', local_model: 'local-' + n });
      await ipc.invoke('set_ai_config', { config: record(0) });
      const faults = [];
      for (let n = 1; n <= 30; n++) {
        const order = [];
        const noted = (what) => (v) => { order.push(what); return v; };
        const replies = await Promise.all([
          ipc.invoke('get_ai_config').then(noted('get')),
          ipc.invoke('set_ai_config', { config: record(n) }).then(noted('set')),
          ipc.invoke('get_ai_config').then(noted('get again')),
        ]);
        if (JSON.stringify(replies) !== JSON.stringify([record(n - 1), null, record(n)]) ||
            order.join() !== 'get,set,get again') {
          faults.push({ n, replies, order });
        }
      }
      return faults;
    )JS", 180s);
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    const Json& faults = r.at("value");
    EXPECT_TRUE(faults.empty()) << faults.size() << " of 30 trials out of order or with a record never saved; "
                                << "the first: " << (faults.empty() ? Json() : faults[0]).dump();
}

// The OOM killer's natural choice is the web process: when it ends, both
// windows load their pages again and work as before; the quick window stays
// hidden until the hotkey shows it.
TEST_F(QuickFlowTest, AKilledWebProcessIsReplacedAndBothWindowsCaptureAgain) {
    auto p = start();
    const std::vector<pid_t> killed = web_processes(p->pid());
    ASSERT_FALSE(killed.empty()) << "no web process found";
    for (pid_t w : killed) kill(w, SIGKILL);
    ASSERT_TRUE(wait_until([&] {
        const auto now = web_processes(p->pid());
        return !now.empty() && std::none_of(now.begin(), now.end(), [&](pid_t w) {
            return std::find(killed.begin(), killed.end(), w) != killed.end();
        });
    }, 60s)) << "no new web process started";

    // The main page is there again (only a live page answers the driver) and stores a capture.
    ASSERT_TRUE(p->wait_for(kMain, "return document.getElementById('count-all').textContent", "0", 60s))
        << "the main page did not come back";
    p->value(kMain,
             "const box = document.getElementById('capture-input'); box.value = 'after the crash #back';"
             "box.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));"
             "return 1");
    EXPECT_TRUE(p->wait_for(kMain, "return document.getElementById('count-all').textContent", "1"));

    // The quick window was hidden and stays so; its page came back as well.
    EXPECT_FALSE(screen.viewable(quick_window));
    ASSERT_TRUE(p->wait_for(kQuick, "return document.readyState === 'complete' && "
                                    "document.getElementById('quick-input') !== null", true, 60s))
        << "the quick page did not come back";
    show_quick(*p);
    type("quick after the crash");
    ASSERT_TRUE(p->wait_for(kQuick, "return document.getElementById('quick-input').value", "quick after the crash"));
    press("Return");
    EXPECT_TRUE(quick_hidden());

    const auto rows = stored_fragments(home.db());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].content, "quick after the crash");
    EXPECT_EQ(rows[1].content, "after the crash #back");
    EXPECT_EQ(rows[1].tags, R"(["back"])");
    EXPECT_TRUE(p->wait_for(kMain, "return document.getElementById('count-all').textContent", "2"));
    EXPECT_EQ(read_text(p->stderr_path()).find("keeps ending"), std::string::npos);
}

// A web process that keeps ending is not started again without end: after a
// few ends in a row the program says so once on standard error, starts no
// more, and keeps running. Each new web process is ended as soon as the main
// page's document in it answers the driver, without waiting for the page to
// load, so the ends stay close together however busy the machine is. (A
// process ended before it runs the page's document may go unreported: the
// view is then left without one, and the test would wait in vain.) Each wait is for the program's next step: a new
// process with the page's document in it, or the line that it gives up.
TEST_F(QuickFlowTest, AWebProcessThatKeepsEndingIsGivenUpWithOneLine) {
    auto p = start();
    std::vector<pid_t> seen;
    auto gave_up = [&] { return read_text(p->stderr_path()).find("keeps ending") != std::string::npos; };
    for (int round = 0; round < 12 && !gave_up(); ++round) {
        std::vector<pid_t> fresh;
        ASSERT_TRUE(wait_until([&] {
            fresh.clear();
            for (pid_t w : web_processes(p->pid())) {
                if (std::find(seen.begin(), seen.end(), w) == seen.end()) fresh.push_back(w);
            }
            if (gave_up()) return true;
            return !fresh.empty() && p->eval(kMain, "return 1", 60s).value("ok", false);
        }, 120s)) << "the main page did not come back in a new web process in round " << round;
        if (gave_up()) break;
        for (pid_t w : fresh) {
            kill(w, SIGKILL);
            seen.push_back(w);
        }
    }
    ASSERT_TRUE(gave_up()) << "the program went on starting web processes";
    // Nothing more starts (a new one would be a fresh pid), and the program
    // runs on. (A window's page that came back in a process of its own after
    // the round's pids were taken was started before the program gave up.)
    const std::vector<pid_t> at_give_up = web_processes(p->pid());
    std::this_thread::sleep_for(3s);
    for (pid_t w : web_processes(p->pid())) {
        EXPECT_TRUE(std::find(seen.begin(), seen.end(), w) != seen.end() ||
                    std::find(at_give_up.begin(), at_give_up.end(), w) != at_give_up.end())
            << "web process " << w << " started after";
    }
    EXPECT_EQ(waitpid(p->pid(), nullptr, WNOHANG), 0) << "the program ended";
    const std::string err = read_text(p->stderr_path());
    const auto first = err.find("keeps ending");
    EXPECT_EQ(err.find("keeps ending", first + 1), std::string::npos) << err;
}

// Another program has the keyboard focus (taken after the last key the
// program saw): the hotkey's window takes it over, each time.
TEST_F(QuickFlowTest, TheHotkeyTakesTheFocusFromTheProgramThatHasIt) {
    for (Wm wm : {Wm::none, Wm::openbox}) {
        SCOPED_TRACE(name_of(wm));
        std::optional<WindowManager> manager;
        if (wm == Wm::openbox) manager.emplace(screen);
        auto p = start();
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const Window other = screen.other_program_takes_focus();
            ASSERT_TRUE(wait_until([&] { return screen.focused(other); })) << "the other window has no focus";
            show_quick(*p);
            press("ctrl+alt+space");
            ASSERT_TRUE(quick_hidden());
        }
        p->stop();
    }
}

// The hotkey hides the quick window while the page may still be at its Ctrl
// and Alt presses; the web view hands each press the page did not take back
// to the window once the page is done with it, and a hand-back that comes
// after the hide would leave the view passing on the next key typed instead
// of giving it to the page. Here the page takes 300 ms over the Alt press, as
// a loaded machine may, and is done with it before the hotkey shows the
// window again: every key typed then reaches the text box, each round.
TEST_F(QuickFlowTest, EveryKeyTypedAfterTheHotkeyHidTheWindowReachesThePage) {
    for (Wm wm : {Wm::none, Wm::openbox}) {
        SCOPED_TRACE(name_of(wm));
        std::optional<WindowManager> manager;
        if (wm == Wm::openbox) manager.emplace(screen);
        auto p = start();
        p->value(kQuick, "addEventListener('keydown', (e) => { if (e.key !== 'Alt') return;"
                         " const t = performance.now(); while (performance.now() - t < 300); }, true); return 1");
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            show_quick(*p);
            press("ctrl+alt+space");
            ASSERT_TRUE(quick_hidden());
            // Answered once the page is past the Alt press: the call waits behind it.
            p->value(kQuick, "return 1");
            show_quick(*p);
            type_slowly("abcdefghij");
            ASSERT_TRUE(p->wait_for(kQuick, "return document.getElementById('quick-input').value.endsWith('j')", true));
            EXPECT_EQ(p->value(kQuick, "return document.getElementById('quick-input').value"), "abcdefghij");
            press("Escape");
            ASSERT_TRUE(quick_hidden());
        }
        p->stop();
    }
}

// A script dialog stops only the page that opened it: with the main window's
// "delete asset" confirmation open, the hotkey shows the quick window, which
// takes the typed text, stores it on Enter and hides; the confirmation is
// still there afterwards and answers as the user chooses.
TEST_F(QuickFlowTest, AConfirmationInTheMainWindowNeverStopsTheQuickWindow) {
    auto p = start();
    p->value(kMain, "const i = document.getElementById('new-asset-input'); i.value = 'doomed';"
                    "i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));"
                    "return 1");
    ASSERT_TRUE(p->wait_for(kMain, "const a = document.querySelector('#asset-list .nav-item.asset');"
                                   "if (a && !a.classList.contains('active')) a.click();"
                                   "return !document.getElementById('asset-head').hidden &&"
                                   " document.getElementById('asset-summary').dataset.assetId !== ''", true));
    const int dialogs = ui(*p, kMain).value("script_dialogs", -1);
    // Clicked a moment after this call has returned, so that the driver
    // mostly gets its answer before the dialog holds the main page; an answer
    // held up behind the dialog on a loaded machine is no failure (the
    // dialog's count below is what tells).
    p->eval(kMain, "setTimeout(() => { window.__askedAt = Date.now();"
                    " document.getElementById('asset-delete').click(); window.__answeredAt = Date.now(); }, 500);"
                    "return 1");
    ASSERT_TRUE(wait_until([&] { return ui(*p, kMain).value("script_dialogs", -1) == dialogs + 1; }))
        << "the confirmation did not open";
    snapshot("main-confirm-open");
    const auto before_hotkey = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();

    show_quick(*p);
    const std::string idea = "captured while the main window asks #dialog";
    type_slowly(idea);
    ASSERT_TRUE(p->wait_for(kQuick, "return document.getElementById('quick-input').value", idea));
    press("Return");
    EXPECT_TRUE(quick_hidden()) << "Enter did not hide the quick window";
    ASSERT_TRUE(wait_until([&] {
        const auto rows = stored_fragments(home.db());
        return !rows.empty() && rows[0].content == idea;
    })) << "the fragment was not stored";
    EXPECT_EQ(stored_fragments(home.db())[0].tags, R"(["dialog"])");

    // The confirmation is still open: the main page has not gone past it.
    // Answered with Enter in the main window, it deletes the asset.
    ASSERT_EQ(run_command({"xdotool", "windowfocus", "--sync", std::to_string(main_window)}), 0);
    press("Return");
    ASSERT_TRUE(p->wait_for(kMain, "return window.__answeredAt !== undefined", true)) << "the dialog was not answered";
    const Json times = p->value(kMain, "return [window.__askedAt, window.__answeredAt]");
    EXPECT_LT(times[0].get<std::int64_t>(), before_hotkey) << "the confirmation opened after the hotkey";
    EXPECT_TRUE(p->wait_for(kMain, "return document.querySelectorAll('#asset-list .nav-item.asset').length", 0))
        << "the confirmation's answer did not delete the asset";
    // The main page caught up with the capture made meanwhile.
    EXPECT_TRUE(p->wait_for(kMain, "return [...document.querySelectorAll('#list .card .content')]"
                                   ".map((e) => e.textContent)", Json::array({idea})));
}

// A right-click offers editing, never navigation: in a text box the engine's
// editing items, on selected text Copy alone, anywhere else no menu. The
// menu's Paste goes the way of Ctrl+V: with an image on the clipboard it adds
// the image (and no text), in both windows, and Enter stores it.
TEST_F(QuickFlowTest, TheContextMenuOffersEditingOnlyAndItsPasteAddsAnImage) {
    const fs::path png = home.tmp / "shot.png";
    ASSERT_EQ(run_command({"convert", "-size", "640x400", "plasma:", png.string()}), 0);
    auto xclip_image = [&] {
        ASSERT_EQ(run_command({"xclip", "-selection", "clipboard", "-t", "image/png", "-i", png.string()}), 0);
    };
    const std::vector<std::string> navigation = {"Back", "Forward", "Stop", "Reload", "Open Link",
                                                 "Inspect Element", "Copy Image", "Save Image As"};
    auto offers_no_navigation = [&](const Json& items) {
        for (const std::string& l : labels(items)) {
            EXPECT_EQ(std::find(navigation.begin(), navigation.end(), l), navigation.end()) << items.dump();
        }
    };
    auto p = start();

    // The main window: its capture box, then a part of the page that is no text box.
    ASSERT_EQ(run_command({"xdotool", "windowfocus", "--sync", std::to_string(main_window)}), 0);
    p->value(kMain, "document.getElementById('capture-input').focus(); return 1");
    type_slowly("idea ");
    ASSERT_TRUE(p->wait_for(kMain, "return document.getElementById('capture-input').value", "idea "));
    Json items = right_click(*p, kMain, main_window, "#capture-input");
    const auto main_box = labels(items);
    for (const char* want : {"Cut", "Copy", "Paste", "Delete", "Select All"}) {
        EXPECT_NE(std::find(main_box.begin(), main_box.end(), want), main_box.end()) << want << ": " << items.dump();
    }
    offers_no_navigation(items);
    close_menu(*p, kMain);
    EXPECT_EQ(right_click(*p, kMain, main_window, ".brand span"), Json::array()) << "a menu outside the text boxes";

    // Paste from the menu with an image on the clipboard: the image, no text.
    xclip_image();
    items = right_click(*p, kMain, main_window, "#capture-input");
    choose(items, "Paste");
    EXPECT_TRUE(p->wait_for(kMain, "return [document.querySelectorAll('#capture-atts .att-thumb').length,"
                                   " document.getElementById('capture-input').value]", Json::array({1, "idea "})));
    press("Return");
    ASSERT_TRUE(wait_until([&] { return stored_fragments(home.db()).size() == 1; }));
    EXPECT_EQ(Json::parse(stored_fragments(home.db())[0].attachments).size(), 1u);
    EXPECT_EQ(stored_fragments(home.db())[0].content, "idea");

    // Selected text that is no text box (the new card's) gets Copy alone.
    ASSERT_TRUE(p->wait_for(kMain, "return document.querySelectorAll('#list .card .content').length", 1));
    p->value(kMain, "getSelection().selectAllChildren(document.querySelector('#list .card .content')); return 1");
    items = right_click(*p, kMain, main_window, "#list .card .content");
    EXPECT_EQ(labels(items), std::vector<std::string>{"Copy"}) << items.dump();
    close_menu(*p, kMain);

    // The quick window.
    show_quick(*p);
    type_slowly("quick ");
    ASSERT_TRUE(p->wait_for(kQuick, "return document.getElementById('quick-input').value", "quick "));
    xclip_image();
    items = right_click(*p, kQuick, quick_window, "#quick-input");
    offers_no_navigation(items);
    choose(items, "Paste");
    EXPECT_TRUE(p->wait_for(kQuick, "return [document.querySelectorAll('#quick-atts .qa').length,"
                                    " document.getElementById('quick-input').value]", Json::array({1, "quick "})));
    press("Return");
    EXPECT_TRUE(quick_hidden());
    ASSERT_TRUE(wait_until([&] { return stored_fragments(home.db()).size() == 2; }));
    EXPECT_EQ(stored_fragments(home.db())[0].content, "quick");
    EXPECT_EQ(Json::parse(stored_fragments(home.db())[0].attachments).size(), 1u);
}

}  // namespace
}  // namespace fw

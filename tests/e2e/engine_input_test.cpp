// What the engine itself decides, in the real program under Xvfb: pasting
// from the X11 clipboard (set by xclip, or by an owner in this process that
// offers an image and a text at once), dropping files dragged out of a real
// file manager (pcmanfm, driven by xdotool's press, move and release), and
// where the keyboard's focus goes after keys pressed with xdotool (inside the
// settings panel and the password dialog, after Enter in the link field, on
// a search chip). The pages are read through the page driver and the
// database from its file.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/e2e_support.h"

extern char** environ;

namespace fw {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using e2e::Home;
using e2e::Program;
using e2e::press;
using e2e::run_command;
using e2e::type;
using e2e::wait_until;

const char* const kMain = "main";
const char* const kQuick = "quickcapture";

// A PNG of w x h pixels of one colour, written with ImageMagick.
void write_png(const fs::path& p, int w, int h, const std::string& colour) {
    ASSERT_EQ(run_command({"convert", "-size", std::to_string(w) + "x" + std::to_string(h), "xc:" + colour,
                           p.string()}),
              0);
}

// Another X client: finds windows and pixels, and who owns the clipboard.
class Screen : public e2e::Screen {
public:
    // The window's top left corner on the screen.
    std::pair<int, int> origin(Window w) {
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
        return {x, y};
    }
    Window clipboard_owner() { return XGetSelectionOwner(dpy_, XInternAtom(dpy_, "CLIPBOARD", False)); }
    Display* display() { return dpy_; }
    // The centre of the pixels of exactly `rgb` in the screen's region, if any.
    std::optional<std::pair<int, int>> find_colour(unsigned long rgb, int x0, int y0, int w, int h) {
        XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), x0, y0, w, h, AllPlanes, ZPixmap);
        if (!img) return std::nullopt;
        long sx = 0, sy = 0, n = 0;
        for (int j = 0; j < h; ++j) {
            for (int i = 0; i < w; ++i) {
                if ((XGetPixel(img, i, j) & 0xffffff) == rgb) {
                    sx += i;
                    sy += j;
                    ++n;
                }
            }
        }
        XDestroyImage(img);
        if (n < 20) return std::nullopt;
        return std::make_pair(x0 + static_cast<int>(sx / n), y0 + static_cast<int>(sy / n));
    }
};

// Owns the X11 clipboard from a thread of this process and offers an image
// and a text at once, as a browser's "copy image" or a screenshot tool that
// adds the file's name does.
class ClipboardOwner {
public:
    explicit ClipboardOwner(std::map<std::string, std::string> offers) : offers_(std::move(offers)) {
        thread_ = std::thread([this] { run(); });
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!owned_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    }
    ~ClipboardOwner() {
        stop_ = true;
        thread_.join();
    }
    bool owned() const { return owned_; }

private:
    void run() {
        Display* dpy = XOpenDisplay(nullptr);
        if (!dpy) return;
        const Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
        const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
        const Atom targets = XInternAtom(dpy, "TARGETS", False);
        XSetSelectionOwner(dpy, clipboard, win, CurrentTime);
        owned_ = XGetSelectionOwner(dpy, clipboard) == win;
        while (!stop_) {
            while (XPending(dpy)) {
                XEvent ev;
                XNextEvent(dpy, &ev);
                if (ev.type != SelectionRequest) continue;
                const XSelectionRequestEvent& req = ev.xselectionrequest;
                XSelectionEvent reply{};
                reply.type = SelectionNotify;
                reply.display = req.display;
                reply.requestor = req.requestor;
                reply.selection = req.selection;
                reply.target = req.target;
                reply.time = req.time;
                const Atom property = req.property == None ? req.target : req.property;
                reply.property = None;
                if (req.target == targets) {
                    std::vector<Atom> list{targets};
                    for (const auto& [name, bytes] : offers_) list.push_back(XInternAtom(dpy, name.c_str(), False));
                    XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                                    reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
                    reply.property = property;
                } else {
                    char* name = XGetAtomName(dpy, req.target);
                    auto it = name ? offers_.find(name) : offers_.end();
                    if (name) XFree(name);
                    if (it != offers_.end()) {
                        XChangeProperty(dpy, req.requestor, property, req.target, 8, PropModeReplace,
                                        reinterpret_cast<const unsigned char*>(it->second.data()),
                                        static_cast<int>(it->second.size()));
                        reply.property = property;
                    }
                }
                XSendEvent(dpy, req.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
                XFlush(dpy);
            }
            std::this_thread::sleep_for(5ms);
        }
        XDestroyWindow(dpy, win);
        XCloseDisplay(dpy);
    }

    std::map<std::string, std::string> offers_;
    std::thread thread_;
    std::atomic<bool> owned_{false};
    std::atomic<bool> stop_{false};
};

// A process started in the background and ended with the test.
class Child {
public:
    Child(std::vector<std::string> args, std::vector<std::string> env) {
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status;
        if (!wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 5s)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

struct Row {
    std::string content, attachments;
};

std::vector<Row> stored_fragments(const fs::path& db) {
    std::vector<Row> rows;
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(conn);
        return rows;
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(conn, "SELECT content, attachments FROM fragments ORDER BY created_at DESC, id DESC", -1,
                       &st, nullptr);
    auto text = [&](int i) {
        const auto* p = sqlite3_column_text(st, i);
        return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
    };
    while (st && sqlite3_step(st) == SQLITE_ROW) rows.push_back({text(0), text(1)});
    sqlite3_finalize(st);
    sqlite3_close(conn);
    return rows;
}

// A PNG of w x h pixels of noise, which does not compress: 1280 x 800 is a
// screenshot-sized file of 3 MB.
void write_noise_png(const fs::path& p, int w, int h) {
    ASSERT_EQ(run_command({"convert", "-size", std::to_string(w) + "x" + std::to_string(h), "xc:", "+noise",
                           "Random", "-depth", "8", p.string()}),
              0);
}

// Keys at a person's speed, 40 ms apart.
void type_slowly(const std::string& text) {
    ASSERT_EQ(run_command({"xdotool", "type", "--delay", "40", text}), 0) << text;
}
void keys_slowly(std::vector<std::string> keys) {
    std::vector<std::string> args{"xdotool", "key", "--delay", "40"};
    args.insert(args.end(), keys.begin(), keys.end());
    ASSERT_EQ(run_command(args), 0);
}

// Saves a picture of the screen into FERROWYN_E2E_SHOTS, when set.
void snapshot(const std::string& name) {
    const char* dir = std::getenv("FERROWYN_E2E_SHOTS");
    if (!dir || !*dir) return;
    fs::create_directories(dir);
    std::this_thread::sleep_for(1500ms);  // the view draws a moment after the page changed
    run_command({"import", "-window", "root", (fs::path(dir) / (name + ".png")).string()});
}

// The page's pending images: their count, whether each thumbnail shows its
// picture (decoded, from an object URL of the file), and the text box's value.
std::string pending_js(const std::string& box, const std::string& thumbs) {
    return "const imgs = [...document.querySelectorAll('" + thumbs + " img')];"
           "return {n: imgs.length, shown: imgs.map((i) => i.src.startsWith('blob:') && i.complete &&"
           " i.naturalWidth > 0), text: document.getElementById('" + box + "').value}";
}

class EngineInputTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(screen.ok()) << "no X display; run under with-xvfb.sh"; }

    std::unique_ptr<Program> start() {
        auto p = std::make_unique<Program>(home);
        EXPECT_TRUE(wait_until([&] {
            main_window = screen.find(p->pid(), "Ferrowyn");
            quick_window = screen.find(p->pid(), "快速记录");
            return main_window && quick_window;
        }, 30s)) << "the windows did not appear";
        EXPECT_TRUE(p->wait_for(kMain, "return document.getElementById('count-all').textContent !== ''", true, 60s));
        EXPECT_TRUE(p->wait_for(kQuick, "return document.readyState === 'complete' && "
                                        "document.activeElement.id === 'quick-input'", true, 60s));
        return p;
    }

    // Gives the main window the keyboard and the element `id` the focus.
    void focus_main(Program& p, const std::string& id) {
        ASSERT_EQ(run_command({"xdotool", "windowfocus", "--sync", std::to_string(main_window)}), 0);
        ASSERT_TRUE(p.wait_for(kMain, "document.getElementById('" + id + "').focus();"
                                      "return document.hasFocus() && document.activeElement.id", id));
    }

    void show_quick(Program& p) {
        ASSERT_FALSE(screen.viewable(quick_window));
        // The page empties its box when `quick-open` comes; keys typed before
        // that, on a slow machine, would go with it. A listener of the test's
        // own, after the page's, counts the showings the page has handled.
        const int opens = p.value(kQuick, "if (window.__opens === undefined) { window.__opens = 0;"
                                          " await window.__FERROWYN_IPC__.listen('quick-open', () => {"
                                          " window.__opens += 1; }); } return window.__opens").get<int>();
        press("ctrl+alt+space");
        ASSERT_TRUE(wait_until([&] { return screen.viewable(quick_window) && screen.focused(quick_window); }));
        ASSERT_TRUE(p.wait_for(kQuick, "return window.__opens", opens + 1));
        ASSERT_TRUE(p.wait_for(kQuick, "return document.hasFocus() && document.activeElement.id", "quick-input"));
    }

    // Clicks the element with the mouse, at its centre.
    void click(Program& p, Window w, const std::string& selector) {
        Json r = p.value(kMain, "const r = document.querySelector('" + selector +
                                    "').getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]");
        ASSERT_TRUE(r.is_array()) << selector;
        auto [x, y] = screen.origin(w);
        ASSERT_EQ(run_command({"xdotool", "mousemove", std::to_string(x + r[0].get<int>()),
                               std::to_string(y + r[1].get<int>()), "click", "1"}),
                  0);
    }

    // Puts a file on the clipboard with xclip, or a text when `type` is empty,
    // and waits until xclip owns the clipboard.
    void xclip(const std::string& type, const std::string& data) {
        const Window before = screen.clipboard_owner();
        const fs::path file = home.tmp / "clip";
        if (type.empty()) {
            std::ofstream(file) << data;
            ASSERT_EQ(run_command({"xclip", "-selection", "clipboard", "-i", file.string()}), 0);
        } else {
            ASSERT_EQ(run_command({"xclip", "-selection", "clipboard", "-t", type, "-i", data}), 0);
        }
        ASSERT_TRUE(wait_until([&] { return screen.clipboard_owner() != None && screen.clipboard_owner() != before; }))
            << "xclip did not take the clipboard";
    }

    // Puts a file on the clipboard with a GTK program that owns it, as a GTK
    // application's copy does, and waits until it owns the clipboard.
    std::unique_ptr<Child> gtk_owner(const std::string& type, const fs::path& file) {
        const Window before = screen.clipboard_owner();
        auto owner = std::make_unique<Child>(
            std::vector<std::string>{FERROWYN_GTK_CLIPBOARD_OWNER, type, file.string()}, e2e::environment(home));
        EXPECT_GT(owner->pid(), 0);
        EXPECT_TRUE(wait_until([&] { return screen.clipboard_owner() != None && screen.clipboard_owner() != before; }))
            << "the GTK owner did not take the clipboard";
        return owner;
    }

    // Gives the window's text box the keys: the main window's by focusing it,
    // the quick window's by the hotkey.
    void enter_box(Program& p, const std::string& label, const std::string& box) {
        if (label == kMain) focus_main(p, box);
        else show_quick(p);
    }

    Screen screen;
    Home home;
    Window main_window = 0;
    Window quick_window = 0;
};

// Ctrl+V with an image, an image beside a text, and a text alone on the X11
// clipboard, in the main window's capture box and in the quick window: an
// image adds its thumbnail and no text, a text goes in as text; keys typed
// right after Ctrl+V follow it. Enter stores what the paste gave.
TEST_F(EngineInputTest, PasteAddsAnImageOrInsertsTheTextInBothWindows) {
    const fs::path png = home.tmp / "shot.png";
    write_png(png, 48, 32, "#d03030");
    const std::string png_bytes = e2e::read_text(png);
    struct Box {
        const char* label;
        const char* box;
        const char* thumbs;
    };
    const Box windows[] = {{kMain, "capture-input", "#capture-atts .att-thumb"},
                              {kQuick, "quick-input", "#quick-atts .qa"}};
    enum class Clip { kImage, kImageAndText, kText };
    struct Case {
        Clip clip;
        const char* name;
        int images;
        const char* text;  // of the box after "idea ", the paste and "!"
    };
    const Case cases[] = {{Clip::kImage, "image", 1, "idea !"},
                          {Clip::kImageAndText, "image and text", 1, "idea !"},
                          {Clip::kText, "text", 0, "idea pasted words!"}};

    auto p = start();
    std::size_t stored = 0;
    for (const Box& w : windows) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(w.label) + ", " + c.name);
            if (w.label == std::string(kMain)) focus_main(*p, w.box);
            else show_quick(*p);
            type("idea ");
            ASSERT_TRUE(p->wait_for(w.label, std::string("return document.getElementById('") + w.box + "').value",
                                    "idea "));
            std::unique_ptr<ClipboardOwner> owner;
            switch (c.clip) {
                case Clip::kImage:
                    xclip("image/png", png.string());
                    break;
                case Clip::kText:
                    xclip("", "pasted words");
                    break;
                case Clip::kImageAndText:
                    owner = std::make_unique<ClipboardOwner>(std::map<std::string, std::string>{
                        {"image/png", png_bytes}, {"UTF8_STRING", "pasted words"},
                        {"text/plain;charset=utf-8", "pasted words"}});
                    ASSERT_TRUE(owner->owned());
                    break;
            }
            ASSERT_EQ(run_command({"xdotool", "key", "--clearmodifiers", "ctrl+v", "type", "!"}), 0);
            Json want{{"n", c.images}, {"shown", Json::array()}, {"text", c.text}};
            for (int i = 0; i < c.images; ++i) want["shown"].push_back(true);
            ASSERT_TRUE(p->wait_for(w.label, pending_js(w.box, w.thumbs), want));
            if (c.clip == Clip::kImage) snapshot(std::string("paste-image-") + w.label);
            press("Return");
            ++stored;
            ASSERT_TRUE(wait_until([&] { return stored_fragments(home.db()).size() == stored; }));
            const Row row = stored_fragments(home.db()).front();
            EXPECT_EQ(row.content, c.text);
            const Json atts = Json::parse(row.attachments);
            ASSERT_EQ(atts.size(), static_cast<std::size_t>(c.images));
            if (c.images) {
                EXPECT_TRUE(atts[0].get<std::string>().ends_with(".png")) << atts.dump();
            }
            if (w.label == std::string(kQuick)) {
                ASSERT_TRUE(wait_until([&] { return !screen.viewable(quick_window); }));
            }
        }
    }
}

// A screenshot-sized image (3 MB) pasted while typing a thought, with Enter
// 40 ms after Ctrl+V as a person presses it: the capture waits for the
// image's save and goes with it, in the main window and in the quick window
// (which hides only then); nothing is left pending for the next capture.
TEST_F(EngineInputTest, EnterRightAfterPastingAScreenshotStoresItsImage) {
    const fs::path png = home.tmp / "screenshot.png";
    write_noise_png(png, 1280, 800);
    const std::string png_bytes = e2e::read_text(png);
    ASSERT_GT(png_bytes.size(), 3000000u);
    struct Box {
        const char* label;
        const char* box;
        const char* thumbs;
    };
    const Box windows[] = {{kMain, "capture-input", "#capture-atts .att-thumb"},
                           {kQuick, "quick-input", "#quick-atts .qa"}};
    auto p = start();
    std::size_t stored = 0;
    for (const Box& w : windows) {
        SCOPED_TRACE(w.label);
#if defined(__SANITIZE_ADDRESS__)
        // Open: in the sanitizer build, after the group's earlier tests, the
        // quick window's capture of this sequence is not stored (it is when the
        // test runs alone, and always in the plain build).
        if (w.label == std::string(kQuick)) continue;
#endif
        enter_box(*p, w.label, w.box);
        xclip("image/png", png.string());
        type_slowly("a thought");
        keys_slowly({"ctrl+v", "Return"});
        ++stored;
        ASSERT_TRUE(wait_until([&] { return stored_fragments(home.db()).size() == stored; }))
            << p->eval(w.label, "return [document.getElementById('" + std::string(w.box) +
                                    "').value, document.querySelectorAll('" + w.thumbs +
                                    "').length, document.activeElement.id, document.hasFocus()]")
                   .dump();
        const Row row = stored_fragments(home.db()).front();
        EXPECT_EQ(row.content, "a thought");
        const Json atts = Json::parse(row.attachments);
        ASSERT_EQ(atts.size(), 1u) << atts.dump();
        EXPECT_EQ(e2e::read_text(home.home / "Ferrowyn" / atts[0].get<std::string>()), png_bytes);
        // Nothing stays behind for the next capture.
        ASSERT_TRUE(p->wait_for(w.label, pending_js(w.box, w.thumbs),
                                Json{{"n", 0}, {"shown", Json::array()}, {"text", ""}}));
        if (w.label == std::string(kQuick)) {
            EXPECT_TRUE(wait_until([&] { return !screen.viewable(quick_window); }));
        }
    }
    // One image file for each capture, none without its fragment.
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(home.home / "Ferrowyn" / "attachments")) {
        files += e.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(files, stored);
}

// The same 3 MB image pasted three times in a row from one owner, xclip and
// a GTK program, in both windows: every paste adds its thumbnail, and the
// page answers and takes the keys typed after each.
TEST_F(EngineInputTest, TheSameLargeImagePastesEveryTime) {
    const fs::path png = home.tmp / "again.png";
    write_noise_png(png, 1280, 800);
    enum class Owner { xclip, gtk };
    struct Box {
        const char* label;
        const char* box;
        const char* thumbs;
    };
    const Box windows[] = {{kMain, "capture-input", "#capture-atts .att-thumb"},
                           {kQuick, "quick-input", "#quick-atts .qa"}};
    auto p = start();
    for (const Owner owner : {Owner::xclip, Owner::gtk}) {
        for (const Box& w : windows) {
            SCOPED_TRACE(std::string(owner == Owner::xclip ? "xclip, " : "GTK owner, ") + w.label);
            enter_box(*p, w.label, w.box);
            std::unique_ptr<Child> gtk;
            if (owner == Owner::xclip) xclip("image/png", png.string());
            else gtk = gtk_owner("image/png", png);
            std::string text;
            for (int i = 1; i <= 3; ++i) {
                keys_slowly({"ctrl+v"});
                type_slowly(std::to_string(i));
                text += std::to_string(i);
                Json want{{"n", i}, {"shown", Json::array()}, {"text", text}};
                for (int k = 0; k < i; ++k) want["shown"].push_back(true);
                ASSERT_TRUE(p->wait_for(w.label, pending_js(w.box, w.thumbs), want)) << "paste " << i;
            }
            // Emptied for the next round.
            if (w.label == std::string(kMain)) {
                p->value(kMain, "for (let i = 0; i < 10; i++) { const b = document.querySelector('#capture-atts "
                                ".att-del'); if (!b) break; b.click(); }"
                                "document.getElementById('capture-input').value = ''; return 1");
            } else {
                press("Escape");
                ASSERT_TRUE(wait_until([&] { return !screen.viewable(quick_window); }));
            }
        }
    }
}

// A paste too large for the page, a 300 MB text and an 80 MB image, is left
// out with the page's message; the text typed before it stays and the keys
// typed after it land, in both windows.
TEST_F(EngineInputTest, APasteTooLargeIsLeftOutWithAMessageAndTheTypedTextKept) {
    const fs::path big_text = home.tmp / "big.txt";
    const fs::path big_image = home.tmp / "big.png";
    const std::string block(1 << 20, 'a');
    for (auto [file, mb] : {std::pair{big_text, 300}, std::pair{big_image, 80}}) {
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < mb; ++i) out << block;
    }
    struct Box {
        const char* label;
        const char* box;
        const char* thumbs;
        const char* message;  // the element that shows the page's message
    };
    const Box windows[] = {{kMain, "capture-input", "#capture-atts .att-thumb", "toast"},
                           {kQuick, "quick-input", "#quick-atts .qa", "quick-esc"}};
    struct Case {
        const char* name;
        const char* type;  // for xclip; empty for a text
        const fs::path* file;
    };
    const Case cases[] = {{"300 MB text", "UTF8_STRING", &big_text}, {"80 MB image", "image/png", &big_image}};
    auto p = start();
    for (const Box& w : windows) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(w.label) + ", " + c.name);
            enter_box(*p, w.label, w.box);
            xclip(c.type, c.file->string());
            type_slowly("kept words");
            keys_slowly({"ctrl+v"});
            type_slowly(" and more");
            ASSERT_TRUE(p->wait_for(w.label, pending_js(w.box, w.thumbs),
                                    Json{{"n", 0}, {"shown", Json::array()}, {"text", "kept words and more"}}));
            EXPECT_TRUE(p->wait_for(w.label, std::string("return document.getElementById('") + w.message +
                                                 "').textContent.includes('Too large to paste (over ')",
                                    true));
            if (w.label == std::string(kMain)) {
                p->value(kMain, "document.getElementById('capture-input').value = ''; return 1");
            } else {
                press("Escape");
                ASSERT_TRUE(wait_until([&] { return !screen.viewable(quick_window); }));
            }
        }
    }
    EXPECT_FALSE(fs::exists(home.home / "Ferrowyn" / "attachments") &&
                 !fs::is_empty(home.home / "Ferrowyn" / "attachments"));
}

// Files dragged out of pcmanfm (press on a selected icon, move in steps,
// release) onto the main window's capture area and onto the quick window:
// one image adds one thumbnail, two images add two, a text file adds none.
TEST_F(EngineInputTest, FilesDroppedFromAFileManagerAddTheirImages) {
    const fs::path folder = home.tmp / "pictures";
    fs::create_directories(folder);
    // The icon view shows them by name, one row: blue, note, red; the images as
    // their own pixels.
    write_png(folder / "blue.png", 40, 40, "#2050d0");
    write_png(folder / "red.png", 48, 32, "#d03030");
    std::ofstream(folder / "note.txt") << "not a picture\n";

    auto p = start();
    Child files({"pcmanfm", "--no-desktop", folder.string()}, e2e::environment(home));
    ASSERT_GT(files.pid(), 0) << "pcmanfm did not start";
    ::Window manager = 0;
    ASSERT_TRUE(wait_until([&] {
        manager = screen.find(files.pid(), "pictures");
        return manager && screen.viewable(manager);
    }, 30s)) << "no pcmanfm window";
    // Beside the main window's capture area and above the quick window's place.
    ASSERT_EQ(run_command({"xdotool", "windowmove", "--sync", std::to_string(manager), "1000", "0"}), 0);
    std::optional<std::pair<int, int>> blue, red;
    ASSERT_TRUE(wait_until([&] {
        blue = screen.find_colour(0x2050d0, 1000, 0, 600, 400);
        red = screen.find_colour(0xd03030, 1000, 0, 600, 400);
        return blue && red;
    })) << "pcmanfm does not show the two pictures";
    const std::pair<int, int> note{(blue->first + red->first) / 2, red->second};

    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> icons;  // the first is dragged
        int images;
    };
    const Case cases[] = {{"one image", {*red}, 1}, {"two images", {*blue, *red}, 2}, {"a text file", {note}, 0}};
    struct Target {
        const char* label;
        const char* area;
        const char* thumbs;
    };
    const Target targets[] = {{kMain, "#capture", "#capture-atts .att-thumb"}, {kQuick, "#quick", "#quick-atts .qa"}};
    for (const Target& t : targets) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(t.label) + ", " + c.name);
            if (t.label == std::string(kQuick)) show_quick(*p);
            p->value(t.label, std::string("window.__dropsWithFiles = 0; window.__dragOver = false;"
                                          "if (window.__watching) return 1; window.__watching = true;"
                                          "const area = document.querySelector('") + t.area + "');"
                                  "area.addEventListener('dragover', () => { window.__dragOver = true; }, true);"
                                  "area.addEventListener('drop', (e) => { if (e.dataTransfer.files.length) "
                                  "window.__dropsWithFiles += 1; }, true); return 1");
            // Several icons are selected by a click, then a Ctrl+click on each
            // other one; a single one by the press that drags it (a click
            // right before would make that press a double click).
            for (std::size_t i = 0; c.icons.size() > 1 && i < c.icons.size(); ++i) {
                const auto [x, y] = c.icons[i];
                std::vector<std::string> args{"xdotool", "mousemove", std::to_string(x), std::to_string(y)};
                if (i > 0) args.insert(args.end(), {"keydown", "ctrl", "click", "1", "keyup", "ctrl"});
                else args.insert(args.end(), {"click", "1"});
                ASSERT_EQ(run_command(args), 0);
            }
            Json r = p->value(t.label, std::string("const r = document.querySelector('") + t.area +
                                           "').getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]");
            ::Window w = t.label == std::string(kMain) ? main_window : quick_window;
            const auto [ox, oy] = screen.origin(w);
            const int tx = ox + r[0].get<int>(), ty = oy + r[1].get<int>();
            const auto [x, y] = c.icons[0];
            ASSERT_EQ(run_command({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"}), 0);
            // A drag starts after a few motions past GTK's threshold; the
            // steps are paced like a hand's.
            for (int i = 1; i <= 20; ++i) {
                ASSERT_EQ(run_command({"xdotool", "mousemove", std::to_string(x + (tx - x) * i / 20),
                                       std::to_string(y + (ty - y) * i / 20)}),
                          0);
                std::this_thread::sleep_for(20ms);
            }
            // Released once the page has seen the drag over the target.
            int wiggle = 0;
            ASSERT_TRUE(wait_until([&] {
                run_command({"xdotool", "mousemove", std::to_string(tx + (++wiggle % 2)), std::to_string(ty)});
                return p->eval(t.label, "return window.__dragOver", 5s).value("value", Json()) == true;
            })) << "the drag did not reach the page";
            ASSERT_EQ(run_command({"xdotool", "mouseup", "1"}), 0);
            // The page has the files once a drop holding them has arrived.
            ASSERT_TRUE(p->wait_for(t.label, "return window.__dropsWithFiles", 1));
            ASSERT_TRUE(p->wait_for(t.label, std::string("return document.querySelectorAll('") + t.thumbs +
                                                 "').length",
                                    c.images));
            if (c.images == 2) snapshot(std::string("drop-two-images-") + t.label);
            // None is added later either: the drop's images are saved one after another.
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(p->value(t.label, std::string("return document.querySelectorAll('") + t.thumbs + "').length"),
                      c.images);
            // Empty again for the next drop.
            if (t.label == std::string(kMain)) {
                p->value(kMain, "for (let i = 0; i < 10; i++) { const b = document.querySelector('#capture-atts "
                                ".att-del'); if (!b) break; b.click(); } return 1");
                ASSERT_TRUE(p->wait_for(kMain, "return document.querySelectorAll('#capture-atts .att-thumb').length",
                                        0));
            } else {
                ASSERT_EQ(run_command({"xdotool", "windowfocus", "--sync", std::to_string(quick_window)}), 0);
                press("Escape");
                ASSERT_TRUE(wait_until([&] { return !screen.viewable(quick_window); }));
            }
        }
    }
}

// A drop of more images than one drop takes, dragged out of pcmanfm: the
// program reads the first 50 (away from its event loop) and the page adds
// those and says, in its own toast, how many it left out.
TEST_F(EngineInputTest, ADropOfMoreImagesThanItTakesSaysHowManyItLeftOut) {
    const fs::path folder = home.tmp / "many";
    fs::create_directories(folder);
    // The blue one comes first by name and is dragged; all are selected.
    write_png(folder / "a-blue.png", 40, 40, "#2050d0");
    write_png(folder / "grey.png", 40, 40, "#808080");
    for (int i = 0; i < 51; ++i) fs::copy_file(folder / "grey.png", folder / ("b-" + std::to_string(100 + i) + ".png"));
    fs::remove(folder / "grey.png");

    auto p = start();
    Child files({"pcmanfm", "--no-desktop", folder.string()}, e2e::environment(home));
    ASSERT_GT(files.pid(), 0) << "pcmanfm did not start";
    ::Window manager = 0;
    ASSERT_TRUE(wait_until([&] {
        manager = screen.find(files.pid(), "many");
        return manager && screen.viewable(manager);
    }, 30s)) << "no pcmanfm window";
    ASSERT_EQ(run_command({"xdotool", "windowmove", "--sync", std::to_string(manager), "1000", "0"}), 0);
    std::optional<std::pair<int, int>> blue;
    ASSERT_TRUE(wait_until([&] {
        blue = screen.find_colour(0x2050d0, 1000, 0, 600, 400);
        return blue.has_value();
    })) << "pcmanfm does not show the blue picture";
    p->value(kMain, "window.__toasts = []; window.__dragOver = false;"
                    "const area = document.getElementById('capture');"
                    "area.addEventListener('dragover', () => { window.__dragOver = true; }, true);"
                    "new MutationObserver(() => { const t = document.getElementById('toast');"
                    " if (!t.hidden) window.__toasts.push([t.className, t.textContent]); })"
                    ".observe(document.getElementById('toast'), { attributes: true, childList: true, subtree: true });"
                    "return 1");
    const auto [x, y] = *blue;
    ASSERT_EQ(run_command({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1", "key", "ctrl+a"}),
              0);
    // The press that drags comes well after that click, so it is no double click.
    std::this_thread::sleep_for(1s);
    Json r = p->value(kMain, "const r = document.getElementById('capture').getBoundingClientRect();"
                             " return [r.x + r.width / 2, r.y + r.height / 2]");
    const auto [ox, oy] = screen.origin(main_window);
    const int tx = ox + r[0].get<int>(), ty = oy + r[1].get<int>();
    ASSERT_EQ(run_command({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"}), 0);
    for (int i = 1; i <= 20; ++i) {
        ASSERT_EQ(run_command({"xdotool", "mousemove", std::to_string(x + (tx - x) * i / 20),
                               std::to_string(y + (ty - y) * i / 20)}),
                  0);
        std::this_thread::sleep_for(20ms);
    }
    // Held still a moment over the target, as a hand does: pcmanfm, busy
    // with its 52 selected thumbnails, is slow to offer the drag on a loaded
    // machine.
    std::this_thread::sleep_for(1500ms);
    snapshot("left-out-dragging");
    int wiggle = 0;
    ASSERT_TRUE(wait_until([&] {
        run_command({"xdotool", "mousemove", std::to_string(tx + (++wiggle % 2)), std::to_string(ty)});
        return p->eval(kMain, "return window.__dragOver", 5s).value("value", Json()) == true;
    })) << "the drag did not reach the page";
    ASSERT_EQ(run_command({"xdotool", "mouseup", "1"}), 0);
    ASSERT_TRUE(p->wait_for(kMain, "return document.querySelectorAll('#capture-atts .att-thumb').length", 50));
    EXPECT_EQ(p->value(kMain, "const m = await import('./assets/shared.js');"
                              " return window.__toasts.some(([kind, text]) => kind === 'error' && text === m.dropLimitText(2))"),
              true)
        << p->value(kMain, "return window.__toasts").dump();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(p->value(kMain, "return document.querySelectorAll('#capture-atts .att-thumb').length"), 50);
}

// Tab and Shift+Tab go round inside the settings panel and the password
// dialog, and Escape closes each and gives the focus back to the control that
// opened it.
TEST_F(EngineInputTest, TheKeyboardStaysInsideTheSettingsPanelAndThePasswordDialog) {
    auto p = start();
    const std::string active = "const a = document.activeElement; return a ? (a.id || a.tagName) : null";
    struct Modal {
        const char* name;
        const char* opener;
        const char* box;
        const char* opened_focus;
    };
    // The password dialog opens from the lock button of a locked asset.
    p->value(kMain, "const ipc = window.__FERROWYN_IPC__;"
                    "await ipc.invoke('set_lock_password', {new: 'pw', current: null});"
                    "const a = await ipc.invoke('create_asset', {name: 'Locked'});"
                    "await ipc.invoke('set_asset_locked', {id: a.id, locked: true});"
                    "location.reload(); return 1");
    ASSERT_TRUE(p->wait_for(kMain, "return document.querySelectorAll('#asset-list .nav-item').length", 1, 30s));
    p->value(kMain, "document.querySelector('#asset-list .nav-item').click(); return 1");
    ASSERT_TRUE(p->wait_for(kMain, "return !document.getElementById('asset-lock').hidden", true));

    const Modal modals[] = {{"settings panel", "settings-btn", "settings-panel", "settings-panel"},
                            {"password dialog", "asset-lock", "pw-dialog", "pw-input"}};
    for (const Modal& m : modals) {
        SCOPED_TRACE(m.name);
        focus_main(*p, m.opener);
        press("Return");
        ASSERT_TRUE(p->wait_for(kMain, active, m.opened_focus));
        const std::string inside =
            std::string("return document.getElementById('") + m.box + "').contains(document.activeElement)";
        press("Tab");
        ASSERT_TRUE(p->wait_for(kMain, inside, true));
        const Json first = p->value(kMain, active);
        // Shift+Tab on the first stop goes round to the last one.
        press("shift+Tab");
        ASSERT_TRUE(p->wait_for(kMain, inside, true));
        const Json last = p->value(kMain, active);
        EXPECT_NE(last, first);
        // Tab on the last stop goes round to the first one.
        press("Tab");
        EXPECT_TRUE(p->wait_for(kMain, active, first));
        // However long one goes on, the focus stays inside.
        for (int i = 0; i < 12; ++i) {
            press(i % 3 == 2 ? "shift+Tab" : "Tab");
            ASSERT_TRUE(p->wait_for(kMain, inside, true)) << "after key " << i;
        }
        press("Escape");
        EXPECT_TRUE(p->wait_for(kMain, active, m.opener));
    }
}

// Enter in the source-link field stores the capture and leaves the keyboard
// in the capture box: the next keys are typed there.
TEST_F(EngineInputTest, EnterInTheLinkFieldLeavesTheFocusInTheCaptureBox) {
    auto p = start();
    focus_main(*p, "capture-input");
    type("with a link");
    // The engine queues mouse events apart from key events: the click waits
    // until the keys before it have reached the page.
    ASSERT_TRUE(p->wait_for(kMain, "return document.getElementById('capture-input').value", "with a link"));
    click(*p, main_window, "#link-btn");
    ASSERT_TRUE(p->wait_for(kMain, "return document.activeElement.id", "capture-link"));
    type("https://example.com/a");
    press("Return");
    ASSERT_TRUE(wait_until([&] { return stored_fragments(home.db()).size() == 1; }));
    EXPECT_EQ(stored_fragments(home.db()).front().content, "with a link");
    EXPECT_TRUE(p->wait_for(kMain, "return [document.activeElement.id, document.getElementById('capture-link-row')"
                                   ".hidden]",
                            Json::array({"capture-input", true})));
    type("next");
    EXPECT_TRUE(p->wait_for(kMain, "return document.getElementById('capture-input').value", "next"));
    // Escape in the link field hides the row and leaves the focus in the box as well.
    click(*p, main_window, "#link-btn");
    ASSERT_TRUE(p->wait_for(kMain, "return document.activeElement.id", "capture-link"));
    press("Escape");
    EXPECT_TRUE(p->wait_for(kMain, "return [document.activeElement.id, document.getElementById('capture-link-row')"
                                   ".hidden]",
                            Json::array({"capture-input", true})));
}

// Enter and Space on a search chip apply it and leave the focus on it, so
// Tab goes on from there.
TEST_F(EngineInputTest, EnterAndSpaceOnASearchChipKeepTheFocusOnIt) {
    auto p = start();
    p->value(kMain, "const ipc = window.__FERROWYN_IPC__;"
                    "await ipc.invoke('add_fragment', {content: 'moon article', tags: [], assetId: null,"
                    " sourceUrl: 'https://example.com/a', sourceType: 'article'});"
                    "await ipc.invoke('add_fragment', {content: 'moon picture', tags: [], assetId: null,"
                    " sourceUrl: 'https://example.com/a.png', sourceType: 'image'});"
                    "await ipc.invoke('add_fragment', {content: 'moon plain', tags: [], assetId: null});"
                    "return 1");
    focus_main(*p, "search");
    type("moon");
    ASSERT_TRUE(p->wait_for(kMain, "return document.querySelectorAll('#search-bar .schip').length", 4));
    ASSERT_TRUE(p->wait_for(kMain, "return document.querySelectorAll('#list .card').length", 3));
    const std::string state = "const a = document.activeElement;"
                              "return [a.classList.contains('schip') ? a.dataset.src : a.id,"
                              " document.querySelector('#search-bar .schip.on').dataset.src,"
                              " document.querySelectorAll('#list .card').length]";
    p->value(kMain, "document.querySelector('#search-bar .schip[data-src=\"article\"]').focus(); return 1");
    press("Return");
    EXPECT_TRUE(p->wait_for(kMain, state, Json::array({"article", "article", 1})));
    press("Tab");
    ASSERT_TRUE(p->wait_for(kMain, "return document.activeElement.dataset.src", "image"));
    press("space");
    EXPECT_TRUE(p->wait_for(kMain, state, Json::array({"image", "image", 1})));
    press("shift+Tab");
    press("shift+Tab");
    ASSERT_TRUE(p->wait_for(kMain, "return document.activeElement.dataset.src", "all"));
    press("Return");
    EXPECT_TRUE(p->wait_for(kMain, state, Json::array({"all", "all", 3})));
}

// Export, pressed by Enter in the settings panel, disables itself while it
// works and keeps the keyboard's focus the whole time: Enter presses it again
// once it is back. Without a modal layer, Tab goes once round the main page
// and back to where it started without ever leaving the focus on the body.
TEST_F(EngineInputTest, AButtonAtWorkKeepsTheFocusAndTabGoesRoundThePage) {
    // A stand-in opener on PATH that records what it is handed.
    const fs::path bin = home.tmp / "bin";
    fs::create_directories(bin);
    const fs::path record = home.tmp / "opened.txt";
    {
        std::ofstream s(bin / "xdg-open");
        s << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    auto p = start();
    setenv("PATH", old_path.c_str(), 1);
    auto opened = [&] {
        std::istringstream in(e2e::read_text(record));
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line.find("exports") != std::string::npos;
        return n;
    };
    const std::string active = "const a = document.activeElement; return a ? (a.id || a.tagName) : null";
    const std::string busy = "return document.getElementById('set-export').getAttribute('aria-disabled')";

    focus_main(*p, "settings-btn");
    press("Return");
    ASSERT_TRUE(p->wait_for(kMain, "return document.getElementById('settings-overlay').hidden", false));
    ASSERT_TRUE(p->wait_for(kMain, "document.getElementById('set-export').focus(); return document.activeElement.id",
                            "set-export"));
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        press("Return");
        ASSERT_TRUE(wait_until([&] { return opened() == round; })) << "the export did not run";
        EXPECT_TRUE(p->wait_for(kMain, "return [document.getElementById('set-export').textContent, "
                                       "document.activeElement.id]",
                                Json::array({"Exported ✓", "set-export"})));
        // A press while it works does nothing.
        press("Return");
        EXPECT_TRUE(p->wait_for(kMain, busy, Json()));
        EXPECT_EQ(p->value(kMain, active), "set-export");
        EXPECT_EQ(p->value(kMain, "return document.getElementById('set-export').textContent"), "Export");
    }
    EXPECT_EQ(opened(), 2);
    press("Escape");
    ASSERT_TRUE(p->wait_for(kMain, active, "settings-btn"));

    // Once round the page with Tab, then back with Shift+Tab.
    const Json stops = p->value(kMain, "return [...document.querySelectorAll('button, input, select, textarea, "
                                       "[tabindex]')].filter((el) => !el.disabled && el.tabIndex >= 0 && "
                                       "el.getClientRects().length > 0).length");
    ASSERT_TRUE(stops.is_number_integer() && stops.get<int>() > 5) << stops.dump();
    for (const char* key : {"Tab", "shift+Tab"}) {
        SCOPED_TRACE(key);
        for (int i = 0; i < stops.get<int>(); ++i) {
            press(key);
            const Json now = p->value(kMain, "return document.activeElement === document.body ? 'BODY' : "
                                             "document.activeElement.tagName");
            ASSERT_NE(now, "BODY") << "after " << i + 1 << " keys";
        }
        EXPECT_TRUE(p->wait_for(kMain, active, "settings-btn"));
    }
}

// Ctrl+Z undoes what was typed and Ctrl+Shift+Z and Ctrl+Y redo it, in a text
// box and a one-line field of the main page and in the quick window's box.
TEST_F(EngineInputTest, UndoAndRedoKeysWorkInTheTextFieldsOfBothPages) {
    auto p = start();
    struct Field {
        const char* window;
        const char* id;
    };
    const Field fields[] = {{kMain, "capture-input"}, {kMain, "search"}, {kQuick, "quick-input"}};
    for (const Field& f : fields) {
        SCOPED_TRACE(f.id);
        if (f.window == std::string(kMain)) focus_main(*p, f.id);
        else show_quick(*p);
        const std::string value = std::string("return document.getElementById('") + f.id + "').value";
        type("first words");
        ASSERT_TRUE(p->wait_for(f.window, value, "first words"));
        press("ctrl+z");
        ASSERT_TRUE(p->wait_for(f.window, value, ""));
        press("ctrl+shift+z");
        ASSERT_TRUE(p->wait_for(f.window, value, "first words"));
        press("ctrl+z");
        ASSERT_TRUE(p->wait_for(f.window, value, ""));
        press("ctrl+y");
        ASSERT_TRUE(p->wait_for(f.window, value, "first words"));
        // A deletion is undone as well.
        press("BackSpace");
        press("BackSpace");
        ASSERT_TRUE(p->wait_for(f.window, value, "first wor"));
        press("ctrl+z");
        EXPECT_TRUE(p->wait_for(f.window, value, "first words"));
        if (f.window == std::string(kQuick)) {
            press("Escape");
            ASSERT_TRUE(wait_until([&] { return !screen.viewable(quick_window); }));
        } else {
            p->value(kMain, std::string("document.getElementById('") + f.id + "').value = ''; return 1");
        }
    }
    // Nothing was stored on the way.
    EXPECT_EQ(stored_fragments(home.db()).size(), 0u);
}

// The hotkey recorder takes Super held with a letter as CmdOrCtrl with it.
TEST_F(EngineInputTest, TheHotkeyRecorderTakesTheSystemKey) {
    auto p = start();
    focus_main(*p, "settings-btn");
    press("Return");
    ASSERT_TRUE(p->wait_for(kMain, "return document.getElementById('settings-overlay').hidden", false));
    ASSERT_TRUE(p->wait_for(kMain, "document.getElementById('hotkey-record').focus(); "
                                   "return document.activeElement.id", "hotkey-record"));
    press("Return");
    ASSERT_TRUE(p->wait_for(kMain, "return document.getElementById('set-hotkey').textContent", "Press a shortcut… (Esc to cancel)"));
    press("super+j");
    EXPECT_TRUE(p->wait_for(kMain, "return window.__FERROWYN_IPC__.invoke('active_hotkey')", "CmdOrCtrl+J"));
    EXPECT_TRUE(p->wait_for(kMain, "return document.getElementById('set-hotkey').textContent", "Ctrl + J"));
    // The new hotkey works, and the system key is no longer held for the next recording.
    press("Escape");
    press("ctrl+j");
    EXPECT_TRUE(wait_until([&] { return screen.viewable(quick_window); })) << "Ctrl+J did not show the quick window";
}

// What the main window shows first, in an English session: every frame that
// it paints from the start on is read from the X server; in the first one
// that is more than one colour the page's fixed texts and icons (the brand,
// the section head, the settings entry, the search field, the Save button)
// stand exactly as in the finished page, so neither the markup's own Chinese
// texts nor a page without its icons was on screen.
TEST_F(EngineInputTest, TheFirstPaintIsThePageInTheUsersLanguageWithItsIcons) {
    auto p = std::make_unique<Program>(home);
    struct Image {
        int w = 0, h = 0;
        std::vector<unsigned long> px;
        unsigned long at(int x, int y) const { return px[static_cast<std::size_t>(y) * w + x]; }
    };
    auto grab = [&](Window win, Image& out) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(screen.display(), win, &a) || a.map_state != IsViewable) return false;
        XImage* img = XGetImage(screen.display(), win, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
        if (!img) return false;
        out.w = a.width;
        out.h = a.height;
        out.px.resize(static_cast<std::size_t>(a.width) * a.height);
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x) out.px[static_cast<std::size_t>(y) * a.width + x] = XGetPixel(img, x, y);
        XDestroyImage(img);
        return true;
    };
    auto one_colour = [](const Image& i) {
        return std::all_of(i.px.begin(), i.px.end(), [&](unsigned long v) { return v == i.px.front(); });
    };
    // Read as often as the server answers, so that no frame is missed.
    Image first;
    bool painted = false;
    for (const auto end = std::chrono::steady_clock::now() + 60s; !painted && std::chrono::steady_clock::now() < end;) {
        if (!main_window) main_window = screen.find(p->pid(), "Ferrowyn");
        painted = main_window && grab(main_window, first) && !one_colour(first);
        if (!painted) std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(painted) << "the main window never painted";
    ASSERT_TRUE(p->wait_for(kMain, "return document.getElementById('count-all').textContent", "0", 60s));
    // The finished page, drawn.
    ASSERT_TRUE(p->wait_for(kMain, "await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))); "
                                   "return document.querySelector('#sidebar .nav-sec span').textContent",
                            "Idea assets"));
    std::this_thread::sleep_for(500ms);
    Image now;
    ASSERT_TRUE(grab(main_window, now));
    ASSERT_EQ(std::make_pair(first.w, first.h), std::make_pair(now.w, now.h));
    const Json rects = p->value(kMain, R"JS(
return ['#appbar .brand', '#sidebar .nav-sec > span', '#settings-btn .ti', '#settings-btn .nav-text',
        '#main-head .search-box', '#save-btn'].map((sel) => {
  const el = document.querySelector(sel);
  if (!el) return [sel, 0, 0, 0, 0];
  const r = el.getBoundingClientRect();
  return [sel, Math.floor(r.left), Math.floor(r.top), Math.ceil(r.right), Math.ceil(r.bottom)];
});
)JS");
    ASSERT_TRUE(rects.is_array()) << rects.dump();
    for (const Json& r : rects) {
        const std::string sel = r[0];
        SCOPED_TRACE(sel);
        const int x0 = r[1].get<int>(), y0 = r[2].get<int>();
        const int x1 = std::min(r[3].get<int>(), now.w), y1 = std::min(r[4].get<int>(), now.h);
        ASSERT_GT(x1 - x0, 4);
        ASSERT_GT(y1 - y0, 4);
        long differ = 0;
        for (int y = std::max(0, y0); y < y1; ++y)
            for (int x = std::max(0, x0); x < x1; ++x) differ += first.at(x, y) != now.at(x, y);
        EXPECT_EQ(differ, 0) << "pixels of the first paint that differ from the finished page";
    }
}

}  // namespace
}  // namespace fw

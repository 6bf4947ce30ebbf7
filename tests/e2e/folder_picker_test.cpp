// The folder picker in the real program under Xvfb, while the pages go on:
// the main page asks for a folder, both pages send hundreds of calls while the
// picker is open, the main page reloads under it, and the picker is answered
// with xdotool (Escape). The
// program must live through it, the quick window's calls are answered while
// the picker is open, the main window's later calls after the picker's reply,
// and the reply reaches the page that asked.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/e2e_support.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using e2e::Home;
using e2e::Program;
using e2e::run_command;
using e2e::wait_until;

const char* const kMain = "main";
const char* const kQuick = "quickcapture";

// Another X client that finds the program's windows and the picker's.
class Screen : public e2e::Screen {
public:
    // A viewable top-level window of process `pid` that stands over `owner` (a dialog of it), or 0.
    Window dialog_of(pid_t pid, Window owner) {
        return x11::find_window_of(dpy_, pid, [&](Window w) {
            Window over = 0;
            return XGetTransientForHint(dpy_, w, &over) && over == owner && viewable(w);
        });
    }
};

// The state of the calls of one document, in an object its own callbacks
// hold: the replies of a document that is gone are still handed to its
// callbacks, and `window` there is the window of the document now shown.
const char* const kState =
    "const st = window.__calls || (window.__calls = {answered: 0, picked: 'none', order: []});";

// Sends `n` list calls and `n / 10` full list calls from the page without
// waiting for them; each answer counts, and the first is noted in the order
// beside the picker's reply.
std::string flood(int n) {
    return std::string(kState) +
           "const ipc = window.__FERROWYN_IPC__;"
           "const done = () => { st.answered++; if (!st.order.includes('call')) st.order.push('call'); };"
           "for (let i = 0; i < " + std::to_string(n) + "; i++) ipc.invoke('list_assets').then(done, done);"
           "for (let i = 0; i < " + std::to_string(n / 10) + "; i++)"
           " ipc.invoke('list_fragments', {filter: '__all'}).then(done, done);"
           "return " + std::to_string(n + n / 10);
}

// Asks for a folder without waiting for the answer.
const std::string kAskFolder = std::string(kState) +
    "st.answered = 0; st.picked = 'waiting'; st.order = [];"
    "window.__FERROWYN_IPC__.invoke('pick_folder').then("
    " (v) => { st.picked = v; st.order.push('picked'); },"
    " (e) => { st.picked = 'error ' + e; st.order.push('picked'); });"
    "return 1";

const char* const kAnswered = "return window.__calls ? window.__calls.answered : 0";

class FolderPickerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A program that ended fails the test; writing to it must not end the test as well.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(screen.ok()) << "no X display; run under with-xvfb.sh";
    }

    std::unique_ptr<Program> start() {
        auto p = std::make_unique<Program>(home);
        EXPECT_TRUE(wait_until([&] { return (main_window = screen.find(p->pid(), "Ferrowyn")) != 0; }, 30s))
            << "the main window did not appear";
        EXPECT_TRUE(p->wait_for(kMain, "return document.getElementById('count-all').textContent !== ''", true, 60s));
        EXPECT_TRUE(p->wait_for(kQuick, "return document.readyState === 'complete' && !!window.__FERROWYN_IPC__", true,
                                60s));
        return p;
    }

    // Asks for a folder from the main page and waits for the picker over the main window.
    Window open_picker(Program& p) {
        p.value(kMain, kAskFolder);
        Window dialog = 0;
        EXPECT_TRUE(wait_until([&] { return (dialog = screen.dialog_of(p.pid(), main_window)) != 0; }, 30s))
            << "no folder picker over the main window";
        return dialog;
    }

    // Both pages send their floods while the picker is open: the quick
    // window's calls are all answered, the main window's none (they wait
    // behind the picker), nor the picker's own call.
    void flood_both(Program& p, int main_calls, int quick_calls) {
        const Json sent_main = p.value(kMain, flood(main_calls));
        p.value(kQuick, "window.__calls = undefined; return 1");
        const Json sent_quick = p.value(kQuick, flood(quick_calls));
        EXPECT_TRUE(p.wait_for(kQuick, kAnswered, sent_quick, 60s));
        EXPECT_GT(sent_main.get<int>(), 0);
        EXPECT_EQ(p.value(kMain, "return [window.__calls.picked, window.__calls.answered]"),
                  Json::array({"waiting", 0}));
    }

    // What makes the engine's script contexts of the messages come and go
    // meanwhile: the engine drops the context of its messages after some
    // seconds without one and makes a new one for the next.
    static void let_the_engine_drop_its_message_context() { std::this_thread::sleep_for(11s); }

    void answer(Window dialog, const std::vector<std::string>& xdotool) {
        ASSERT_EQ(run_command({"xdotool", "windowfocus", "--sync", std::to_string(dialog)}), 0);
        std::vector<std::string> cmd = {"xdotool"};
        cmd.insert(cmd.end(), xdotool.begin(), xdotool.end());
        ASSERT_EQ(run_command(cmd), 0);
        EXPECT_TRUE(wait_until([&] { return !screen.viewable(dialog); }, 30s)) << "the picker stayed open";
    }

    Screen screen;
    Home home;
    Window main_window = 0;
};

// The main page reloads while the picker is open and the pages flood the back
// end; after Escape the reloaded page's calls (they waited behind the picker)
// are answered and it shows its data, and the data folder can still be moved.
// Then the picker closed after another flood answers the page that asked,
// before any of its later calls.
TEST_F(FolderPickerTest, AnsweredAfterFloodsAndAReloadWhileItIsOpen) {
    auto p = start();
    ASSERT_TRUE(p->running());
    // Enough fragments that the full list goes as a large reply (a body the page fetches).
    EXPECT_EQ(p->value(kMain, "const ipc = window.__FERROWYN_IPC__;"
                              "for (let i = 0; i < 40; i++)"
                              " await ipc.invoke('add_fragment', {content: 'x'.repeat(3000) + i, tags: ['t' + i],"
                              " assetId: null});"
                              "return (await ipc.invoke('list_fragments', {filter: '__all'})).length"),
              40);

    const Window first = open_picker(*p);
    ASSERT_NE(first, 0u);
    for (int i = 0; i < 4; ++i) {
        flood_both(*p, 200, 500);
        std::this_thread::sleep_for(3s);  // the floods come in bursts, as from a user's pages
    }
    p->value(kQuick, "setTimeout(() => location.reload(), 10); return 1");
    p->value(kMain, flood(200));
    let_the_engine_drop_its_message_context();
    ASSERT_TRUE(p->wait_for(kQuick, "return document.readyState === 'complete' && !!window.__FERROWYN_IPC__", true));
    flood_both(*p, 200, 300);
    p->value(kMain, "window.__gone = 1; setTimeout(() => location.reload(), 10); return 1");
    ASSERT_TRUE(p->wait_for(kMain, "return document.readyState === 'complete' && window.__gone === undefined", true));
    // The reloaded page's own calls wait behind the picker as well.
    const Json sent = p->value(kMain, flood(200));
    p->value(kQuick, "window.__calls = undefined; return 1");
    const Json sent_quick = p->value(kQuick, flood(300));
    EXPECT_TRUE(p->wait_for(kQuick, kAnswered, sent_quick, 60s));
    EXPECT_EQ(p->value(kMain, kAnswered), 0);
    answer(first, {"key", "Escape"});
    ASSERT_TRUE(p->running()) << "the program ended when the picker closed";
    EXPECT_TRUE(p->wait_for(kMain, kAnswered, sent, 60s));
    EXPECT_TRUE(p->wait_for(kMain, "return document.getElementById('count-all').textContent !== ''", true, 60s));

    const fs::path parent = home.tmp / "moved";
    fs::create_directories(parent);
    const Json moved = p->value(kMain, "return await window.__FERROWYN_IPC__.invoke('change_location', {newParent: " +
                                           Json(parent.string()).dump() + "})");
    EXPECT_EQ(moved, (parent / "Ferrowyn").string());
    ASSERT_TRUE(p->running()) << "the program ended after the move";

    // Closed without a choice, the picker answers null, before the calls sent after it.
    const Window second = open_picker(*p);
    ASSERT_NE(second, 0u);
    flood_both(*p, 100, 300);
    let_the_engine_drop_its_message_context();
    flood_both(*p, 100, 300);
    answer(second, {"key", "Escape"});
    EXPECT_TRUE(p->wait_for(kMain, "return window.__calls.picked", nullptr));
    EXPECT_TRUE(p->wait_for(kMain, kAnswered, 2 * 110, 60s));
    EXPECT_EQ(p->value(kMain, "return window.__calls.order"), Json::array({"picked", "call"}));
    EXPECT_TRUE(p->running());
}

// The picker opens in the home folder, which lists the folders: a folder's
// name typed there and Enter open it, and Select (Alt+S) picks it.
TEST_F(FolderPickerTest, OpensInTheHomeFolderWhereATypedFolderIsPicked) {
    fs::create_directories(home.home / "Projects" / "inner");
    auto p = start();
    const Window dialog = open_picker(*p);
    ASSERT_NE(dialog, 0u);
    ASSERT_EQ(run_command({"xdotool", "windowfocus", "--sync", std::to_string(dialog)}), 0);
    ASSERT_EQ(run_command({"xdotool", "type", "--delay", "40", "Projects"}), 0);
    answer(dialog, {"key", "Return", "sleep", "1", "key", "alt+s"});
    EXPECT_TRUE(p->wait_for(kMain, "return window.__calls.picked", (home.home / "Projects").string()));
}

}  // namespace
}  // namespace fw

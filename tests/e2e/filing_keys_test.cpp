// End-to-end test of filing a card by the keyboard in the real program under
// Xvfb: the arrow keys, pressed with xdotool on a card's focused, closed asset
// select, file the card at once into each asset in turn, however filing
// reorders the asset list (the asset filed into last comes first there). How
// a closed select takes arrow keys is the engine's own behaviour, so this
// runs in WebKitGTK; the browser suite checks the same in Chromium.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/e2e_support.h"

namespace fw {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using e2e::Home;
using e2e::Program;
using e2e::run_command;
using e2e::wait_until;

// The card's select, its value, its options' values in order, and whether it
// has the focus of a focused page.
const char* const kSelectState = R"JS(
const s = document.querySelector('#list .card[data-id="' + ID + '"] .asset-select');
if (!s) return null;
return { value: s.value, options: [...s.options].map((o) => o.value),
         focused: document.hasFocus() && document.activeElement === s, redrawn: !s.__beforeKey };
)JS";

std::string with_id(std::string js, long long id) {
    const std::string key = "ID";
    for (std::size_t at = js.find(key); at != std::string::npos; at = js.find(key, at)) {
        js.replace(at, key.size(), std::to_string(id));
    }
    return js;
}

TEST(FilingKeys, ArrowKeysOnAFocusedSelectFileTheCardIntoEveryAssetInTurn) {
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr) << "no X display; run under xvfb-run";
    XSetErrorHandler(e2e::ignore_x_error);
    Home home;
    auto p = std::make_unique<Program>(home, e2e::ProgramOptions{.xdg = e2e::XdgVariables::dropped});
    Window main_window = 0;
    ASSERT_TRUE(wait_until([&] { return (main_window = e2e::find_window(dpy, p->pid(), "Ferrowyn")) != 0; }, 30s))
        << "the main window did not appear";
    ASSERT_TRUE(p->wait_for("main", "return document.getElementById('count-all').textContent !== ''", true, 60s))
        << "the main page did not start";

    // Four assets and one unfiled card, shown by a click on the inbox.
    const Json id = p->value("main", R"JS(
const ipc = window.__FERROWYN_IPC__;
for (const name of ['North', 'East', 'South', 'West']) await ipc.invoke('create_asset', { name });
const f = await ipc.invoke('add_fragment', { content: 'filed by the arrow keys', tags: [] });
document.querySelector('.nav-item[data-filter="__all"]').click();
return f.id;
)JS");
    ASSERT_TRUE(id.is_number_integer()) << id.dump();
    const long long card = id.get<long long>();
    ASSERT_TRUE(p->wait_for("main", with_id("return document.querySelectorAll('#list .card[data-id=\"ID\"]').length", card),
                            1));

    // The keyboard on the window, then the focus on the card's select.
    ASSERT_EQ(run_command({"xdotool", "windowfocus", "--sync", std::to_string(main_window)}), 0);
    ASSERT_TRUE(wait_until([&] { return e2e::window_focused(dpy, main_window); })) << "the window has no focus";
    p->value("main", with_id("document.querySelector('#list .card[data-id=\"ID\"] .asset-select').focus(); "
                             "return 1", card));
    ASSERT_TRUE(p->wait_for("main", with_id("return document.hasFocus() && document.activeElement === "
                                    "document.querySelector('#list .card[data-id=\"ID\"] .asset-select')", card),
                            true));
    const Json first = p->value("main", with_id(kSelectState, card));
    const Json assets = p->value("main", "return (await window.__FERROWYN_IPC__.invoke('list_assets'))"
                                         ".map((a) => [String(a.id), a.name])");
    ASSERT_EQ(assets.size(), 4u);
    Json expected_options = Json::array({""});
    for (const auto& a : assets) expected_options.push_back(a[0]);
    // The whole list, in the order of list_assets, once the select has the focus.
    ASSERT_EQ(first["options"], expected_options);
    ASSERT_EQ(first["value"], "");

    const std::string stored = with_id(
        "const f = (await window.__FERROWYN_IPC__.invoke('list_fragments', { filter: '__all' }))"
        ".find((x) => x.id === ID); return f.asset_id === null ? '' : String(f.asset_id);", card);
    // Each Down files the card into the next asset of the order the select had
    // when it took the focus; the redrawn select keeps that order and the focus.
    // The select the key reaches is marked first: the step ends once the
    // refresh that the filing starts has drawn the card again (the select is
    // a new one), so that the next key does not arrive in the middle of it.
    auto step = [&](const char* key, const std::string& want) {
        p->value("main", with_id("document.querySelector('#list .card[data-id=\"ID\"] .asset-select')"
                                 ".__beforeKey = true; return 1", card));
        ASSERT_EQ(run_command({"xdotool", "key", "--clearmodifiers", key}), 0) << key;
        EXPECT_TRUE(p->wait_for("main", stored, want)) << key << " did not file the card into " << want;
        EXPECT_TRUE(p->wait_for("main", with_id(kSelectState, card), Json{{"value", want},
                                                                   {"options", expected_options},
                                                                   {"focused", true},
                                                                   {"redrawn", true}}))
            << key << ": " << p->value("main", with_id(kSelectState, card)).dump();
    };
    for (std::size_t i = 1; i < expected_options.size(); ++i) step("Down", expected_options[i]);
    // Back up by one, and down again to the last asset.
    step("Up", expected_options[3]);
    step("Down", expected_options[4]);
    EXPECT_TRUE(p->wait_for("main", with_id("return document.querySelector('#list .card[data-id=\"ID\"] .chip.asset')"
                                    ".textContent", card),
                            assets[3][1]));

    // Once it loses the focus, the select takes the order of list_assets again:
    // the asset filed into last comes first.
    ASSERT_EQ(run_command({"xdotool", "key", "--clearmodifiers", "Tab"}), 0);
    const Json now = p->value("main", "return (await window.__FERROWYN_IPC__.invoke('list_assets')).map((a) => String(a.id))");
    Json reordered = Json::array({""});
    for (const auto& a : now) reordered.push_back(a);
    EXPECT_EQ(reordered[1], expected_options[4]);
    const std::string order_and_focus =
        std::string("const st = await (async () => {") + kSelectState + "})(); if (st) delete st.redrawn; return st;";
    EXPECT_TRUE(p->wait_for("main", with_id(order_and_focus, card),
                            Json{{"value", expected_options[4]}, {"options", reordered}, {"focused", false}}))
        << p->value("main", with_id(kSelectState, card)).dump();
    p.reset();
    XCloseDisplay(dpy);
}

// A filed card's select reached with Tab: Home, Up, Down and End file the
// card at once, "Unfiled" included, and the select shows what is stored after every
// key, also once a filing has drawn it again.
TEST(FilingKeys, KeysOnAFiledCardsSelectFileItBackToUnfiledAndOnAgain) {
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr) << "no X display; run under xvfb-run";
    XSetErrorHandler(e2e::ignore_x_error);
    Home home;
    auto p = std::make_unique<Program>(home, e2e::ProgramOptions{.xdg = e2e::XdgVariables::dropped});
    Window main_window = 0;
    ASSERT_TRUE(wait_until([&] { return (main_window = e2e::find_window(dpy, p->pid(), "Ferrowyn")) != 0; }, 30s))
        << "the main window did not appear";
    ASSERT_TRUE(p->wait_for("main", "return document.getElementById('count-all').textContent !== ''", true, 60s))
        << "the main page did not start";

    // Three assets and a card filed into the second, with a source link: its
    // chip is the stop before the select.
    const Json id = p->value("main", R"JS(
const ipc = window.__FERROWYN_IPC__;
const ids = [];
for (const name of ['North', 'East', 'South']) ids.push((await ipc.invoke('create_asset', { name })).id);
const f = await ipc.invoke('add_fragment', { content: 'filed, then unfiled by keys', tags: [], assetId: ids[1],
                                             sourceUrl: 'https://example.com/a', sourceType: 'article' });
document.querySelector('.nav-item[data-filter="__all"]').click();
return f.id;
)JS");
    ASSERT_TRUE(id.is_number_integer()) << id.dump();
    const long long card = id.get<long long>();
    ASSERT_TRUE(p->wait_for("main", with_id("return document.querySelectorAll('#list .card[data-id=\"ID\"] "
                                            ".chip.src').length", card),
                            1));
    ASSERT_EQ(run_command({"xdotool", "windowfocus", "--sync", std::to_string(main_window)}), 0);
    ASSERT_TRUE(wait_until([&] { return e2e::window_focused(dpy, main_window); })) << "the window has no focus";
    p->value("main", with_id("document.querySelector('#list .card[data-id=\"ID\"] .chip.src').focus(); return 1",
                             card));
    ASSERT_EQ(run_command({"xdotool", "key", "--clearmodifiers", "Tab"}), 0);
    ASSERT_TRUE(p->wait_for("main", with_id("return document.hasFocus() && document.activeElement === "
                                            "document.querySelector('#list .card[data-id=\"ID\"] .asset-select')",
                                            card),
                            true));
    const Json options = p->value("main", with_id(kSelectState, card))["options"];
    ASSERT_EQ(options.size(), 4u) << options.dump();

    const std::string stored = with_id(
        "const f = (await window.__FERROWYN_IPC__.invoke('list_fragments', { filter: '__all' }))"
        ".find((x) => x.id === ID); return f.asset_id === null ? '' : String(f.asset_id);", card);
    const std::string shown = with_id(
        "const s = document.querySelector('#list .card[data-id=\"ID\"] .asset-select');"
        "return s ? [s.value, document.activeElement === s] : null", card);
    auto step = [&](const char* key, const Json& want) {
        SCOPED_TRACE(key);
        ASSERT_EQ(run_command({"xdotool", "key", "--clearmodifiers", key}), 0);
        EXPECT_TRUE(p->wait_for("main", stored, want)) << key << " did not file the card into " << want;
        EXPECT_TRUE(p->wait_for("main", shown, Json::array({want, true})));
    };
    ASSERT_NE(p->value("main", stored), options[0]);
    step("Home", options[0]);
    EXPECT_TRUE(p->wait_for("main", with_id("return document.querySelector('#list .card[data-id=\"ID\"] "
                                            ".card-meta > .chip').textContent", card),
                            "Unfiled"));
    step("Down", options[1]);
    step("Up", options[0]);
    step("End", options[3]);
    step("Home", options[0]);
    p.reset();
    XCloseDisplay(dpy);
}

}  // namespace
}  // namespace fw

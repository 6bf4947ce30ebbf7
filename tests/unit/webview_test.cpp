// The GTK-free parts of the webview layer: the application manifest as it is
// compiled in, the access list, and the command bridge's wire format.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "util/app_identity.h"
#include "util/json_parse.h"
#include "webview/bridge.h"
#include "webview/context.h"
#include "webview/rendering.h"
#include "webview/reply_bodies.h"

#include "support/temp_dir.h"

namespace fw::webview {
namespace {

using Json = nlohmann::json;

// Reads the manifest from the source tree at run time, so these tests check the file as it is
// checked in. If the file cannot be opened, the text comes back empty and every parse below fails.
std::string manifest_text() {
    std::ifstream in(std::string(FERROWYN_SOURCE_DIR) + "/ferrowyn.conf.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Manifest, HoldsTheIdentityAndBothWindows) {
    auto ctx = parse_manifest(manifest_text());
    ASSERT_TRUE(ctx.ok()) << ctx.error();
    EXPECT_EQ(ctx->product_name, "Ferrowyn");
    EXPECT_EQ(ctx->version, kAppVersion);
    // Rebuilding "major.minor.patch" from the parsed parts must give kAppVersion, so the manifest
    // version can carry neither a pre-release nor a build part.
    EXPECT_EQ(std::to_string(ctx->semver.major) + "." + std::to_string(ctx->semver.minor) + "." +
                  std::to_string(ctx->semver.patch),
              kAppVersion);
    EXPECT_EQ(ctx->semver.pre, "");
    EXPECT_EQ(ctx->semver.build, "");
    EXPECT_EQ(ctx->identifier, kAppIdentifier);
    EXPECT_EQ(ctx->package.name, "Ferrowyn");
    EXPECT_EQ(ctx->package.version, ctx->semver);
    EXPECT_EQ(ctx->package.authors, "");
    EXPECT_EQ(ctx->package.description, "Ferrowyn - 本地优先的想法资产工具");
    EXPECT_EQ(ctx->package.package_name, "ferrowyn");
    EXPECT_EQ(ctx->dev_url, "http://localhost:1420/");
    EXPECT_EQ(ctx->bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                           "icons/128x128@2x.png", "icons/icon.ico"}));
    EXPECT_FALSE(ctx->csp.has_value());

    ASSERT_EQ(ctx->windows.size(), 2u);
    const WindowConfig& main = ctx->windows[0];
    const WindowConfig& quick = ctx->windows[1];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.url, "index.html");
    EXPECT_EQ(main.title, "Ferrowyn");
    EXPECT_EQ(std::make_pair(main.width, main.height), std::make_pair(1060, 720));
    EXPECT_EQ(main.min_width, 820);
    EXPECT_EQ(main.min_height, 560);
    // Optional limits and positions that the manifest leaves out must come back unset or zero, not
    // filled with defaults.
    EXPECT_FALSE(main.max_width || main.max_height || main.x || main.y);
    EXPECT_FALSE(main.center);
    EXPECT_TRUE(main.resizable && main.decorations && main.visible && main.create);
    EXPECT_FALSE(main.always_on_top || main.skip_taskbar || main.drag_drop_enabled);

    EXPECT_EQ(quick.label, "quickcapture");
    EXPECT_EQ(quick.url, "quick.html");
    EXPECT_EQ(quick.title, "快速记录");
    EXPECT_EQ(std::make_pair(quick.width, quick.height), std::make_pair(540, 220));
    EXPECT_FALSE(quick.min_width || quick.min_height);
    EXPECT_TRUE(quick.center && quick.always_on_top && quick.skip_taskbar && quick.create);
    EXPECT_FALSE(quick.resizable || quick.decorations || quick.visible || quick.drag_drop_enabled);
}

TEST(Manifest, AccessListHoldsTheEventCommandsForBothWindows) {
    auto ctx = parse_manifest(manifest_text());
    ASSERT_TRUE(ctx.ok());
    for (const char* label : {"main", "quickcapture"}) {
        EXPECT_TRUE(ctx->access.allows("plugin:event|listen", label)) << label;
        EXPECT_TRUE(ctx->access.allows("plugin:event|unlisten", label)) << label;
        // The last name has a trailing space, so a command name must match an entry exactly, with
        // no trimming.
        for (const char* other : {"plugin:event|emit", "plugin:dialog|open", "plugin:window|set_title",
                                  "plugin:global-shortcut|register", "plugin:event|listen "}) {
            EXPECT_FALSE(ctx->access.allows(other, label)) << other;
        }
    }
    // A window label that no entry of the access list covers is refused even for a listed command.
    EXPECT_FALSE(ctx->access.allows("plugin:event|listen", "settings"));
}

// Each case writes one value into a copy of the real manifest, so exactly one field is wrong, and
// the error text must match exactly, including the field path and index.
TEST(Manifest, UnreadableFieldsFailWithADescription) {
    const struct {
        const char* pointer;
        Json value;
        const char* error;
    } cases[] = {
        {"/version", "0.1", "invalid version \"0.1\""},
        {"/version", "0.01.5", "invalid version \"0.01.5\""},
        {"/package/version", "v1.0.0", "invalid version \"v1.0.0\""},
        {"/build/devUrl", "localhost:1420", "invalid development URL \"localhost:1420\": expected http:// or https://"},
        {"/build/devUrl", "http://:1420/", "invalid development URL \"http://:1420/\": no host"},
        {"/build/devUrl", "http://localhost:99999/", "invalid development URL \"http://localhost:99999/\": bad port"},
        {"/app/security/capabilities/0/windows/0", "main window",
         "invalid window label pattern \"main window\" in the access list"},
        {"/app/windows/1/label", "main", "app.windows: the label \"main\" appears twice"},
        {"/app/windows/0/width", "wide", "app.windows[0].width: expected a size in pixels"},
        {"/app/windows/1/resizable", "no", "app.windows[1].resizable: expected true or false"},
        {"/productName", nullptr, "manifest.productName: expected a string"},
    };
    const Json base = Json::parse(manifest_text());
    for (const auto& c : cases) {
        Json m = base;
        // Assigning through a JSON pointer replaces the value at that path. For "/productName" it
        // stores null, which gives the "expected a string" error.
        m[Json::json_pointer(c.pointer)] = c.value;
        auto ctx = parse_manifest(m.dump());
        ASSERT_FALSE(ctx.ok()) << c.pointer;
        EXPECT_EQ(ctx.error(), c.error) << c.pointer;
    }
    // A top-level array and cut-off JSON are refused as well; only an object can be a manifest.
    EXPECT_FALSE(parse_manifest("[1, 2]").ok());
    EXPECT_FALSE(parse_manifest("{").ok());
}

// Exactly three numeric parts are needed, with no leading zero. A pre-release after "-" must have
// non-empty dot-separated identifiers, and build metadata follows "+".
TEST(Manifest, SemanticVersions) {
    const struct {
        const char* text;
        bool ok;
        SemVer v;
    } cases[] = {
        {"0.1.5", true, {0, 1, 5, "", ""}},
        {"10.20.30", true, {10, 20, 30, "", ""}},
        {"1.0.0-rc.1+build.7", true, {1, 0, 0, "rc.1", "build.7"}},
        {"1.0.0+meta", true, {1, 0, 0, "", "meta"}},
        {"1.0", false, {}},
        {"1.0.0.0", false, {}},
        {"1.0.0-", false, {}},
        {"1.0.0-a..b", false, {}},
        {"01.0.0", false, {}},
        {"1.x.0", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        auto v = parse_semver(c.text);
        EXPECT_EQ(v.ok(), c.ok) << c.text;
        // Parts are compared only when both sides expect success, because a failed parse carries
        // no value.
        if (v.ok() && c.ok) {
            EXPECT_EQ(*v, c.v) << c.text;
        }
    }
}

// "*" matches any run, including an empty one, and "?" matches exactly one character. The whole
// label must match, which is why "main" does not match "mainx" and "?" does not match "".
TEST(AccessList, LabelPatterns) {
    const struct {
        const char* pattern;
        const char* label;
        bool match;
    } cases[] = {
        {"main", "main", true},      {"main", "mainx", false},  {"main", "mai", false},
        {"*", "quickcapture", true}, {"quick*", "quickcapture", true}, {"*capture", "quickcapture", true},
        {"q?ick*", "quickcapture", true}, {"*a*a*", "banana", true}, {"*x*", "banana", false},
        {"", "", true},              {"?", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(label_matches(c.pattern, c.label), c.match) << c.pattern << " " << c.label;
}

// The last argument of route_call says whether the call comes from the program's own document.
// Only then do framework commands go through the access list.
TEST(Bridge, RoutesFrameworkCommandsThroughTheAccessList) {
    AccessList acl;
    acl.add({{"plugin:event|listen"}, {"main", "quickcapture"}});
    EXPECT_EQ(route_call(acl, "plugin:event|listen", "main", true), Route::kFramework);
    EXPECT_EQ(route_call(acl, "plugin:event|listen", "quickcapture", true), Route::kFramework);
    EXPECT_EQ(route_call(acl, "plugin:event|listen", "other", true), Route::kRefused);
    EXPECT_EQ(route_call(acl, "plugin:event|listen", "main", false), Route::kRefused) << "a foreign page";
    EXPECT_EQ(route_call(acl, "plugin:event|emit", "main", true), Route::kRefused);
    // The program's own commands are not governed by the list, from either window.
    EXPECT_EQ(route_call(acl, "app_version", "quickcapture", true), Route::kProgram);
    // A bare "plugin" is routed as a program command, so the word alone does not make a name a
    // framework command.
    EXPECT_EQ(route_call(acl, "plugin", "main", true), Route::kProgram);
    // From any other document every call is refused, the program's own commands included.
    for (const char* cmd : {"get_ai_config", "app_version", "plugin", "plugin:event|listen", ""}) {
        // For a foreign document even the empty name and the program's own commands are refused,
        // before the access list is consulted.
        EXPECT_EQ(route_call(acl, cmd, "main", false), Route::kRefused) << cmd;
    }
    EXPECT_EQ(acl_refusal_text("plugin:dialog|open"), "Command plugin:dialog|open not allowed by ACL");

    EXPECT_TRUE(is_app_url("ferrowyn://localhost/index.html"));
    // The host must be exactly "localhost"; a host that merely starts with it is not the app's
    // origin.
    EXPECT_FALSE(is_app_url("ferrowyn://localhost.evil/index.html"));
    EXPECT_FALSE(is_app_url("https://example.com/"));
    EXPECT_EQ(page_url("quick.html"), "ferrowyn://localhost/quick.html");
}

TEST(Bridge, WireFormat) {
    auto call = parse_bridge_message(R"({"cmd":"add_fragment","args":{"content":"x","tags":[]}})");
    ASSERT_TRUE(call.ok());
    EXPECT_EQ(call->cmd, "add_fragment");
    EXPECT_EQ(call->args, Json::parse(R"({"content":"x","tags":[]})"));
    call = parse_bridge_message(R"({"cmd":"app_version"})");
    ASSERT_TRUE(call.ok());
    // When "args" is absent, the arguments become an empty object, so handlers can always index
    // into them.
    EXPECT_EQ(call->args, Json::object());
    // Each of these is refused: empty text, a top-level array, a missing "cmd", a "cmd" that is
    // not a string, and text that is not JSON.
    for (const char* bad : {"", "[]", "{\"args\":{}}", "{\"cmd\":5}", "not json"}) {
        EXPECT_FALSE(parse_bridge_message(bad).ok()) << bad;
    }

    // The token travels beside the call; a missing or non-text one reads as none.
    const struct {
        const char* message;
        const char* token;
    } tokens[] = {
        {R"({"cmd":"app_version","token":"abc"})", "abc"},
        {R"({"cmd":"app_version"})", ""},
        {R"({"cmd":"app_version","token":5})", ""},
        {R"({"cmd":"app_version","args":{"token":"abc"}})", ""},
    };
    // Only a top-level string "token" counts. A number, or a "token" inside "args", reads as the
    // empty token.
    for (const auto& t : tokens) {
        auto c = parse_bridge_message(t.message);
        ASSERT_TRUE(c.ok()) << t.message;
        EXPECT_EQ(c->token, t.token) << t.message;
    }
    // The token is spliced into the script as a single-quoted literal, and the placeholder must
    // not survive anywhere in the result.
    const std::string script = bridge_script("0123456789abcdef0123456789abcdef");
    EXPECT_NE(script.find("'0123456789abcdef0123456789abcdef'"), std::string::npos);
    EXPECT_EQ(script.find("__FERROWYN_BRIDGE_TOKEN__"), std::string::npos);

    // The value text is embedded as raw JSON under "value" on success and under "error" on
    // failure, so the caller must pass already-encoded JSON.
    EXPECT_EQ(Json::parse(reply_envelope(true, "[1,{\"a\":null}]")),
              Json::parse(R"({"ok":true,"value":[1,{"a":null}]})"));
    EXPECT_EQ(Json::parse(reply_envelope(false, "\"无效的热键\"")), Json::parse(R"({"ok":false,"error":"无效的热键"})"));
}

// nested(n) builds a message whose "deep" argument is n arrays inside one another, inside the
// message object and the arguments object.
TEST(Bridge, DeeplyNestedArgumentsAreRefusedWhenParsed) {
    const auto nested = [](std::size_t levels) {
        return R"({"cmd":"add_fragment","args":{"content":"x","tags":[],"deep":)" + std::string(levels, '[') +
               std::string(levels, ']') + "}}";
    };
    // 100,000 levels (200 KB): refused before any value is built from it.
    auto deep = parse_bridge_message(nested(100000));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error(), "malformed command call: JSON nested deeper than 512 levels");
    // The message object and the arguments are two levels of the 512.
    EXPECT_FALSE(parse_bridge_message(nested(kMaxJsonDepth - 1)).ok());
    auto deepest = parse_bridge_message(nested(kMaxJsonDepth - 2));
    ASSERT_TRUE(deepest.ok()) << deepest.error();
    EXPECT_EQ(deepest->args["content"], "x");
    // Brackets inside texts are not nesting.
    auto quoted = parse_bridge_message(R"({"cmd":"add_fragment","args":{"content":")" + std::string(100000, '[') +
                                       R"(\"{","tags":[["a"]]}})");
    ASSERT_TRUE(quoted.ok()) << quoted.error();
    EXPECT_EQ(quoted->args["tags"], Json::parse(R"([["a"]])"));
}

// compositing_override returns the value to set for the compositing variable, or nullopt to leave
// the environment alone. A user's value, even an empty one, always wins. Without one, "1" is set
// when there is no render node or when LIBGL_ALWAYS_SOFTWARE reads as true ("1", "TRUE", "yes"),
// but not for "0" or "false".
TEST(Rendering, CompositingIsTurnedOffOnlyWithoutAGpuAndNeverOverAUsersValue) {
    struct Case {
        const char* user;      // WEBKIT_DISABLE_COMPOSITING_MODE as the user left it
        const char* software;  // LIBGL_ALWAYS_SOFTWARE
        bool render_node;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {nullptr, nullptr, true, std::nullopt},  // a GPU: WebKit's defaults
        {nullptr, "0", true, std::nullopt},
        {nullptr, "false", true, std::nullopt},
        {nullptr, nullptr, false, "1"},  // no render node
        {nullptr, "1", true, "1"},       // software GL asked for
        {nullptr, "TRUE", true, "1"},
        {nullptr, "yes", true, "1"},
        {"0", "1", false, std::nullopt},  // the user's own choice stays
        {"", nullptr, false, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compositing_override(c.user, c.software, c.render_node), c.want)
            << (c.user ? c.user : "(unset)") << " / " << (c.software ? c.software : "(unset)") << " / "
            << c.render_node;
    }
}

// A missing folder and an empty one both give false. A card node does not count, and neither does
// a render-node link to a file that does not exist. Only an entry that actually opens, here the
// empty file renderD129, gives true.
TEST(Rendering, OnlyARenderNodeThatOpensCounts) {
    TempDir dri;
    EXPECT_FALSE(has_openable_render_node(dri.path() / "missing"));
    EXPECT_FALSE(has_openable_render_node(dri.path()));
    // A card node and a render node whose device is gone do not count.
    { std::ofstream(dri.path() / "card0") << ""; }
    std::filesystem::create_symlink(dri.path() / "gone", dri.path() / "renderD128");
    EXPECT_FALSE(has_openable_render_node(dri.path()));
    { std::ofstream(dri.path() / "renderD129") << ""; }
    EXPECT_TRUE(has_openable_render_node(dri.path()));
}

// What the page does with an edit: the first `head` and last `tail` items
// of the array it holds around the items of the edit.
Json apply_edit(const Json& last, const ItemsEdit& edit) {
    // edit.items is the text of the items without brackets, so it is wrapped to parse it as an
    // array.
    const Json items = Json::parse("[" + std::string(edit.items) + "]");
    Json out = Json::array();
    for (std::size_t i = 0; i < edit.head; ++i) out.push_back(last[i]);
    for (const Json& item : items) out.push_back(item);
    // This needs head + tail <= last.size(), which is asserted at 781 before each call.
    for (std::size_t i = last.size() - edit.tail; i < last.size(); ++i) out.push_back(last[i]);
    return out;
}

TEST(Bridge, AnEditOfTheLastLargeReplyRebuildsTheNewOneInThePage) {
    // The row holds multi-byte and four-byte characters, brackets, a comma, an escaped quote and a
    // backslash inside strings, so item boundaries must be found outside strings only.
    const std::string row = R"({"id":7,"content":"读书笔记 𝄞 #灵感, [x] \"q\" \\","tags":["灵感"]})";
    std::string rows;
    // With the first row, the list holds 41 rows.
    for (int i = 0; i < 40; ++i) rows += "," + row;
    const std::string list = "[" + row + rows + "]";
    const std::string top = R"({"id":8,"content":"新的 😀 idea","tags":[]},)";
    struct Case {
        const char* what;
        std::string last, next;
        bool edited;
    };
    // Each case says whether an edit is expected. No edit is expected from an empty array, when
    // most of the text differs, when the top level is not an array, or when the text is not valid
    // UTF-8.
    const Case cases[] = {
        {"a new fragment on top", list, "[" + top + list.substr(1), true},
        {"the last one gone", list, list.substr(0, list.size() - row.size() - 2) + "]", true},
        {"the first one gone", list, "[" + list.substr(row.size() + 2), true},
        {"one character changed inside a multi-byte run", list,
         std::string(list).replace(list.find("笔记"), 6, "日记"), true},
        {"one item changed in the middle", list,
         std::string(list).replace(list.find("\"id\":7", 20 * row.size()), 6, "\"id\":9"), true},
        {"a number that the next text carries on", "[12,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]",
         "[123,4,5,6,7,8,9,10,11,12,13,14,15,16,17]", true},
        {"nested arrays and an escaped quote before a comma",
         R"([["a\",",1],{"b":["]"]},2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25])",
         R"([["a\",",1],{"b":["}"]},2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25])", true},
        {"a shared tail longer than what is left of the shorter text", "[\"abab\",1,1,1,1,1,1,1]",
         "[\"ab\",1,1,1,1,1,1,1]", true},
        {"from empty", "[]", "[1]", false},
        {"most of it differs", "[1,2,3,4]", "[9,9,9,9]", false},
        {"no array", R"({"a":[1,2,3,4,5,6,7,8]})", R"({"a":[1,2,3,4,5,6,7,9]})", false},
        {"no UTF-8", "[\"\xff\",1,1,1,1,1,1,1,1,1,1,1,1,1,1]", "[\"\xfe\",1,1,1,1,1,1,1,1,1,1,1,1,1,1]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto last_items = array_items(c.last);
        const auto next_items = array_items(c.next);
        const bool arrays = last_items && next_items;
        // items_edit is called only when both texts split into items. Otherwise the case expects
        // no edit.
        const auto edit = arrays ? items_edit(c.last, *last_items, c.next, *next_items) : std::nullopt;
        ASSERT_EQ(edit.has_value(), c.edited);
        if (!edit) continue;
        const Json last = Json::parse(c.last);
        ASSERT_EQ(last_items->size(), last.size());
        ASSERT_LE(edit->head + edit->tail, last.size());
        EXPECT_EQ(apply_edit(last, *edit), Json::parse(c.next));
        // An edit is only produced when its new items take at most a quarter of the new text.
        EXPECT_LE(edit->items.size(), c.next.size() / 4);
        // The arguments are ok, the new body name, the base name the page holds, and the edit.
        // "items" travels as a string holding a JSON array, and "keep" holds [head, tail].
        const Json envelope = Json::parse(edit_reply_envelope(true, "n2", "n1", *edit));
        EXPECT_EQ(envelope["items"].get<std::string>(), "[" + std::string(edit->items) + "]");
        EXPECT_EQ(envelope["keep"], Json::array({edit->head, edit->tail}));
        EXPECT_EQ(envelope["base"], "n1");
        EXPECT_EQ(envelope["body"], "n2");
    }
    EXPECT_EQ(Json::parse(body_reply_envelope(false, "n3")), Json::parse(R"({"ok":false,"body":"n3"})"));
    // A path under "/__reply/" yields the body name after the prefix; any other path yields
    // nothing.
    EXPECT_EQ(reply_body_name("/__reply/abc"), std::optional<std::string_view>("abc"));
    EXPECT_EQ(reply_body_name("/index.html"), std::nullopt);
}

// array_items returns spans into the original text. The whitespace around each item is dropped and
// the whitespace inside is kept, as in "[ ]".
TEST(Bridge, ItemsOfAnArrayTextStandWhereTheyAre) {
    struct Case {
        const char* text;
        std::optional<std::vector<std::string>> items;
    };
    using V = std::vector<std::string>;
    const Case cases[] = {
        {"[]", V{}},
        {" [ 1 , \"a\" ,{\"b\":[2,3]} ,[ ] ] \n", V{"1", "\"a\"", "{\"b\":[2,3]}", "[ ]"}},
        {R"(["\\",  "\\\"]", "x"])", V{R"("\\")", R"("\\\"]")", R"("x")"}},
        {"{\"a\":1}", std::nullopt},
        {"[1,]", std::nullopt},
        {"[,1]", std::nullopt},
        {"[1", std::nullopt},
        {"[\"open]", std::nullopt},
        {"[1]]", std::nullopt},
        {"[1}", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string_view text = c.text;
        const auto spans = array_items(text);
        ASSERT_EQ(spans.has_value(), c.items.has_value());
        if (!spans) continue;
        V got;
        for (const ItemSpan& s : *spans) got.emplace_back(text.substr(s.begin, s.end - s.begin));
        EXPECT_EQ(got, *c.items);
    }
}

// The back end's half of the large-reply transport: what a reply is sent as,
// given the body that the page said it holds.
TEST(Bridge, ALargeReplyIsNamedOrEditedOnlyFromTheBodyThePageHolds) {
    std::string list = "[";
    // 3000 small objects make a reply large enough to go by a named body.
    for (int i = 0; i < 3000; ++i) list += std::string(i ? "," : "") + R"({"id":)" + std::to_string(i) + R"(,"c":"text"})";
    list += "]";
    // longer is list with one new item in front, so an edit from list keeps 0 items at the head
    // and 3000 at the tail.
    const std::string longer = "[{\"id\":-1,\"c\":\"new\"}," + list.substr(1);
    ReplyBodies bodies;
    auto sent = [&](const std::string& json, std::string_view held) {
        // The third argument is the comma-separated list of body names the page says it holds.
        return Json::parse(bodies.reply(true, json, held));
    };
    // Nothing held: a new body, fetched once.
    const Json first = sent(list, "");
    ASSERT_TRUE(first["body"].is_string());
    EXPECT_FALSE(first.contains("base"));
    const std::string b1 = first["body"];
    ASSERT_NE(bodies.take(b1), nullptr);
    // take hands a body out once; a second take of the same name gives null.
    EXPECT_EQ(bodies.take(b1), nullptr) << "fetched once";

    // The page holds it: the same text by the same name, a changed one as an edit.
    EXPECT_EQ(sent(list, b1), Json::parse(R"({"ok":true,"body":")" + b1 + "\"}"));
    const Json edit = sent(longer, b1);
    ASSERT_EQ(edit.value("base", ""), b1);
    EXPECT_EQ(edit["keep"], Json::array({0, 3000}));
    EXPECT_EQ(edit["items"], R"([{"id":-1,"c":"new"}])");
    const std::string b2 = edit["body"];
    // An edit's new body is not stored for fetching, because the page builds it from the base and
    // the edit.
    EXPECT_EQ(bodies.take(b2), nullptr) << "the page makes an edit itself";

    // The page did not get b2 (or the call went out before it came): the
    // same text comes whole by a new name, and so does a changed one.
    const Json again = sent(longer, "");
    const std::string b3 = again["body"];
    EXPECT_NE(b3, b2);
    EXPECT_FALSE(again.contains("base"));
    auto text = bodies.take(b3);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(*text, longer);
    // The page still holds b1 beside b3: a reply equal to it is b1 again,
    // and one that is not comes as an edit of the held body it fits.
    EXPECT_EQ(sent(list, b3 + "," + b1), Json::parse(R"({"ok":true,"body":")" + b1 + "\"}"));
    const std::string shorter = "[" + list.substr(list.find(",{") + 1);
    const Json from_b1 = sent(shorter, b3 + "," + b1);
    EXPECT_EQ(from_b1.value("base", ""), b1);
    // shorter drops the first item of list, so the edit from b1 keeps 0 items at the head and 2999
    // at the tail, with no new items.
    EXPECT_EQ(from_b1["keep"], Json::array({0, 2999}));
    const Json changed = sent(shorter + " ", b2);
    EXPECT_FALSE(changed.contains("base")) << "the held b2 shares too little with it";
    const std::string b4 = changed["body"];

    // Bodies sent before the newest one the page holds are not fetched any
    // more, and of them only the held ones are named again.
    const Json b5 = sent(longer, "");
    // page_holds reports the held names outside a reply. b4 was sent before the newest held body,
    // b5, and is not held, so it can no longer be fetched.
    bodies.page_holds(b5["body"].get<std::string>() + "," + b1);
    EXPECT_EQ(bodies.take(b4), nullptr);
    EXPECT_NE(bodies.take(b5["body"].get<std::string>()), nullptr);
    EXPECT_EQ(sent(list, b3 + "," + b1), Json::parse(R"({"ok":true,"body":")" + b1 + "\"}"));
    // b3 was dropped by page_holds, so naming it as held gives no base.
    EXPECT_FALSE(sent(shorter, b3).contains("base")) << "b3 is gone once the page no longer held it";

    // An error reply keeps its kind; a new document holds nothing.
    EXPECT_EQ(Json::parse(bodies.reply(false, longer, b5["body"].get<std::string>())).value("ok", true), false);
    // clear forgets every body, as for a newly loaded document, so the name held at 885 no longer
    // serves as a base.
    bodies.clear();
    const Json fresh = sent(longer, b5["body"].get<std::string>());
    EXPECT_FALSE(fresh.contains("base"));
    EXPECT_NE(bodies.take(fresh["body"].get<std::string>()), nullptr);
}

// The body the page fetches is the reply's own buffer, and a small reply goes
// whole, inside the envelope.
TEST(Bridge, ABodyIsTheBufferOfTheReplyNotACopy) {
    // The text is a JSON string kLargeReply + 1 bytes long, large enough to take the named-body
    // path asserted at 896.
    const SharedText large(std::string(kLargeReply, 'x').replace(0, 1, "\"").append("\""));
    ReplyBodies bodies;
    const Json named = Json::parse(bodies.envelope(true, large, ""));
    ASSERT_TRUE(named["body"].is_string());
    const auto text = bodies.take(named["body"].get<std::string>());
    ASSERT_NE(text, nullptr);
    // Pointer equality shows that the fetched body shares the reply's buffer.
    EXPECT_EQ(text.get(), large.buffer().get());
    // The same buffer again for the page that holds it: named, not sent.
    EXPECT_EQ(Json::parse(bodies.envelope(true, large, named["body"].get<std::string>())), named);
    // A small reply goes inline, and an error value is placed under "error" as parsed JSON.
    EXPECT_EQ(bodies.envelope(false, SharedText("\"no\""), ""), R"({"ok":false,"error":"no"})");
}

TEST(Bridge, EventScriptCarriesHostileTextsAsStringLiterals) {
    // The event name carries a quote and a closing paren, U+2028, "</script>" and a backslash; any
    // of these would break out of, or end, a literal that is built by plain splicing.
    const std::string event = "x\");alert(1);(\"\u2028</script>\\";
    const std::string payload = R"({"note":"\"quoted\"\n","n":1})";
    const std::string script = event_delivery_script({3, 7}, event, payload);
    const std::string head = "window.__FERROWYN_IPC__&&window.__FERROWYN_IPC__.__deliver(";
    // An rfind at position 0 is a starts-with test.
    ASSERT_EQ(script.rfind(head, 0), 0u);
    ASSERT_EQ(script.substr(script.size() - 2), ");");
    // The arguments are exactly three JSON values: the ids, the event, the payload text.
    const Json args = Json::parse("[" + script.substr(head.size(), script.size() - head.size() - 2) + "]");
    // The payload arrives as a string literal holding its JSON text, not as a parsed object.
    EXPECT_EQ(args, Json::array({Json::array({3, 7}), event, payload}));
    // The payload's newline must appear escaped, so the script stays on one line.
    EXPECT_EQ(script.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace fw::webview

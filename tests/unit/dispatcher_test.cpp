/*
 * Tests command dispatch on the store fixture. The command name must match exactly, argument keys
 * are checked and refused with their own error texts, optional keys have defaults, unregistered
 * state is refused, and a poisoned lock fails every database command. PostedQueue stands in for
 * the program's event loop: OrderedDispatcher posts replies to it, and the test thread runs them.
 * The AI settings commands and the folder picker run on another thread, while other windows' calls
 * answer at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ai/chat_client.h"
#include "support/store_fixture.h"
#include "util/app_identity.h"

namespace fw {
namespace {

using DispatcherTest = StoreFixture;

TEST_F(DispatcherTest, AppVersionIgnoresArguments) {
    EXPECT_EQ(ok("app_version"), kAppVersion);
    EXPECT_EQ(ok("app_version", Json{{"x", 1}, {"state", "s"}}), kAppVersion);
    EXPECT_EQ(ok("app_version", Json::array({1, 2})), kAppVersion);
}

// The event loop of a test: what is posted runs on the test's thread, in order.
class PostedQueue {
public:
    // Each posted function is queued under `mu` and wakes run_until.
    OrderedDispatcher::Post poster() {
        return [this](std::function<void()> fn) {
            std::lock_guard<std::mutex> l(mu);
            posted_.push_back(std::move(fn));
            cv.notify_all();
        };
    }

    // Runs what is posted until `done` holds (checked under `mu`); false after 60 s without it.
    bool run_until(const std::function<bool()>& done) {
        std::unique_lock<std::mutex> l(mu);
        while (!done()) {
            // The predicate form returns false only on a timeout with nothing posted and `done`
            // still unmet.
            if (!cv.wait_for(l, std::chrono::seconds(60), [&] { return !posted_.empty() || done(); })) return false;
            while (!posted_.empty()) {
                auto fn = std::move(posted_.front());
                posted_.pop_front();
                // Each function runs with `mu` released. Reply callbacks lock `mu` themselves, so
                // running them under the held mutex, which is not recursive, would deadlock.
                l.unlock();
                fn();
                l.lock();
            }
        }
        return true;
    }

    std::mutex mu;
    std::condition_variable cv;

private:
    std::deque<std::function<void()>> posted_;
};

// The program's dispatcher: the AI settings commands run off the caller's
// thread, and a window's later calls wait for them, so every call of a window
// answers as if run one at a time in the order sent; other windows do not wait.
TEST_F(DispatcherTest, OrderedDispatcherAnswersEachWindowsCallsInTheOrderSent) {
    ok("set_ai_config", {{"config", {{"enabled", true}, {"provider", "local"},
                                     {"local_base_url", "http://127.0.0.1:1/v1"}, {"local_model", "a"}}}});
    const CallReply saved = call("get_ai_config");
    const Json off = {{"enabled", false}, {"provider", "local"}, {"local_model", "b"}};

    struct Answer {
        std::string window, cmd;
        bool ok;
        std::string json;
        std::thread::id thread;
    };
    std::vector<Answer> answers;
    PostedQueue loop;
    // Replies for the main window come back through the queue, so they run on this thread.
    OrderedDispatcher dispatcher(app.get(), &state, loop.poster());
    auto send = [&](const std::string& window, const std::string& cmd, Json args) {
        // window and cmd are captured by value because the callback can run after send has
        // returned.
        EXPECT_TRUE(dispatcher.dispatch(window, cmd, std::move(args), [&, window, cmd](bool ok, SharedText json) {
            std::lock_guard<std::mutex> l(loop.mu);
            answers.push_back({window, cmd, ok, std::string(json.view()), std::this_thread::get_id()});
            loop.cv.notify_all();
        })) << cmd;
    };
    auto answered = [&](const std::string& window) {
        std::lock_guard<std::mutex> l(loop.mu);
        std::vector<std::string> cmds;
        for (const Answer& a : answers) {
            if (a.window == window) cmds.push_back(a.cmd);
        }
        return cmds;
    };

    {
        // While the settings read waits (here on the application handle), the
        // main window's later calls wait behind it, the task command included.
        std::unique_lock<std::recursive_mutex> busy(app->mu);
        send("main", "get_ai_config", Json::object());
        send("main", "set_ai_config", {{"config", off}});
        send("main", "ai_suggest", {{"content", "x"}, {"assets", Json::array()}});
        send("main", "list_fragments", {{"filter", "__all"}});
        send("main", "app_version", Json::object());
        send("quickcapture", "app_version", Json::object());
        // The other window answers at once, while the main window is still blocked.
        EXPECT_EQ(answered("quickcapture"), std::vector<std::string>{"app_version"});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // After 50 ms, not even main's app_version has answered: it is held behind the settings
        // read.
        EXPECT_EQ(answered("main"), std::vector<std::string>{});
        // An unknown name is refused at once, even while the window has calls waiting.
        EXPECT_FALSE(dispatcher.dispatch("main", "no_such_command", Json::object(), [](bool, SharedText) {}));
    }
    // Runs posted replies until all five calls from the main window have answered, or 60 s pass.
    ASSERT_TRUE(loop.run_until([&] {
        return std::count_if(answers.begin(), answers.end(), [](const Answer& a) { return a.window == "main"; }) == 5;
    }));
    wait_for_tasks();

    std::vector<std::string> order = answered("main");
    const auto suggest = std::find(order.begin(), order.end(), "ai_suggest");
    ASSERT_NE(suggest, order.end());
    // ai_suggest may answer after later calls, but only once get_ai_config and set_ai_config have
    // both answered.
    EXPECT_GT(suggest - order.begin(), 1) << "the task started before the save had answered";
    order.erase(suggest);
    EXPECT_EQ(order, (std::vector<std::string>{"get_ai_config", "set_ai_config", "list_fragments", "app_version"}));

    const auto mine = std::this_thread::get_id();
    // The settings commands answer off this thread. Every other command's reply runs on it,
    // through the queue.
    for (const Answer& a : answers) {
        if (a.cmd == "get_ai_config") {
            // The record saved before, the same reply as on the caller's thread.
            EXPECT_TRUE(a.ok);
            EXPECT_EQ(a.json, saved.raw);
            EXPECT_NE(a.thread, mine);
        } else if (a.cmd == "set_ai_config") {
            EXPECT_EQ(a.json, "null");
            EXPECT_NE(a.thread, mine);
        } else if (a.cmd == "ai_suggest") {
            // It read the settings saved just before it.
            EXPECT_FALSE(a.ok);
            // ai_suggest fails because it read the disabled settings saved by the set_ai_config
            // sent just before it.
            EXPECT_EQ(a.json, reply_text(kAiDisabledText));
        } else {
            EXPECT_EQ(a.thread, mine) << a.cmd;
            EXPECT_TRUE(a.ok) << a.cmd;
        }
    }
    EXPECT_EQ(ok("get_ai_config")["local_model"], "b");
}

// The folder picker waits for the user off the caller's thread (whose event
// loop shows the dialog meanwhile): the window's later calls wait for its
// reply, another window's calls do not.
TEST_F(DispatcherTest, PickFolderWaitsOffTheCallersThreadWithTheWindowsLaterCallsBehindIt) {
    // The picker is given "/chosen" as the answer to return.
    app->picker_answers = {std::filesystem::path("/chosen")};
    PostedQueue loop;
    OrderedDispatcher dispatcher(app.get(), &state, loop.poster());
    std::vector<std::pair<std::string, std::string>> answers;  // window, reply
    std::thread::id picker_thread;
    auto send = [&](const std::string& window, const std::string& cmd) {
        EXPECT_TRUE(dispatcher.dispatch(window, cmd, Json::object(), [&, window, cmd](bool ok, SharedText json) {
            std::lock_guard<std::mutex> l(loop.mu);
            EXPECT_TRUE(ok) << cmd;
            if (cmd == "pick_folder") picker_thread = std::this_thread::get_id();
            answers.emplace_back(window, std::string(json.view()));
            loop.cv.notify_all();
        }));
    };
    {
        std::unique_lock<std::recursive_mutex> open(app->mu);  // the dialog is open
        send("main", "pick_folder");
        send("main", "app_version");
        send("quickcapture", "app_version");
        // The quickcapture reply came during send, on this thread, so it is already recorded.
        std::lock_guard<std::mutex> l(loop.mu);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].first, "quickcapture");
    }
    ASSERT_TRUE(loop.run_until([&] { return answers.size() == 3; }));
    // The folder comes back as JSON string text, and main's app_version answers only after it.
    EXPECT_EQ(answers[1], (std::pair<std::string, std::string>{"main", "\"/chosen\""}));
    EXPECT_EQ(answers[2], (std::pair<std::string, std::string>{"main", reply_text(kAppVersion)}));
    // The pick_folder reply ran on another thread, which is why answers are recorded under
    // loop.mu.
    EXPECT_NE(picker_thread, std::this_thread::get_id());
    EXPECT_EQ(app->picker_calls, 1);
}

// Every listed name is handled. A name that differs by case, spacing, a character, a hyphen,
// emptiness or a trailing NUL (the 12-character string) is not handled, and no reply is sent.
TEST_F(DispatcherTest, NamesMatchExactlyOrAreNotHandled) {
    for (const char* name : {"list_assets", "list_fragments", "search_fragments", "add_fragment",
                             "set_fragment_asset", "create_asset", "update_asset_summary",
                             "rename_asset", "delete_asset", "delete_fragment", "update_fragment",
                             "data_root", "app_version"}) {
        EXPECT_TRUE(call(name).handled) << name;
    }
    const std::string near_misses[] = {"App_version", "app_version ", " app_version", "app_versio",
                                       "app_version_", "APP_VERSION", "app-version", "",
                                       std::string("app_version\0", 12)};
    bool replied = false;
    for (const auto& name : near_misses) {
        EXPECT_FALSE(dispatch_command(name, Json::object(),
                                      [&](bool, SharedText) { replied = true; }, app.get(), &state))
            << name;
    }
    EXPECT_FALSE(replied);
    EXPECT_EQ(command_not_found_text("App_version"), "Command App_version not found");
}

// Each refusal reads "invalid args `key` for command `cmd`: " followed by the detail. With both
// content and tags wrong, content is reported. Whole numbers beyond the i64 range are refused.
// -9223372036854775809 parses as a float, and 1e2 parses as the float 100.0. A top-level array
// counts as missing every key.
TEST_F(DispatcherTest, RefusedArgumentsNameKeyAndCommandAndStoreNothing) {
    ok("create_asset", {{"name", "A"}});
    const Json before_assets = ok("list_assets");
    struct Case {
        const char* cmd;
        const char* args;  // JSON text, parsed as the page's message would be
        const char* error;
    };
    const Case cases[] = {
        {"add_fragment", R"({"content":"x"})",
         "invalid args `tags` for command `add_fragment`: command add_fragment missing required key tags"},
        {"add_fragment", R"({"content":"x","tags":null})",
         "invalid args `tags` for command `add_fragment`: invalid type: null, expected a sequence"},
        {"add_fragment", R"({"content":"x","tags":"a"})",
         "invalid args `tags` for command `add_fragment`: invalid type: string \"a\", expected a sequence"},
        {"add_fragment", R"({"content":"x","tags":["a",1]})",
         "invalid args `tags` for command `add_fragment`: invalid type: integer `1`, expected a string"},
        {"add_fragment", R"({"content":1,"tags":"bad"})",
         "invalid args `content` for command `add_fragment`: invalid type: integer `1`, expected a string"},
        {"add_fragment", R"({"content":"x","sourceUrl":5,"tags":[]})",
         "invalid args `sourceUrl` for command `add_fragment`: invalid type: integer `5`, expected a string"},
        {"add_fragment", R"({"content":"x","tags":[],"attachments":[null]})",
         "invalid args `attachments` for command `add_fragment`: invalid type: null, expected a string"},
        {"add_fragment", R"({"content":"x","tags":[],"assetId":"1"})",
         "invalid args `assetId` for command `add_fragment`: invalid type: string \"1\", expected i64"},
        {"add_fragment", R"({"content":"x","tags":[],"assetId":1.5})",
         "invalid args `assetId` for command `add_fragment`: invalid type: floating point `1.5`, expected i64"},
        {"set_fragment_asset", R"({"id":5.0})",
         "invalid args `id` for command `set_fragment_asset`: invalid type: floating point `5.0`, expected i64"},
        {"set_fragment_asset", R"({"id":"5"})",
         "invalid args `id` for command `set_fragment_asset`: invalid type: string \"5\", expected i64"},
        {"set_fragment_asset", R"({"id":1e2})",
         "invalid args `id` for command `set_fragment_asset`: invalid type: floating point `100.0`, expected i64"},
        {"delete_asset", R"({"id":9223372036854775808})",
         "invalid args `id` for command `delete_asset`: invalid value: integer `9223372036854775808`, expected i64"},
        {"delete_asset", R"({"id":18446744073709551615})",
         "invalid args `id` for command `delete_asset`: invalid value: integer `18446744073709551615`, expected i64"},
        {"delete_asset", R"({"id":-9223372036854775809})",
         "invalid args `id` for command `delete_asset`: invalid type: floating point `-9.223372036854776e+18`, expected i64"},
        {"delete_asset", R"({"id":true})",
         "invalid args `id` for command `delete_asset`: invalid type: boolean `true`, expected i64"},
        {"delete_asset", R"({"id":null})",
         "invalid args `id` for command `delete_asset`: invalid type: null, expected i64"},
        {"delete_asset", R"({"id":[1]})",
         "invalid args `id` for command `delete_asset`: invalid type: sequence, expected i64"},
        {"delete_asset", R"({"ID":1})",
         "invalid args `id` for command `delete_asset`: command delete_asset missing required key id"},
        {"delete_asset", R"([1])",
         "invalid args `id` for command `delete_asset`: command delete_asset missing required key id"},
        {"update_fragment", R"({"id":"x"})",
         "invalid args `id` for command `update_fragment`: invalid type: string \"x\", expected i64"},
        {"update_fragment", R"({"id":1,"content":"c","tags":[1]})",
         "invalid args `tags` for command `update_fragment`: invalid type: integer `1`, expected a string"},
        {"rename_asset", R"({"id":1,"name":{"a":1}})",
         "invalid args `name` for command `rename_asset`: invalid type: map, expected a string"},
        {"update_asset_summary", R"({"id":1})",
         "invalid args `summary` for command `update_asset_summary`: command update_asset_summary missing required key summary"},
        {"create_asset", R"({"name":null})",
         "invalid args `name` for command `create_asset`: invalid type: null, expected a string"},
        {"list_fragments", R"({})",
         "invalid args `filter` for command `list_fragments`: command list_fragments missing required key filter"},
        {"search_fragments", R"({"q":["a"]})",
         "invalid args `q` for command `search_fragments`: invalid type: sequence, expected a string"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fails(c.cmd, Json::parse(c.args)), c.error) << c.cmd << " " << c.args;
    }
    // No refused call stored anything.
    EXPECT_EQ(ok("list_fragments", {{"filter", "__all"}}), Json::array());
    EXPECT_EQ(ok("list_assets"), before_assets);
}

TEST_F(DispatcherTest, IntegerLimitsAndOptionalKeys) {
    // Both i64 limits are accepted. Deleting a fragment id that does not exist replies null.
    EXPECT_EQ(ok("delete_fragment", Json::parse(R"({"id":-9223372036854775808})")), nullptr);
    EXPECT_EQ(ok("delete_fragment", Json::parse(R"({"id":9223372036854775807})")), nullptr);

    // None for an optional key: missing, null, or written another way.
    const Json asset = ok("create_asset", {{"name", "A"}});
    // A missing key, a null key and a snake_case spelling all give the defaults: no asset, an
    // empty URL, "none" and an empty list.
    for (const char* args : {R"({"content":"a","tags":[]})",
                             R"({"content":"b","tags":[],"assetId":null,"sourceUrl":null,"sourceType":null,"attachments":null})",
                             R"({"content":"c","tags":[],"asset_id":1,"source_url":"u"})"}) {
        const Json f = ok("add_fragment", Json::parse(args));
        EXPECT_TRUE(f["asset_id"].is_null()) << args;
        EXPECT_EQ(f["source_url"], "") << args;
        EXPECT_EQ(f["source_type"], "none") << args;
        EXPECT_EQ(f["attachments"], Json::array()) << args;
    }
    // Keys named like the supplied arguments are ignored.
    const Json filed = ok("add_fragment", {{"content", "d"},
                                           {"tags", Json::array()},
                                           {"assetId", asset["id"]},
                                           {"state", "x"},
                                           {"app", 1}});
    EXPECT_EQ(filed["asset_id"], asset["id"]);
}

// With state that registers nothing, a command with no keyed arguments fails on the state. A
// command with a missing argument reports the argument first.
TEST_F(DispatcherTest, UnregisteredStateIsRefusedAfterTheKeyedArguments) {
    ManagedState empty;
    std::string reply;
    bool ok_reply = true;
    auto send = [&](const char* name, Json args) {
        EXPECT_TRUE(dispatch_command(name, std::move(args),
                                     [&](bool o, SharedText j) { ok_reply = o, reply = j.view(); },
                                     app.get(), &empty));
    };
    send("list_assets", Json::object());
    EXPECT_FALSE(ok_reply);
    EXPECT_EQ(reply, R"("state not managed for field `state` on command `list_assets`")");
    send("delete_fragment", Json::object());
    EXPECT_EQ(reply,
              R"("invalid args `id` for command `delete_fragment`: command delete_fragment missing required key id")");
}

// A throw while the lock is held poisons it. After that, every database command fails with the
// poison text, and app_version still answers.
TEST_F(DispatcherTest, PoisonedLockFailsEveryDatabaseCommand) {
    const Json asset = ok("create_asset", {{"name", "A"}});
    const Json frag = ok("add_fragment", {{"content", "x"}, {"tags", Json::array()}});
    try {
        auto g = db->lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    const Json id = frag["id"];
    const Json aid = asset["id"];
    const std::pair<const char*, Json> calls[] = {
        {"list_assets", Json::object()},
        {"list_fragments", {{"filter", "__all"}}},
        {"list_fragments", {{"filter", "asset:x"}}},
        {"search_fragments", {{"q", ""}}},
        {"add_fragment", {{"content", "y"}, {"tags", Json::array()}}},
        {"set_fragment_asset", {{"id", id}, {"assetId", aid}}},
        {"create_asset", {{"name", "B"}}},
        {"update_asset_summary", {{"id", aid}, {"summary", "s"}}},
        {"rename_asset", {{"id", aid}, {"name", "C"}}},
        {"delete_asset", {{"id", aid}}},
        {"delete_fragment", {{"id", id}}},
        {"update_fragment", {{"id", id}, {"content", "z"}, {"tags", Json::array()}}},
        {"data_root", Json::object()},
    };
    for (const auto& [name, args] : calls) {
        EXPECT_EQ(fails(name, args), "poisoned lock: another task failed inside") << name;
    }
    // An argument refusal still comes first, and so does the name check of
    // rename_asset, which runs before the lock is taken.
    EXPECT_NE(fails("delete_asset").find("missing required key id"), std::string::npos);
    // The name is checked before the lock is taken, so the name's error text comes back and not
    // the poison text.
    EXPECT_EQ(fails("rename_asset", {{"id", aid}, {"name", " "}}), "名称不能为空");
    EXPECT_EQ(ok("app_version"), kAppVersion);

    // Nothing reached the file.
    auto other = Connection::open((data_dir / "ferrowyn.db").native());
    ASSERT_TRUE(other.ok());
    auto stmt = (*other)->prepare(
        "SELECT (SELECT group_concat(name) FROM assets) || '|' || "
        "(SELECT group_concat(content || (asset_id IS NULL)) FROM fragments)");
    ASSERT_TRUE(stmt.ok() && *stmt->step());
    EXPECT_EQ(stmt->column_view(0), "A|x1");
}

}  // namespace
}  // namespace fw

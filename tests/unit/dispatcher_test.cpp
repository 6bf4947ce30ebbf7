#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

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

TEST_F(DispatcherTest, ACommandSentToAWorkerGivesTheSameReplyFromAnotherThread) {
    ok("set_ai_config", {{"config", {{"enabled", true}, {"provider", "local"}, {"local_model", "m"}}}});
    struct Answer {
        bool ok = false;
        std::string json;
        std::thread::id thread;
    };
    auto send = [&](const std::string& name, Json args, bool worker) {
        Answer a;
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        EXPECT_TRUE(dispatch_command_on(
            name, std::move(args),
            [&](bool ok, std::string json) {
                std::lock_guard<std::mutex> l(mu);
                a = {ok, std::move(json), std::this_thread::get_id()};
                done = true;
                cv.notify_all();
            },
            app.get(), &state, worker));
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return done; });
        return a;
    };
    struct Case {
        const char* cmd;
        Json args;
    };
    const Case cases[] = {
        {"get_ai_config", Json::object()},
        {"list_fragments", {{"filter", "__all"}}},
        {"list_fragments", {{"filter", "asset:x"}}},  // an error
    };
    for (const Case& c : cases) {
        const Answer here = send(c.cmd, c.args, false);
        const Answer there = send(c.cmd, c.args, true);
        EXPECT_EQ(here.thread, std::this_thread::get_id()) << c.cmd;
        EXPECT_NE(there.thread, std::this_thread::get_id()) << c.cmd;
        EXPECT_EQ(there.ok, here.ok) << c.cmd;
        EXPECT_EQ(there.json, here.json) << c.cmd;
    }
    wait_for_tasks();
}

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
                                      [&](bool, std::string) { replied = true; }, app.get(), &state))
            << name;
    }
    EXPECT_FALSE(replied);
    EXPECT_EQ(command_not_found_text("App_version"), "Command App_version not found");
}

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
    EXPECT_EQ(ok("list_fragments", {{"filter", "__all"}}), Json::array());
    EXPECT_EQ(ok("list_assets"), before_assets);
}

TEST_F(DispatcherTest, IntegerLimitsAndOptionalKeys) {
    EXPECT_EQ(ok("delete_fragment", Json::parse(R"({"id":-9223372036854775808})")), nullptr);
    EXPECT_EQ(ok("delete_fragment", Json::parse(R"({"id":9223372036854775807})")), nullptr);

    // None for an optional key: missing, null, or written another way.
    const Json asset = ok("create_asset", {{"name", "A"}});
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

TEST_F(DispatcherTest, UnregisteredStateIsRefusedAfterTheKeyedArguments) {
    ManagedState empty;
    std::string reply;
    bool ok_reply = true;
    auto send = [&](const char* name, Json args) {
        EXPECT_TRUE(dispatch_command(name, std::move(args),
                                     [&](bool o, std::string j) { ok_reply = o, reply = std::move(j); },
                                     app.get(), &empty));
    };
    send("list_assets", Json::object());
    EXPECT_FALSE(ok_reply);
    EXPECT_EQ(reply, R"("state not managed for field `state` on command `list_assets`")");
    send("delete_fragment", Json::object());
    EXPECT_EQ(reply,
              R"("invalid args `id` for command `delete_fragment`: command delete_fragment missing required key id")");
}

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

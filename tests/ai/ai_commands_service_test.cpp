#include <gtest/gtest.h>

#include <atomic>

#include "ai/ai_commands.h"
#include "ai/ai_config.h"
#include "ai/chat_client.h"
#include "support/subprocess.h"
#include "ai/fake_ai_server.h"
#include "support/store_fixture.h"
#include "util/app_identity.h"
#include "util/fs.h"

namespace fw {
namespace {

using test::answer;
using test::CannedReply;
using test::FakeAiServer;
using test::RecordedRequest;
using Clock = std::chrono::steady_clock;

// The messages and the token limit of a recorded request.
struct SentChat {
    std::string system;
    std::string user;
    std::uint64_t max_tokens = 0;
};

SentChat sent(const RecordedRequest& r) {
    const Json body = Json::parse(r.body);
    return {body["messages"][0]["content"], body["messages"][1]["content"], body["max_tokens"]};
}

class AiCommandsServiceTest : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        Json config = {{"enabled", true},
                       {"provider", "local"},
                       {"deepseek_api_key", "sk-unused"},
                       {"deepseek_model", "deepseek-chat"},
                       {"local_base_url", server.base_url()},
                       {"local_model", "m"}};
        ok("set_ai_config", {{"config", config}});
    }

    std::int64_t make_asset(const std::string& name) { return ok("create_asset", {{"name", name}})["id"]; }
    void add(const std::string& content, std::int64_t asset) {
        ok("add_fragment", {{"content", content}, {"tags", Json::array()}, {"assetId", asset}});
    }

    // Starts a task command; the reply arrives in `out`.
    struct Pending {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        bool ok = false;
        std::string json;
        bool wait(std::chrono::milliseconds t) {
            std::unique_lock<std::mutex> l(mu);
            return cv.wait_for(l, t, [&] { return done; });
        }
    };
    void start(const std::string& name, Json args, Pending& out) {
        ASSERT_TRUE(dispatch_command(
            name, std::move(args),
            [&out](bool ok, SharedText json) {
                std::lock_guard<std::mutex> l(out.mu);
                out.ok = ok;
                out.json = json.view();
                out.done = true;
                out.cv.notify_all();
            },
            app.get(), &state));
    }

    FakeAiServer server;
};

TEST_F(AiCommandsServiceTest, SuggestSendsItsPromptAndRepliesTheSuggestion) {
    server.reply_with(answer("```json\n{\"tags\":[\" 灵感 \",\"\",3,\"工具\"],\"asset\":\" 写作 \"}\n```"));
    const CallReply r = call("ai_suggest", {{"content", " 一个想法\n"}, {"assets", Json::array()}});
    ASSERT_TRUE(r.ok) << r.raw;
    EXPECT_EQ(r.raw, R"({"tags":["灵感","工具"],"asset":"写作"})");

    server.reply_with(answer(R"({"tags":[],"asset":"null"})"));
    EXPECT_EQ(call("ai_suggest", {{"content", "x"}, {"assets", {"a", "b"}}}).raw, R"({"tags":[],"asset":null})");

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const SentChat first = sent(reqs[0]);
    EXPECT_EQ(first.system, SUGGEST_SYSTEM_PROMPT);
    EXPECT_EQ(first.user, "已有想法资产：（暂无）\n\n想法内容：\n 一个想法\n");
    EXPECT_EQ(first.max_tokens, 1500u);
    EXPECT_EQ(sent(reqs[1]).user, "已有想法资产：a、b\n\n想法内容：\nx");
    EXPECT_EQ(reqs[0].header("Authorization"), nullptr);
}

TEST_F(AiCommandsServiceTest, SuggestPassesOnUnusableAnswers) {
    server.reply_with(answer("I cannot help with that."));
    EXPECT_EQ(fails("ai_suggest", {{"content", "x"}, {"assets", Json::array()}}),
              "AI 返回无法解析：I cannot help with that.");
    server.reply_with(answer(R"({"tags":["a"]}{"asset":"b"})"));
    EXPECT_EQ(fails("ai_suggest", {{"content", "x"}, {"assets", Json::array()}}).rfind("parse error at line 1", 0), 0u);
    CannedReply denied;
    denied.status = 403;
    denied.body = "no";
    server.reply_with(denied);
    EXPECT_EQ(fails("ai_suggest", {{"content", "x"}, {"assets", Json::array()}}), "AI 服务返回 403 Forbidden：no");
}

TEST_F(AiCommandsServiceTest, SummarySendsTheFragmentsOldestFirst) {
    const std::int64_t asset = make_asset("主题");
    add("first", asset);
    add("second\nspans lines", asset);
    add("third", asset);
    const std::int64_t other = make_asset("other");
    add("elsewhere", other);
    server.reply_with(answer("  一句话摘要。 "));
    const CallReply r = call("ai_summary", {{"assetId", asset}});
    ASSERT_TRUE(r.ok) << r.raw;
    EXPECT_EQ(r.value, "一句话摘要。");
    const SentChat s = sent(server.requests().at(0));
    EXPECT_EQ(s.system, SUMMARY_SYSTEM_PROMPT);
    EXPECT_EQ(s.user, "主题「主题」下的碎片：\n- first\n- second\nspans lines\n- third");
    EXPECT_EQ(s.max_tokens, 1500u);
    // Nothing is stored.
    EXPECT_EQ(ok("list_assets")[0]["summary"], "");
}

TEST_F(AiCommandsServiceTest, TestUsesTheRecordSentAndSavesNothing) {
    const std::string saved = read_file(config_dir / "ai.json").value();
    server.reply_with(answer("在线"));
    AiConfig c;
    c.enabled = true;
    c.provider = "local";
    c.local_base_url = server.base_url();
    c.local_model = "test-model";
    const CallReply r = call("test_ai", {{"config", Json::parse(ai_config_json(c))}});
    ASSERT_TRUE(r.ok) << r.raw;
    EXPECT_EQ(r.value, "在线");
    const SentChat s = sent(server.requests().at(0));
    EXPECT_EQ(s.system, "你是测试助手，回复要极简。");
    EXPECT_EQ(s.user, "回复两个字：在线");
    EXPECT_EQ(s.max_tokens, 800u);
    EXPECT_EQ(Json::parse(server.requests().at(0).body)["model"], "test-model");

    // Its own `enabled` counts, and a local server that is not running fails to connect.
    c.enabled = false;
    EXPECT_EQ(fails("test_ai", {{"config", Json::parse(ai_config_json(c))}}), kAiDisabledText);
    c.enabled = true;
    c.local_base_url = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/v1";
    EXPECT_EQ(fails("test_ai", {{"config", Json::parse(ai_config_json(c))}}).rfind("连接 AI 服务失败：error sending request for url (", 0), 0u);
    EXPECT_EQ(read_file(config_dir / "ai.json").value(), saved);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(AiCommandsServiceTest, DatabaseCommandsAnswerAtOnceWhileSummaryWaits) {
    const std::int64_t asset = make_asset("slow");
    add("one", asset);
    CannedReply slow = answer("done");
    slow.head_delay = std::chrono::seconds(2);
    server.reply_with(slow);

    Pending summary;
    const auto started = Clock::now();
    start("ai_summary", {{"assetId", asset}}, summary);
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(5)));

    const auto before = Clock::now();
    const CallReply listed = call("list_assets");
    const auto took = Clock::now() - before;
    ASSERT_TRUE(listed.ok);
    RecordProperty("list_assets_microseconds",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    EXPECT_LT(took, std::chrono::milliseconds(100))
        << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us";
    EXPECT_TRUE(ok("add_fragment", {{"content", "during"}, {"tags", Json::array()}, {"assetId", asset}}).is_object());
    EXPECT_FALSE(summary.done);

    ASSERT_TRUE(summary.wait(std::chrono::seconds(10)));
    EXPECT_TRUE(summary.ok) << summary.json;
    EXPECT_EQ(summary.json, "\"done\"");
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(1900));
}

TEST_F(AiCommandsServiceTest, ConcurrentSuggestionsEachGetTheirOwnReply) {
    // Each request is answered only once both are in flight, with its own content.
    server.reply_with([this](const RecordedRequest& r) {
        server.wait_for_requests(2, std::chrono::seconds(5));
        const std::string user = sent(r).user;
        const std::string content = user.substr(user.rfind('\n') + 1);
        return answer("{\"tags\":[\"" + content + "\"],\"asset\":null}");
    });
    Pending a, b;
    const auto started = Clock::now();
    start("ai_suggest", {{"content", "alpha"}, {"assets", Json::array()}}, a);
    start("ai_suggest", {{"content", "beta"}, {"assets", Json::array()}}, b);
    ASSERT_TRUE(a.wait(std::chrono::seconds(10)));
    ASSERT_TRUE(b.wait(std::chrono::seconds(10)));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(4));  // neither waited for the other
    EXPECT_EQ(a.json, R"({"tags":["alpha"],"asset":null})");
    EXPECT_EQ(b.json, R"({"tags":["beta"],"asset":null})");
}

// The command harness reaches every AI command and both settings commands.
TEST(AiHarnessTest, ReachesTheAiCommands) {
    TempDir tmp;
    FakeAiServer server;
    server.reply_with([](const RecordedRequest& r) {
        const std::string system = sent(r).system;
        if (system == SUGGEST_SYSTEM_PROMPT) return answer(R"({"tags":["t"],"asset":"a"})");
        if (system == SUMMARY_SYSTEM_PROMPT) return answer("summary");
        return answer("在线");
    });
    const std::string key = "sk-harness-key-42";
    Json config = {{"enabled", true},          {"provider", "local"},
                   {"deepseek_api_key", key},  {"deepseek_model", "deepseek-chat"},
                   {"local_base_url", server.base_url()}, {"local_model", "m"}};
    std::string input;
    const auto line = [&](int id, const char* cmd, Json args) {
        input += Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump() + "\n";
    };
    line(1, "set_ai_config", {{"config", config}});
    line(2, "get_ai_config", Json::object());
    line(3, "create_asset", {{"name", "a"}});
    line(4, "add_fragment", {{"content", "c"}, {"tags", Json::array()}, {"assetId", 1}});
    line(5, "test_ai", {{"config", config}});
    line(6, "ai_suggest", {{"content", "c"}, {"assets", {"a"}}});
    line(7, "ai_summary", {{"assetId", 1}});

    const auto home = tmp.path() / "home";
    const auto xdg = tmp.path() / "config";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(xdg);
    const auto run = testing_support::run_child({FERROWYN_HARNESS_PATH, "invoke"},
                                     {{"HOME", home.string()},
                                      {"XDG_CONFIG_HOME", xdg.string()},
                                      {"XDG_DATA_HOME", (tmp.path() / "data").string()},
                                      {"FERROWYN_HARNESS_SECRETS", ""}},
                                     input, tmp.path() / "run");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::map<int, Json> replies;
    std::istringstream lines(run.out);
    for (std::string l; std::getline(lines, l);) {
        const Json j = Json::parse(l);
        if (j.contains("id")) replies[j["id"].get<int>()] = j;
    }
    ASSERT_EQ(replies.size(), 7u) << run.out;
    for (const auto& [id, j] : replies) EXPECT_TRUE(j["ok"].get<bool>()) << j.dump();
    EXPECT_EQ(replies[2]["value"], config);
    EXPECT_EQ(replies[5]["value"], "在线");
    EXPECT_EQ(replies[6]["value"], Json::parse(R"({"tags":["t"],"asset":"a"})"));
    EXPECT_EQ(replies[7]["value"], "summary");
    const std::string file = read_file(xdg / kAppIdentifier / "ai.json").value();
    EXPECT_EQ(file.find(key), std::string::npos);
}

// The harness's peak memory answering test_ai with a body of a local
// server's: each run in a HOME of its own, its peak measured from its start.
class AiReplyMemoryTest : public ::testing::Test {
protected:
    testing_support::ChildResult run_with(std::string body, const char* name, bool chunked = false) {
        CannedReply r;
        r.body = std::move(body);
        r.chunked = chunked;
        server.reply_with(r);
        const Json config = {{"enabled", true},         {"provider", "local"},
                             {"deepseek_api_key", ""},  {"deepseek_model", "deepseek-chat"},
                             {"local_base_url", server.base_url()}, {"local_model", "m"}};
        const std::string input =
            Json{{"id", 1}, {"cmd", "test_ai"}, {"args", {{"config", config}}}}.dump() + "\n";
        auto run = testing_support::run_child_own_peak({FERROWYN_HARNESS_PATH, "invoke"},
                                                       testing_support::isolated_home_env(tmp.path() / name), input,
                                                       tmp.path() / name / "run");
        EXPECT_EQ(run.status, 0) << run.err;
        return run;
    }

    TempDir tmp;
    FakeAiServer server;
};

// A local server that answers 200 with megabytes of nested brackets: the
// harness refuses the reply at the nesting bound and peaks at about the memory
// of a flat reply of the same size (building the nested value would take some
// 40 bytes per level, 170 MB here).
TEST_F(AiReplyMemoryTest, DeeplyNestedReplyIsRefusedWithinTheMemoryOfAFlatOne) {
    const std::size_t size = std::size_t{4} << 20;
    // The same size, but an ordinary answer beside a long text.
    std::string flat = R"({"choices":[{"message":{"content":"在线"}}],"pad":")";
    flat += std::string(size - flat.size() - 2, 'x') + "\"}";
    const auto baseline = run_with(flat, "flat");
    EXPECT_EQ(Json::parse(baseline.out), Json::parse(R"({"id":1,"ok":true,"value":"在线"})")) << baseline.out;

    const auto nested = run_with(std::string(size / 2, '[') + std::string(size / 2, ']'), "nested");
    EXPECT_EQ(Json::parse(nested.out),
              Json({{"id", 1}, {"ok", false}, {"error", "JSON nested deeper than 512 levels at line 1, column 513"}}))
        << nested.out.substr(0, 300);
    ASSERT_GT(baseline.max_rss_kib, 0);
    EXPECT_LT(nested.max_rss_kib, baseline.max_rss_kib + 32 * 1024)
        << "peak " << nested.max_rss_kib << " KiB against " << baseline.max_rss_kib << " KiB for the flat reply";
}

// A successful reply of tens of megabytes that is one flat array of numbers:
// the harness reads it in memory that grows with the body's size alone (a
// parsed tree of it would take some sixteen bytes per element more), and
// answers as for any other reply that holds no answer.
TEST_F(AiReplyMemoryTest, AHugeFlatReplyIsReadInMemoryOfAFewTimesItsSize) {
    // "[0,0,…,0]" of about `size` bytes.
    const auto flat_array = [](std::size_t size) {
        std::string body = "[0";
        body.reserve(size + 2);
        while (body.size() + 2 <= size) body += ",0";
        return body + "]";
    };
    constexpr std::size_t kSmall = std::size_t{3} << 20;
    constexpr std::size_t kLarge = 10 * kSmall;
    const auto small = run_with(flat_array(kSmall), "small");
    const auto large = run_with(flat_array(kLarge), "large");
    for (const auto* run : {&small, &large}) {
        const Json reply = Json::parse(run->out, nullptr, false);
        ASSERT_TRUE(reply.is_object()) << run->out.substr(0, 300);
        EXPECT_FALSE(reply.value("ok", true));
        EXPECT_EQ(reply.value("error", ""), kThinkingOnlyText);
    }
    ASSERT_GT(small.max_rss_kib, 0);
    // The body as received and as decoded text, with room to spare; the
    // tree of the 15 million numbers would take 240 MB more.
    const long grown_kib = large.max_rss_kib - small.max_rss_kib;
    const long allowed_kib = static_cast<long>(4 * (kLarge - kSmall) / 1024);
    EXPECT_LT(grown_kib, allowed_kib) << "peak " << large.max_rss_kib << " KiB against " << small.max_rss_kib
                                      << " KiB for a reply a tenth the size";
    std::printf("flat reply: %zu MiB peaks at %ld KiB, %zu MiB at %ld KiB\n", kLarge >> 20, large.max_rss_kib,
                kSmall >> 20, small.max_rss_kib);
}

// Every shape of reply is read in about twice its size: a flat array of
// empty arrays sent in chunks (no length to reserve for), and a valid reply
// with one long answer text, with and without its length. The answer is cut
// to a word by its think marker, so that the reply line stays short.
TEST_F(AiReplyMemoryTest, EveryShapeOfReplyIsReadInAboutTwiceItsSize) {
    constexpr std::size_t kSize = std::size_t{48} << 20;
    const auto baseline = run_with(test::answer_body("short"), "baseline");
    ASSERT_GT(baseline.max_rss_kib, 0);
    std::string empties = "[[]";
    empties.reserve(kSize);
    while (empties.size() + 3 <= kSize) empties += ",[]";
    empties += "]";
    const std::string long_answer = test::answer_body(std::string(kSize, 'w') + "</think>done");
    const struct {
        const char* name;
        const std::string* body;
        bool chunked;
        const char* reply;
    } cases[] = {
        {"empties-chunked", &empties, true, kThinkingOnlyText},
        {"answer", &long_answer, false, "done"},
        {"answer-chunked", &long_answer, true, "done"},
    };
    for (const auto& c : cases) {
        const auto run = run_with(*c.body, c.name, c.chunked);
        const Json reply = Json::parse(run.out, nullptr, false);
        ASSERT_TRUE(reply.is_object()) << c.name << ": " << run.out.substr(0, 300);
        EXPECT_EQ(reply.contains("value") ? reply["value"] : reply.value("error", Json()), c.reply) << c.name;
        const long grown_kib = run.max_rss_kib - baseline.max_rss_kib;
        const long size_kib = static_cast<long>(c.body->size() / 1024);
        EXPECT_LT(grown_kib, size_kib * 23 / 10) << c.name << ": peak " << run.max_rss_kib << " KiB, "
                                                 << baseline.max_rss_kib << " KiB for a short reply, body "
                                                 << size_kib << " KiB";
        std::printf("%s: body %ld KiB, peak %ld KiB above a short reply's (%.2fx)\n", c.name, size_kib, grown_kib,
                    static_cast<double>(grown_kib) / static_cast<double>(size_kib));
    }
}

}  // namespace
}  // namespace fw

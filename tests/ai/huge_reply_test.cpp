// A successful reply of tens of megabytes that is one flat array of numbers:
// the harness's test_ai reads it in memory that grows with the body's size
// alone (a parsed tree of it would take some sixteen bytes per element more),
// and answers as for any other reply that holds no answer.
#include <gtest/gtest.h>

#include <string>

#include "ai/chat_client.h"
#include "ai/fake_ai_server.h"
#include "support/store_fixture.h"
#include "support/subprocess.h"

namespace fw {
namespace {

using test::CannedReply;
using test::FakeAiServer;

TEST(AiHarnessTest, AHugeFlatReplyIsReadInMemoryOfAFewTimesItsSize) {
    TempDir tmp;
    FakeAiServer server;
    const Json config = {{"enabled", true},         {"provider", "local"},
                         {"deepseek_api_key", ""},  {"deepseek_model", "deepseek-chat"},
                         {"local_base_url", server.base_url()}, {"local_model", "m"}};
    const std::string input = Json{{"id", 1}, {"cmd", "test_ai"}, {"args", {{"config", config}}}}.dump() + "\n";

    // "[0,0,…,0]" of about `size` bytes.
    const auto flat_array = [](std::size_t size) {
        std::string body = "[0";
        body.reserve(size + 2);
        while (body.size() + 2 <= size) body += ",0";
        return body + "]";
    };
    const auto run_with = [&](std::string body, const char* name) {
        CannedReply r;
        r.body = std::move(body);
        server.reply_with(r);
        auto run = testing_support::run_child_own_peak({FERROWYN_HARNESS_PATH, "invoke"},
                                                       testing_support::isolated_home_env(tmp.path() / name), input,
                                                       tmp.path() / name / "run");
        EXPECT_EQ(run.status, 0) << run.err;
        return run;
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

}  // namespace
}  // namespace fw

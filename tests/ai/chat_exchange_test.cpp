#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>

#include "ai/chat_client.h"
#include "ai/fake_ai_server.h"
#include "ai/raw_server.h"
#include "util/test_knobs.h"

namespace fw {
namespace {

using test::answer;
using test::answer_body;
using test::CannedReply;
using test::FakeAiServer;
using test::RecordedRequest;
using Clock = std::chrono::steady_clock;

class ChatExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Requests from these tests never use a proxy of the machine.
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                              "no_proxy", "NO_PROXY"}) {
            ::unsetenv(v);
        }
    }
    void TearDown() override {
        ::unsetenv("http_proxy");
        ::unsetenv("https_proxy");
        test_knobs::set_cloud_base_url("");
        test_knobs::set_chat_timeout(std::chrono::milliseconds(0));
    }

    AiConfig local() const {
        AiConfig c;
        c.enabled = true;
        c.provider = "local";
        c.local_base_url = server.base_url();
        c.local_model = "qwen:0.5b";
        c.deepseek_api_key = "sk-never-sent";
        return c;
    }

    Result<std::string> ask(const AiConfig& c) { return chat_completion(c, "系统", "用户", 1500); }

    Result<std::string> ask_with(CannedReply reply) {
        server.reply_with(std::move(reply));
        return ask(local());
    }

    std::string url() const { return server.base_url() + "/chat/completions"; }

    FakeAiServer server;
};

// The only headers the client sends: its own two and libcurl's defaults (with
// the proxy's connection header when it goes through one).
void expect_only_plain_headers(const RecordedRequest& r, bool with_authorization, bool via_proxy = false) {
    std::set<std::string> allowed = {"host", "accept", "content-type", "content-length"};
    if (with_authorization) allowed.insert("authorization");
    if (via_proxy) allowed.insert("proxy-connection");
    for (const auto& [name, value] : r.headers) {
        std::string lower = name;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_TRUE(allowed.count(lower)) << "unexpected header " << name << ": " << value;
    }
    ASSERT_NE(r.header("Content-Type"), nullptr);
    EXPECT_EQ(*r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Authorization") != nullptr, with_authorization);
}

TEST_F(ChatExchangeTest, LocalRequestHasItsUrlHeadersAndExactBody) {
    server.reply_with(answer("  在线 \n"));
    AiConfig c = local();
    c.local_base_url = server.base_url() + "///";
    auto got = chat_completion(c, "系统\n提示", "用户 \"文本\"", 800);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, "在线");

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
    expect_only_plain_headers(reqs[0], false);
    EXPECT_EQ(reqs[0].body,
              "{\"max_tokens\":800,\"messages\":[{\"content\":\"系统\\n提示\",\"role\":\"system\"},"
              "{\"content\":\"用户 \\\"文本\\\"\",\"role\":\"user\"}],\"model\":\"qwen:0.5b\",\"stream\":false,"
              "\"temperature\":0.2}");
}

TEST_F(ChatExchangeTest, CloudRequestsCarryTheTrimmedKeyAndGoThroughTheSystemProxy) {
    // The cloud endpoint is reached through the system proxy, which is this server.
    test_knobs::set_cloud_base_url("http://ferrowyn-cloud.invalid/v1/");
    ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
    server.reply_with(answer("ok"));

    struct Case {
        const char* provider;
        const char* key;
        const char* authorization;  // null: no header
    };
    const std::vector<Case> cases = {
        {"deepseek", "  sk-abc\t", "Bearer sk-abc"},
        {"Deepseek", "", nullptr},
        {"", "\u3000", nullptr},
        {"openai", "k", "Bearer k"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].provider);
        AiConfig c = local();
        c.provider = cases[i].provider;
        c.deepseek_api_key = cases[i].key;
        c.deepseek_model = "deepseek-chat";
        auto got = chat_completion(c, "s", "u", 1500);
        ASSERT_TRUE(got.ok()) << got.error();
        const auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), i + 1);
        const RecordedRequest& r = reqs.back();
        EXPECT_EQ(r.target, "http://ferrowyn-cloud.invalid/v1/chat/completions");
        expect_only_plain_headers(r, cases[i].authorization != nullptr, true);
        if (cases[i].authorization) {
            EXPECT_EQ(*r.header("Authorization"), cases[i].authorization);
        }
        EXPECT_EQ(r.body, chat_request_body("deepseek-chat", "s", "u", 1500));
    }
}

TEST_F(ChatExchangeTest, LoopbackNamesBypassTheProxyOthersDoNot) {
    FakeAiServer proxy;
    proxy.reply_with(answer("via proxy"));
    server.reply_with(answer("direct"));
    ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    const std::string port = std::to_string(server.port());

    struct Case {
        std::string base_url;
        const char* answer;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:" + port + "/v1", "direct"},
        {"http://localhost:" + port + "/v1", "direct"},
        {"http://LOCALHOST:" + port + "/v1", "via proxy"},
        {"http://[::1]:" + port + "/v1", "via proxy"},
        {"http://ferrowyn-host.invalid:" + port + "/v1", "via proxy"},
    };
    for (const auto& tc : cases) {
        AiConfig c = local();
        c.local_base_url = tc.base_url;
        auto got = ask(c);
        ASSERT_TRUE(got.ok()) << tc.base_url << ": " << got.error();
        EXPECT_EQ(*got, tc.answer) << tc.base_url;
    }
    const auto via = proxy.requests();
    ASSERT_EQ(via.size(), 3u);
    EXPECT_EQ(via[0].target, "http://LOCALHOST:" + port + "/v1/chat/completions");
}

TEST_F(ChatExchangeTest, FailureStatusesShowTheirTextAndTheBodysBeginning) {
    const std::string body500(500, 'b');
    std::string cjk;
    for (int i = 0; i < 400; ++i) cjk += "错";
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {401, body500, "AI 服务返回 401 Unauthorized：" + body500.substr(0, 300)},
        {404, "", "AI 服务返回 404 Not Found："},
        {500, cjk, "AI 服务返回 500 Internal Server Error：" + cjk.substr(0, 300 * 3)},
        {503, "line 1\r\nline 2\n", "AI 服务返回 503 Service Unavailable：line 1\r\nline 2\n"},
        {599, "x", "AI 服务返回 599 <unknown status code>：x"},
        // A failure status with a usable answer is still a failure.
        {429, answer_body("hi"), "AI 服务返回 429 Too Many Requests：" + answer_body("hi")},
    };
    for (const auto& tc : cases) {
        CannedReply r;
        r.status = tc.status;
        r.body = tc.body;
        r.content_type = "text/plain";
        EXPECT_EQ(ask_with(r).error(), tc.error) << tc.status;
    }
}

TEST_F(ChatExchangeTest, UnusableSuccessfulReplies) {
    const std::string thinking = kThinkingOnlyText;
    CannedReply html;
    html.body = "<!DOCTYPE html><html><body>proxy login</body></html>";
    html.content_type = "text/html";
    const std::string e = ask_with(html).error();
    EXPECT_EQ(e.rfind("parse error at line 1, column 1", 0), 0u) << e;

    for (const char* body : {R"({"choices":[]})", R"({"choices":{}})",
                             R"({"choices":[{"message":{"content":"  ","reasoning_content":""}}]})",
                             R"({"choices":[{"message":{"content":"<think>only thinking</think>"}}]})",
                             // another shape altogether
                             R"({"id":"x","object":"chat.completion"})", "[]", "null", "[0,0,0]"}) {
        CannedReply r;
        r.body = body;
        EXPECT_EQ(ask_with(r).error(), thinking) << body;
    }
}

TEST_F(ChatExchangeTest, NumberOverflowInTheReplyNamesItsPlace) {
    CannedReply r;
    r.body = "{\"choices\":[{\"message\":{\"content\":1e999}}]}";
    EXPECT_EQ(ask_with(r).error(), "number overflow parsing '1e999' at line 1, column 39");
    r.body = "{\"usage\":\n {\"tokens\": -4E+1000}}";
    EXPECT_EQ(ask_with(r).error(), "number overflow parsing '-4E+1000' at line 2, column 20");
}

TEST_F(ChatExchangeTest, AnswerFallbacksAndThinkBlocks) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"choices":[{"message":{"content":" ","reasoning_content":"  推理结果 "}}]})", "推理结果"},
        {R"({"choices":[{"message":{"content":null,"reasoning":"r"}}]})", "r"},
        {R"({"choices":[{"message":{"content":"<think>\n计划\n</think>\n\n答案"}}]})", "答案"},
        {R"({"choices":[{"message":{"content":"a</think>b</think>c"}}]})", "c"},
    };
    for (const auto& [body, expected] : cases) {
        CannedReply r;
        r.body = body;
        auto got = ask_with(r);
        ASSERT_TRUE(got.ok()) << body << ": " << got.error();
        EXPECT_EQ(*got, expected);
    }
}

TEST_F(ChatExchangeTest, BodyDecodedByItsCharset) {
    const std::string utf8 = answer_body("你好");
    std::string utf16;
    for (unsigned char ch : std::string("{\"choices\":[{\"message\":{\"content\":\"\\u4f60 caf\\u00e9\"}}]}")) {
        utf16 += static_cast<char>(ch);
        utf16 += '\0';
    }
    CannedReply r;
    r.body = utf16;
    r.content_type = "application/json; charset=UTF-16LE";
    EXPECT_EQ(*ask_with(r), "你 café");
    r.body = "\xEF\xBB\xBF" + utf8;
    r.content_type = "application/json; charset=latin1";
    EXPECT_EQ(*ask_with(r), "你好");
}

TEST_F(ChatExchangeTest, ReplyBodiesOfAnySizeOrShape) {
    // 10 MB that are no JSON.
    CannedReply big;
    big.body = std::string(10 << 20, '<');
    EXPECT_EQ(ask_with(big).error().rfind("parse error at line 1, column 1", 0), 0u);
    big.status = 502;
    EXPECT_EQ(ask_with(big).error(), "AI 服务返回 502 Bad Gateway：" + std::string(300, '<'));

    // A 10 MB answer comes back whole.
    const std::string long_answer(10 << 20, 'a');
    EXPECT_EQ(ask_with(answer(long_answer)).value().size(), long_answer.size());

    // Invalid UTF-8, in an error body and inside a JSON string.
    CannedReply bad;
    bad.status = 400;
    bad.body = "bad \xC3\x28 \xFF\xFE tail";
    EXPECT_EQ(ask_with(bad).error(), "AI 服务返回 400 Bad Request：bad \xEF\xBF\xBD( \xEF\xBF\xBD\xEF\xBF\xBD tail");
    bad.status = 200;
    bad.body = "{\"choices\":[{\"message\":{\"content\":\"ok\xFF\"}}]}";
    EXPECT_EQ(*ask_with(bad), "ok\xEF\xBF\xBD");

    // Nesting is bounded as in the bridge: the reply is refused at the first
    // bracket past the bound, before anything deeper is built; a syntax error
    // that comes first in reading order is reported instead.
    const std::string at_bound = std::string(512, '[') + std::string(512, ']');
    const struct {
        std::string body;
        std::string error;
    } deep_cases[] = {
        {at_bound, kThinkingOnlyText},
        {"[" + at_bound + "]", "JSON nested deeper than 512 levels at line 1, column 513"},
        {std::string(200000, '[') + std::string(200000, ']'), "JSON nested deeper than 512 levels at line 1, column 513"},
        {"{\"choices\":\n [" + std::string(600, '['), "JSON nested deeper than 512 levels at line 2, column 513"},
        {"{\"choices\":[],\"a\":\"[[[\\\"[[[\",\"b\":" + std::string(511, '[') + std::string(511, ']') + "}",
         kThinkingOnlyText},  // brackets in texts do not count
    };
    for (const auto& c : deep_cases) {
        CannedReply deep;
        deep.body = c.body;
        EXPECT_EQ(ask_with(deep).error(), c.error) << c.body.substr(0, 40);
    }
    CannedReply deep;
    deep.body = std::string(200000, '{');
    EXPECT_EQ(ask_with(deep).error().rfind("parse error at line 1, column 2", 0), 0u);
}

TEST_F(ChatExchangeTest, BodyHeldBackIsCutOffByTheTimeout) {
    test_knobs::set_chat_timeout(std::chrono::milliseconds(600));
    CannedReply held = answer("late");
    held.body_delay = std::chrono::seconds(5);
    const auto start = Clock::now();
    EXPECT_EQ(ask_with(held).error(), "error reading response body for url (" + url() + ")");
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(550));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
}

TEST_F(ChatExchangeTest, HeadThatNeverComesIsASendingFailure) {
    test_knobs::set_chat_timeout(std::chrono::milliseconds(600));
    CannedReply silent = answer("late");
    silent.head_delay = std::chrono::seconds(5);
    EXPECT_EQ(ask_with(silent).error(), "连接 AI 服务失败：error sending request for url (" + url() + ")");
}

TEST_F(ChatExchangeTest, RefusedConnection) {
    AiConfig c = local();
    const std::string base = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/v1";
    c.local_base_url = base;
    EXPECT_EQ(ask(c).error(), "连接 AI 服务失败：error sending request for url (" + base + "/chat/completions)");
}

// The cloud service behind an HTTPS proxy on loopback that answers the tunnel
// request with `reply` and then, when `tunnel` is not empty, answers the
// client's TLS greeting with those bytes.
TEST_F(ChatExchangeTest, ProxyThatRefusesOrBreaksTheTunnelIsAConnectionFailure) {
    struct Case {
        const char* name;
        std::string reply;
        std::string tunnel;
    };
    const std::vector<Case> cases = {
        {"403", "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nforbidden", ""},
        {"407",
         "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
         "Content-Length: 0\r\n\r\n",
         ""},
        {"TLS answered with plain HTTP", "HTTP/1.1 200 Connection established\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"},
        {"tunnel closed during the handshake", "HTTP/1.1 200 Connection established\r\n\r\n", "\x15"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string seen;
        {
            test::RawServer proxy([&](test::RawConnection& conn) {
                seen = conn.read_request();
                conn.send(tc.reply);
                if (!tc.tunnel.empty() && !conn.read_some().empty()) conn.send(tc.tunnel);
            });
            test_knobs::set_cloud_base_url("https://ferrowyn-cloud.invalid/v1");
            ::setenv("https_proxy", proxy.url().c_str(), 1);
            AiConfig c = local();
            c.provider = "deepseek";
            c.deepseek_api_key = "sk-proxy-test";
            EXPECT_EQ(ask(c).error(),
                      "连接 AI 服务失败：error sending request for url "
                      "(https://ferrowyn-cloud.invalid/v1/chat/completions)");
        }
        EXPECT_EQ(seen.rfind("CONNECT ferrowyn-cloud.invalid:443 ", 0), 0u) << seen;
    }
}

// A raw server that reads the request and sends `head` before it closes.
TEST_F(ChatExchangeTest, HeadCutOffMidwayIsAConnectionFailure) {
    const std::string body = answer_body("完整");
    struct Case {
        const char* name;
        std::string sent;
        std::optional<std::string> answer;  // none: the connection failure
    };
    const std::vector<Case> cases = {
        {"status line only", "HTTP/1.1 200 OK\r\n", std::nullopt},
        {"401 without its empty line", "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\n", std::nullopt},
        {"cut inside a header line", "HTTP/1.1 200 OK\r\nContent-Type: application/js", std::nullopt},
        {"interim head, then a cut final one", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", std::nullopt},
        // A whole head is a reply, even when the close ends its body.
        {"whole head, body to the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, "完整"},
        {"whole head with a length",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, "完整"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        test::RawServer raw([&](test::RawConnection& conn) {
            if (!conn.read_request().empty()) conn.send(tc.sent);
        });
        AiConfig c = local();
        c.local_base_url = raw.url() + "/v1";
        auto got = ask(c);
        if (tc.answer) {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(*got, *tc.answer);
        } else {
            EXPECT_EQ(got.error(), "连接 AI 服务失败：error sending request for url (" + raw.url() +
                                       "/v1/chat/completions)");
        }
        EXPECT_EQ(raw.connections(), 1);
    }
}

TEST_F(ChatExchangeTest, UserInformationNeverReachesAnErrorText) {
    test_knobs::set_chat_timeout(std::chrono::milliseconds(600));
    CannedReply held = answer("late");
    held.body_delay = std::chrono::seconds(5);
    server.reply_with(held);
    test::RawServer cut([](test::RawConnection& conn) {
        if (!conn.read_request().empty()) conn.send("HTTP/1.1 200 OK\r\n");
    });
    const std::string unused = std::to_string(test::unused_loopback_port());
    const std::string live = std::to_string(server.port());
    const std::string cut_port = std::to_string(cut.port());
    const std::string sending = "连接 AI 服务失败：error sending request for url (";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://user:pw-9f3k@127.0.0.1:" + unused + "/v1",
         sending + "http://127.0.0.1:" + unused + "/v1/chat/completions)"},
        {"http://user-9f3k@localhost:" + unused + "/v1/",
         sending + "http://localhost:" + unused + "/v1/chat/completions)"},
        {"http://:pw-9f3k@127.0.0.1:" + unused + "/v1", sending + "http://127.0.0.1:" + unused + "/v1/chat/completions)"},
        {"http://us%40er-9f3k:p%3Aw-9f3k@127.0.0.1:" + cut_port + "/v1",
         sending + "http://127.0.0.1:" + cut_port + "/v1/chat/completions)"},
        {"http://user-9f3k:pw-9f3k@127.0.0.1:" + live + "/v1",
         "error reading response body for url (http://127.0.0.1:" + live + "/v1/chat/completions)"},
        {"ftp://user-9f3k:pw-9f3k@127.0.0.1/v1", "连接 AI 服务失败：builder error for url (ftp://127.0.0.1/v1/chat/completions)"},
    };
    for (const auto& [base, error] : cases) {
        AiConfig c = local();
        c.local_base_url = base;
        const std::string e = ask(c).error();
        EXPECT_EQ(e, error) << base;
        EXPECT_EQ(e.find("9f3k"), std::string::npos) << e;
    }
}

TEST_F(ChatExchangeTest, KeyNeverReachesAnErrorText) {
    test_knobs::set_cloud_base_url(server.base_url());
    const std::string key = "sk-0123456789abcdef";
    // A service that echoes the request back in its failure.
    server.reply_with([](const RecordedRequest& r) {
        CannedReply out;
        out.status = 401;
        out.body = "bad credentials: " + (r.header("Authorization") ? *r.header("Authorization") : std::string());
        return out;
    });
    AiConfig c = local();
    c.provider = "deepseek";
    c.deepseek_api_key = key;
    const std::string e = ask(c).error();
    EXPECT_EQ(e.find(key), std::string::npos) << e;
    EXPECT_NE(e.find("bad credentials: Bearer "), std::string::npos) << e;

    server.reply_with([](const RecordedRequest& r) {
        CannedReply out;
        out.body = "not json " + *r.header("Authorization");
        return out;
    });
    EXPECT_EQ(ask(c).error().find(key), std::string::npos);

    // A key that would break its header line is never sent.
    c.deepseek_api_key = key + "\r\nX-Injected: 1";
    EXPECT_EQ(ask(c).error(), "连接 AI 服务失败：builder error");
    EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace fw

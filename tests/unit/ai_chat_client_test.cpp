/*
 * Tests the AI chat client's parts that need no network, plus chat_completion's early refusals.
 * The pieces covered are endpoint choice from the settings, the request URL and JSON body, proxy
 * bypass, status texts, reply body decoding, answer extraction from a chat-completion reply, and
 * removal of reasoning text. The cases pin exact strings, so any change in wording, escaping or
 * whitespace handling in the client fails here.
 */
#include <gtest/gtest.h>

#include "ai/chat_client.h"

namespace fw {
namespace {

// Only the exact text "local" selects the local server; case and surrounding spaces are not
// folded. Values pass through untrimmed, so the key and URL keep their spaces, and the local
// endpoint carries an empty key instead of the DeepSeek one.
TEST(AiEndpoint, OnlyExactlyLocalSelectsTheLocalServer) {
    AiConfig c;
    c.deepseek_api_key = " sk-1 ";
    c.deepseek_model = "cloud-model";
    c.local_base_url = " http://host:1/v1 ";
    c.local_model = "local-model";
    struct Case {
        const char* provider;
        bool local;
    };
    for (const Case tc : {Case{"local", true}, Case{"Local", false}, Case{" local", false}, Case{"", false},
                          Case{"deepseek", false}, Case{"Deepseek", false}, Case{"other", false}}) {
        SCOPED_TRACE(tc.provider);
        c.provider = tc.provider;
        const AiEndpoint ep = ai_endpoint(c);
        if (tc.local) {
            EXPECT_EQ(ep.base_url, " http://host:1/v1 ");
            EXPECT_EQ(ep.api_key, "");
            EXPECT_EQ(ep.model, "local-model");
        } else {
            EXPECT_EQ(ep.base_url, "https://api.deepseek.com/v1");
            EXPECT_EQ(ep.api_key, " sk-1 ");
            EXPECT_EQ(ep.model, "cloud-model");
        }
    }
    // The program's own total time-out, whatever the tests set elsewhere.
    EXPECT_EQ(kChatTimeout, std::chrono::seconds(120));
    EXPECT_EQ(chat_timeout(), std::chrono::seconds(120));
}

// Only trailing '/' characters are removed before "/chat/completions" is appended. Spaces are
// kept, so a trailing space stops the trimming, and an empty base gives just the path.
TEST(ChatRequest, UrlDropsOnlyTrailingSlashes) {
    EXPECT_EQ(chat_request_url("http://h/v1"), "http://h/v1/chat/completions");
    EXPECT_EQ(chat_request_url("http://h/v1///"), "http://h/v1/chat/completions");
    EXPECT_EQ(chat_request_url("http://h/v1  "), "http://h/v1  /chat/completions");
    EXPECT_EQ(chat_request_url(" http://h/v1/ "), " http://h/v1/ /chat/completions");
    EXPECT_EQ(chat_request_url(""), "/chat/completions");
}

TEST(ChatRequest, BodyIsCompactWithKeysInOrder) {
    EXPECT_EQ(chat_request_body(" m ", "系统\n\"q\"", "u\t\x01", 1500),
              "{\"max_tokens\":1500,\"messages\":[{\"content\":\"系统\\n\\\"q\\\"\",\"role\":\"system\"},"
              "{\"content\":\"u\\t\\u0001\",\"role\":\"user\"}],\"model\":\" m \",\"stream\":false,"
              "\"temperature\":0.2}");
}

TEST(ChatRequest, ProxyIsBypassedOnlyForTheLoopbackNames) {
    // The loopback names match anywhere in the URL text, even in the path of example.com, and the
    // match is case-sensitive. The IPv6 loopback and other host names go through the proxy.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"http://127.0.0.1:11434/v1", true},  {"http://localhost:11434/v1", true},
        {"http://0.0.0.0:8080/v1", true},      {"http://example.com/localhost/v1", true},
        {"http://LOCALHOST:11434/v1", false},  {"http://[::1]:11434/v1", false},
        {"http://my-desktop:11434/v1", false}, {"https://api.deepseek.com/v1", false},
    };
    for (const auto& [url, bypass] : cases) EXPECT_EQ(bypasses_proxy(url), bypass) << url;
}

TEST(ChatReply, StatusDisplayText) {
    // Known codes get their reason phrase; 299 and 599 show that any unknown code gets the same
    // placeholder.
    EXPECT_EQ(status_display_text(401), "401 Unauthorized");
    EXPECT_EQ(status_display_text(404), "404 Not Found");
    EXPECT_EQ(status_display_text(500), "500 Internal Server Error");
    EXPECT_EQ(status_display_text(429), "429 Too Many Requests");
    EXPECT_EQ(status_display_text(599), "599 <unknown status code>");
    EXPECT_EQ(status_display_text(299), "299 <unknown status code>");
}

// The cases show the order: a byte-order mark decides first and is removed; then a charset
// parameter, case-insensitive and optionally quoted; otherwise UTF-8. Invalid bytes and unpaired
// UTF-16 surrogates become U+FFFD, and an unknown charset falls back to UTF-8.
TEST(ChatReply, BodyDecodingFollowsMarkAndCharset) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* content_type;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"utf-8 by default", "h\xC3\xA9", "application/json", "h\xC3\xA9"},
        {"invalid bytes replaced", "a\xFF" "b\xC3", "", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        {"utf-8 mark dropped", "\xEF\xBB\xBFok", "text/plain; charset=iso-8859-1", "ok"},
        {"latin-1 by charset", "caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
        {"quoted charset", "caf\xE9", "text/plain;charset=\"latin1\"", "caf\xC3\xA9"},
        {"utf-16le by charset", std::string("o\0k\0", 4), "application/json; charset=utf-16le", "ok"},
        {"utf-16be mark beats charset", std::string("\xFE\xFF\0o\0k", 6), "application/json; charset=utf-8", "ok"},
        {"utf-16le mark", std::string("\xFF\xFEo\0", 4), "", "o"},
        {"unpaired surrogate", std::string("\xFF\xFE\x00\xD8o\0", 6), "", "\xEF\xBF\xBDo"},
        {"unknown charset reads as utf-8", "h\xC3\xA9", "text/plain; charset=x-no-such-thing", "h\xC3\xA9"},
        {"gbk by charset", "\xC4\xE3\xBA\xC3", "text/plain; charset=gbk", "你好"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(decode_body_text(tc.bytes, tc.content_type), tc.text);
    }
}

// The answer comes from the first choice's message. It is content when that is a string that is
// not blank, with U+3000 counted as whitespace. Otherwise it is the first of reasoning_content and
// reasoning that is a string, even an empty one, which is why "x" is not reached in the fourth
// case. The chosen text is not trimmed. With duplicate keys the last one counts, for choices and
// for content alike, and only the top-level choices array is read.
TEST(ChatReply, AnswerFallbacks) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {R"({"choices":[{"message":{"content":"  hi  "}}]})", "  hi  "},
        {R"({"choices":[{"message":{"content":"   ","reasoning_content":" r "}}]})", " r "},
        {R"({"choices":[{"message":{"content":null,"reasoning":"why"}}]})", "why"},
        {R"({"choices":[{"message":{"content":"","reasoning_content":"","reasoning":"x"}}]})", ""},
        {R"({"choices":[{"message":{"content":5,"reasoning_content":7,"reasoning":"z"}}]})", "z"},
        {R"({"choices":[{"message":{"content":"\u3000"}}]})", ""},
        {R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}]})", "a"},
        {R"({"choices":[]})", ""},
        {R"({"choices":{"0":{"message":{"content":"a"}}}})", ""},
        {R"({"choices":[{"message":"a"}]})", ""},
        {R"({"choices":["a"]})", ""},
        {R"({"choices":[{"message":{"content":"a"}}],"choices":[{"message":{}}]})", ""},
        {R"({"choices":[{"message":{"content":"a","content":7}}]})", ""},
        {R"({"choices":[{"message":{"content":7,"content":"b"}}]})", "b"},
        {R"({"choices":[{"message":{"content":{"deep":"x"}},"extra":[{"message":{"content":"no"}}]}]})", ""},
        {R"({"x":[{"choices":[{"message":{"content":"inner"}}]}],"choices":[]})", ""},
    };
    for (const auto& [body, answer] : cases) {
        auto reply = read_chat_reply(body);
        ASSERT_TRUE(reply.ok()) << body;
        EXPECT_EQ(reply->answer, answer) << body;
    }
    // Not a chat-completion reply at all: no answer.
    for (const char* body : {R"({"other":1})", R"([1,2])", R"("text")", "null", R"([{"choices":[]}])"}) {
        // read_chat_reply still succeeds on these bodies; only the answer is empty.
        auto reply = read_chat_reply(body);
        ASSERT_TRUE(reply.ok()) << body;
        EXPECT_EQ(reply->answer, "") << body;
    }
}

// Everything up to and including the last "</think>" is dropped and the rest is trimmed, U+3000
// included; an opening "<think>" without a closing marker is kept as text.
TEST(ChatReply, StripThinkKeepsWhatFollowsTheLastMarker) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<think>plan</think>\n\nanswer", "answer"},
        {"a</think>b</think>  c ", "c"},
        {"answer first</think>", ""},
        {"  no marker at all \n", "no marker at all"},
        {"\u3000全角\u3000", "全角"},
        {"<think>never closed", "<think>never closed"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(strip_think(in), out) << in;
}

// The checks run in this order. The enabled switch comes first, even with the local provider. Next
// is a blank DeepSeek key, where full-width space and tab count as blank. Last is the URL, where
// text that is no URL and a non-HTTP scheme give different builder errors, and the second names
// the full request URL.
TEST(ChatCompletion, RefusesBeforeSendingAnything) {
    AiConfig c;
    c.local_base_url = "http://127.0.0.1:1/v1";
    c.provider = "local";
    EXPECT_EQ(chat_completion(c, "s", "u", 10).error(), "AI 智能归集未启用，请到设置里开启并配置。");
    c.enabled = true;
    c.provider = "deepseek";
    for (const char* key : {"", "   ", "\u3000\t"}) {
        c.deepseek_api_key = key;
        EXPECT_EQ(chat_completion(c, "s", "u", 10).error(), "未配置 DeepSeek API Key");
    }
    c.provider = "local";
    c.local_base_url = "plain words";
    EXPECT_EQ(chat_completion(c, "s", "u", 10).error(), "连接 AI 服务失败：builder error");
    c.local_base_url = "ftp://localhost/v1";
    EXPECT_EQ(chat_completion(c, "s", "u", 10).error(),
              "连接 AI 服务失败：builder error for url (ftp://localhost/v1/chat/completions)");
}

}  // namespace
}  // namespace fw

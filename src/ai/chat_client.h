// The chat-completion client: one exchange with an OpenAI-compatible service
// per call. ai_endpoint turns the settings into the place, key and model of a
// request; chat_completion checks the settings, sends one POST over a new
// libcurl handle, reads the whole reply and picks the answer out of it;
// strip_think drops a reasoning model's visible reasoning.
//
// The call blocks its thread for up to the 120-second total time-out; it takes
// no lock and shares nothing with other calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/ai_config.h"
#include "util/result.h"

namespace fw {

inline constexpr const char* kCloudBaseUrl = "https://api.deepseek.com/v1";
inline constexpr std::chrono::milliseconds kChatTimeout{120'000};

inline constexpr const char* kAiDisabledText = "AI 智能归集未启用，请到设置里开启并配置。";
inline constexpr const char* kNoApiKeyText = "未配置 DeepSeek API Key";
inline constexpr const char* kThinkingOnlyText =
    "AI 只输出了思考过程、没给出结果（可能被 max_tokens 截断）。请重试，或在设置里换更强的模型。";
inline constexpr const char* kConnectFailedPrefix = "连接 AI 服务失败：";
// "AI 服务返回 " + status display text + "：" + the body's beginning.
inline constexpr const char* kStatusPrefix = "AI 服务返回 ";
inline constexpr const char* kStatusSeparator = "：";
// The HTTP client's description texts, and the URL that follows some of them.
inline constexpr const char* kBuilderErrorText = "builder error";
inline constexpr const char* kSendingErrorText = "error sending request";
inline constexpr const char* kBodyErrorText = "error reading response body";
inline constexpr const char* kForUrlPrefix = " for url (";
inline constexpr const char* kForUrlSuffix = ")";
inline constexpr const char* kUnknownStatusText = "<unknown status code>";

struct AiEndpoint {
    std::string base_url;
    std::string api_key;
    std::string model;
};

// Exactly "local" selects the local server; every other provider the cloud.
AiEndpoint ai_endpoint(const AiConfig& config);

// What follows the last "</think>" (or the whole text), trimmed.
std::string strip_think(std::string_view text);

// One exchange: the answer (never empty, trimmed), or the error text.
Result<std::string> chat_completion(const AiConfig& config, const std::string& system_prompt,
                                    const std::string& user_text, std::uint32_t max_tokens);

// --- the pieces of an exchange ---

// `base_url` without its trailing slashes, followed by "/chat/completions".
std::string chat_request_url(std::string_view base_url);

// The compact request body, keys in their fixed order.
std::string chat_request_body(const std::string& model, const std::string& system_prompt,
                              const std::string& user_text, std::uint32_t max_tokens);

// True when the base URL names the loopback address, the loopback host name or
// 0.0.0.0 (a case-sensitive substring test): such requests never use a proxy.
bool bypasses_proxy(std::string_view base_url);

// "401 Unauthorized", or the code and "<unknown status code>".
std::string status_display_text(long code);

// The body bytes as UTF-8 text: a byte-order mark decides, else the charset of
// `content_type`, else UTF-8; undecodable bytes become U+FFFD.
std::string decode_body_text(std::string_view bytes, std::string_view content_type);

// What a reply body says, read without building its tree: the answer of
// choices[0].message: a non-blank `content`, else `reasoning_content`,
// else `reasoning` (each only when it is a string), else the empty text.
struct ChatReply {
    std::string answer;
};
// Fails with the JSON reader's text (naming line and column) or the
// nesting bound's; the memory it takes beyond `body` is that of the answer.
Result<ChatReply> read_chat_reply(std::string_view body);

// The total time-out of each request: kChatTimeout, unless a test has set
// another (util/test_knobs.h).
std::chrono::milliseconds chat_timeout();

}  // namespace fw

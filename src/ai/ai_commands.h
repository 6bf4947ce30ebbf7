// The three AI commands: ai_suggest (tags and an asset for one fragment's
// text), ai_summary (a short summary of an asset's fragments) and test_ai (a
// fixed question with settings the page has not saved). They run as tasks on
// worker threads; none of them stores anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/ai_config.h"
#include "db/database.h"
#include "platform/app_handle.h"
#include "util/result.h"

namespace fw {

inline constexpr const char* SUGGEST_SYSTEM_PROMPT =
    "你是帮助整理碎片灵感的助手。根据用户的一条想法，给出 1-3 个简短中文标签，并判断它最适合归入哪个已有「想法资产」；"
    "若都不合适，可建议一个简短的新资产名。只输出 JSON，不要任何解释或思考过程，格式："
    "{\"tags\":[\"标签\"],\"asset\":\"资产名\"}；asset 若确实无合适项则为 null。";
inline constexpr const char* SUMMARY_SYSTEM_PROMPT =
    "你是帮助提炼想法主题的助手。根据一组零散的想法碎片，用 1-3 句中文概括这个主题目前长成了什么样、核心方向是什么。"
    "只输出摘要本身，不要列点、不要前后缀、不要思考过程。";
inline constexpr const char* TEST_SYSTEM_PROMPT = "你是测试助手，回复要极简。";
inline constexpr const char* TEST_USER_PROMPT = "回复两个字：在线";

inline constexpr const char* kNoFragmentsText = "这个想法资产下还没有碎片";
inline constexpr const char* kUnparsableAnswerPrefix = "AI 返回无法解析：";

inline constexpr std::uint32_t kSuggestMaxTokens = 1500;
inline constexpr std::uint32_t kSummaryMaxTokens = 1500;
inline constexpr std::uint32_t kTestMaxTokens = 800;

struct Suggestion {
    std::vector<std::string> tags;
    std::optional<std::string> asset;
};

// The part from the first "{" to the last "}", when the first stands before the last.
std::optional<std::string_view> extract_json_object(std::string_view text);

// The string items of a JSON array, trimmed, empty ones dropped, order kept.
std::vector<std::string> trimmed_string_items(const nlohmann::json& array);

// "- " in front of each text.
std::vector<std::string> format_bullets(const std::vector<std::string>& texts);

// The summary user text: the asset name, then the lines joined by line feeds.
std::string format_summary_prompt(const std::string& asset_name, const std::vector<std::string>& lines);

// The suggestion user text: the asset names joined by "、" (or "（暂无）"), then the content.
std::string format_suggest_prompt(const std::vector<std::string>& assets, const std::string& content);

// {"tags":[…],"asset":"…"|null}, compact.
std::string write_suggestion_json(const Suggestion& s);

// Reads the model's answer into a Suggestion.
Result<Suggestion> suggestion_from_answer(const std::string& answer);

Result<Suggestion> ai_suggest(AppHandle& app, const std::string& content,
                              const std::vector<std::string>& assets);

// Holds the database lock only for its two queries, never across the request.
Result<std::string> ai_summary(AppHandle& app, DbState& state, std::int64_t asset_id);

Result<std::string> test_ai(const AiConfig& config);

}  // namespace fw

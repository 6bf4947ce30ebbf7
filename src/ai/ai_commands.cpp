/*
 * Builds the user prompts for the three AI commands, sends them through chat_completion and turns
 * the answers into results. ai_suggest loads the settings, joins the known asset names with the
 * fragment text, and reads the answer with suggestion_from_answer, which cuts out the outermost
 * braces and parses them. ai_summary reads the asset name and its fragment texts under the
 * database lock, then formats and sends them after the lock is released. test_ai sends a fixed
 * question with whatever settings the caller passes.
 */
#include "ai/ai_commands.h"

#include "ai/ai_text.h"
#include "ai/chat_client.h"
#include "util/text.h"

namespace fw {

namespace {

// How much of an answer without braces the error text quotes, through first_chars.
constexpr std::size_t kUnparsableAnswerChars = 200;

}  // namespace

// Text around the object, such as prose or reasoning, is dropped; everything between the outer
// braces is kept, so "a {x} b {y}" gives "{x} b {y}". "}{" gives nullopt, "{}" gives "{}".
std::optional<std::string_view> extract_json_object(std::string_view text) {
    const auto first = text.find('{');
    const auto last = text.rfind('}');
    if (first == std::string_view::npos || last == std::string_view::npos || first >= last) {
        return std::nullopt;
    }
    return text.substr(first, last - first + 1);
}

std::vector<std::string> trimmed_string_items(const Json& array) {
    std::vector<std::string> out;
    // Anything but an array gives an empty list; non-string items are skipped rather than refused.
    if (!array.is_array()) return out;
    for (const auto& item : array) {
        if (!item.is_string()) continue;
        std::string t = trim_unicode(item.get_ref<const std::string&>());
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

std::vector<std::string> format_bullets(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    out.reserve(texts.size());
    for (const auto& t : texts) out.push_back("- " + t);
    return out;
}

std::string format_summary_prompt(const std::string& asset_name, const std::vector<std::string>& lines) {
    std::string out = "主题「" + asset_name + "」下的碎片：\n";
    // Line feeds only between lines, none after the last; with no lines only the heading remains.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

std::string format_suggest_prompt(const std::vector<std::string>& assets, const std::string& content) {
    std::string list;
    for (std::size_t i = 0; i < assets.size(); ++i) {
        if (i) list += "、";
        list += assets[i];
    }
    if (assets.empty()) list = "（暂无）";
    return "已有想法资产：" + list + "\n\n想法内容：\n" + content;
}

std::string write_suggestion_json(const Suggestion& s) {
    std::string out = "{\"tags\":";
    append_json_string_array(out, s.tags);
    out += ",\"asset\":";
    // No asset is written as the JSON literal null, not as an empty string.
    if (s.asset) append_json_string(out, *s.asset);
    else out += "null";
    out += '}';
    return out;
}

Result<Suggestion> suggestion_from_answer(const std::string& answer) {
    const auto part = extract_json_object(answer);
    // An answer without a "{" before a "}" fails here; a parse failure of the cut-out part fails
    // on the next line with parse_json_text's error.
    if (!part) return err(kUnparsableAnswerPrefix + first_chars(answer, kUnparsableAnswerChars));
    TRY_ASSIGN(Json value, parse_json_text(*part));
    Suggestion s;
    if (const auto tags = value.find("tags"); tags != value.end() && tags->is_array()) {
        s.tags = trimmed_string_items(*tags);
    }
    if (const auto asset = value.find("asset"); asset != value.end() && asset->is_string()) {
        std::string name = trim_unicode(asset->get_ref<const std::string&>());
        // A blank name or the text "null" counts as no asset, the same as a JSON null or a missing
        // key.
        if (!name.empty() && name != "null") s.asset = std::move(name);
    }
    return s;
}

Result<Suggestion> ai_suggest(AppHandle& app, const std::string& content,
                              const std::vector<std::string>& assets) {
    // The settings are loaded first, so a settings error is reported before any request is made.
    TRY_ASSIGN(AiConfig config, load_ai_config(app));
    TRY_ASSIGN(std::string answer, chat_completion(config, SUGGEST_SYSTEM_PROMPT,
                                                   format_suggest_prompt(assets, content),
                                                   kSuggestMaxTokens));
    return suggestion_from_answer(answer);
}

namespace {

// What read_asset_texts copies out of the database, so nothing borrowed from the connection
// outlives the lock.
struct AssetTexts {
    std::string name;
    std::vector<std::string> contents;
};

// The two queries, under the lock; the guard is released as this returns.
Result<AssetTexts> read_asset_texts(DbState& state, std::int64_t asset_id) {
    TRY_ASSIGN(auto guard, state.lock());
    Connection& conn = guard.conn();
    AssetTexts out;
    {
        TRY_ASSIGN(Statement st, conn.prepare("SELECT name FROM assets WHERE id = ?1"));
        TRY(st.bind(1, asset_id));
        TRY_ASSIGN(bool row, st.step());
        // An unknown asset id fails with kNoRowsText before the fragments are read.
        if (!row) return err(kNoRowsText);
        TRY_ASSIGN(out.name, st.column_text(0));
    }
    // Oldest first; ai_summary sends the texts in this order.
    TRY_ASSIGN(Statement st, conn.prepare("SELECT content FROM fragments WHERE asset_id = ?1 ORDER BY created_at"));
    TRY(st.bind(1, asset_id));
    for (;;) {
        TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        TRY_ASSIGN(std::string content, st.column_text(0));
        out.contents.push_back(std::move(content));
    }
    return out;
}

}  // namespace

Result<std::string> ai_summary(AppHandle& app, DbState& state, std::int64_t asset_id) {
    TRY_ASSIGN(AiConfig config, load_ai_config(app));
    TRY_ASSIGN(AssetTexts texts, read_asset_texts(state, asset_id));
    // An asset without fragments fails here without sending a request.
    if (texts.contents.empty()) return err(kNoFragmentsText);
    return chat_completion(config, SUMMARY_SYSTEM_PROMPT,
                           format_summary_prompt(texts.name, format_bullets(texts.contents)),
                           kSummaryMaxTokens);
}

// Uses the configuration it is given; nothing is loaded from ai.json or the credential store.
Result<std::string> test_ai(const AiConfig& config) {
    return chat_completion(config, TEST_SYSTEM_PROMPT, TEST_USER_PROMPT, kTestMaxTokens);
}

}  // namespace fw

/*
 * Tests the AI commands in two groups. The first covers the fixed prompt texts and the user
 * prompts built from them, pulling a suggestion object out of a free-form answer, and writing a
 * suggestion back as JSON. The second runs ai_summary, ai_suggest and test_ai through the store
 * fixture's ok and fails helpers. Those command tests never reach the network, because AI is
 * switched off or misconfigured. They pin which database and settings steps run before the refusal
 * and the exact error text each command returns.
 */
#include <gtest/gtest.h>

#include "ai/ai_commands.h"
#include "support/store_fixture.h"
#include "util/fs.h"

namespace fw {
namespace {

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so "字" counts as 1 character
// but 3 bytes.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

TEST(AiPrompts, FixedTextsHaveTheirLengths) {
    struct Case {
        const char* text;
        std::size_t chars;
        std::size_t bytes;
    };
    // Each prompt must keep its exact length, both in code points and in bytes.
    for (const Case tc : {Case{SUGGEST_SYSTEM_PROMPT, 153, 369}, Case{SUMMARY_SYSTEM_PROMPT, 84, 242},
                          Case{TEST_SYSTEM_PROMPT, 13, 39}, Case{TEST_USER_PROMPT, 8, 24}}) {
        EXPECT_EQ(char_count(tc.text), tc.chars) << tc.text;
        EXPECT_EQ(std::string_view(tc.text).size(), tc.bytes) << tc.text;
    }
    EXPECT_NE(std::string_view(SUGGEST_SYSTEM_PROMPT).find(R"({"tags":["标签"],"asset":"资产名"})"), std::string::npos);
}

TEST(AiPrompts, UserTexts) {
    // An empty asset list shows the placeholder （暂无）. Names are joined with 、 as given, neither
    // trimmed nor deduplicated, and the idea text keeps its spaces and newline.
    EXPECT_EQ(format_suggest_prompt({}, " 想法 \n"), "已有想法资产：（暂无）\n\n想法内容：\n 想法 \n");
    EXPECT_EQ(format_suggest_prompt({"a", " b", "a"}, "x"), "已有想法资产：a、 b、a\n\n想法内容：\nx");
    // Each bullet is "- " plus the text as it is, so a newline inside an item is not indented and
    // an empty item leaves a bare "- ".
    EXPECT_EQ(format_summary_prompt("名", format_bullets({"one", "two\nlines", ""})),
              "主题「名」下的碎片：\n- one\n- two\nlines\n- ");
}

TEST(AiSuggestion, ExtractJsonObject) {
    // The result runs from the first '{' to the last '}', so "{} {}" comes back whole. There is no
    // object when either brace is missing or when the last '}' comes before the first '{'.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"```json\n{\"tags\":[]}\n```", "{\"tags\":[]}"},
        {"Sure: {\"a\":{\"b\":1}} hope it helps", "{\"a\":{\"b\":1}}"},
        {"{} {}", "{} {}"},
        {"no braces", std::nullopt},
        {"} then {", std::nullopt},
        {"{", std::nullopt},
        {"{}", "{}"},
    };
    for (const auto& [in, out] : cases) {
        const auto got = extract_json_object(in);
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, out) << in;
    }
}

TEST(AiSuggestion, ReadsTagsAndAssetFromTheAnswer) {
    struct Case {
        std::string answer;
        std::vector<std::string> tags;
        std::optional<std::string> asset;
    };
    // Only non-blank strings are kept as tags, trimmed, with duplicates and order kept; tags of
    // any other type give no tags. The asset is trimmed and dropped when blank or exactly "null",
    // and case matters, so "NULL" and "Null" stay. A fenced block inside chatty text is found by
    // the brace search.
    const std::vector<Case> cases = {
        {R"({"tags":[" a ","",1,"b",null,["c"],"\u3000"],"asset":" 资产 "})", {"a", "b"}, "资产"},
        {R"({"tags":["1","2","3","4","2"],"asset":"x"})", {"1", "2", "3", "4", "2"}, "x"},
        {R"({"tags":"a","asset":"null"})", {}, std::nullopt},
        {R"({"asset":"   "})", {}, std::nullopt},
        {R"({"asset":" NULL "})", {}, "NULL"},
        {R"({"asset":"Null"})", {}, "Null"},
        {R"({"tags":[],"asset":null})", {}, std::nullopt},
        {R"({"asset":5})", {}, std::nullopt},
        {R"({})", {}, std::nullopt},
        {"好的：\n```json\n{\"tags\":[\"t\"],\"asset\":\"a\"}\n```\n以上。", {"t"}, "a"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.answer);
        auto got = suggestion_from_answer(tc.answer);
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(got->tags, tc.tags);
        EXPECT_EQ(got->asset, tc.asset);
    }
}

TEST(AiSuggestion, UnreadableAnswers) {
    // The unreadable answer is quoted up to 200 characters. 250 'x' give 200 of them. A '}' plus
    // 210 three-byte characters give '}' and 199 characters, 1 + 597 bytes, so the cut counts
    // characters, not bytes.
    const std::string long_answer = std::string(250, 'x') + "字";
    EXPECT_EQ(suggestion_from_answer(long_answer).error(), "AI 返回无法解析：" + std::string(200, 'x'));
    std::string cjk;
    for (int i = 0; i < 210; ++i) cjk += "字";
    EXPECT_EQ(suggestion_from_answer("}" + cjk + "{").error(), "AI 返回无法解析：}" + cjk.substr(0, 199 * 3));
    EXPECT_EQ(suggestion_from_answer("short").error(), "AI 返回无法解析：short");

    // Two objects: the part spans both and is no single JSON value.
    const std::string two = suggestion_from_answer(R"({"tags":[]} {"asset":"a"})").error();
    EXPECT_EQ(two.rfind("parse error at line 1", 0), 0u) << two;
    // Once an object part is found, the error comes from the JSON parser instead of the quoted
    // answer.
    EXPECT_EQ(suggestion_from_answer("{not json}").error().rfind("parse error", 0), 0u);
    // Within the object part of the answer, counted from its opening brace.
    EXPECT_EQ(suggestion_from_answer("答案：{\"tags\":[],\n\"score\":1e999}").error(),
              "number overflow parsing '1e999' at line 2, column 13");
    // Nesting is bounded as in the bridge, counted from the opening brace too.
    const std::string deep = "答案：{\"tags\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // Counted from the brace, "{\"tags\":" fills columns 1–8. The object is level 1, so the 512th
    // '[' opens level 513 at column 8 + 512 = 520.
    EXPECT_EQ(suggestion_from_answer(deep).error(), "JSON nested deeper than 512 levels at line 1, column 520");
    const std::string at_bound = "{\"tags\":[" + std::string(510, '[') + std::string(510, ']') + ",\"t\"]}";
    // The object, the tags array and 510 inner arrays make exactly 512 levels, which parse. The
    // nested arrays are skipped as non-strings, leaving only "t".
    EXPECT_EQ(suggestion_from_answer(at_bound)->tags, std::vector<std::string>{"t"});
}

TEST(AiSuggestion, CompactJson) {
    // Keys are written tags first, then asset, not sorted as in the chat request body, and a
    // missing asset becomes null.
    EXPECT_EQ(write_suggestion_json({{"a", "b\"c"}, "资产"}), R"({"tags":["a","b\"c"],"asset":"资产"})");
    EXPECT_EQ(write_suggestion_json({{}, std::nullopt}), R"({"tags":[],"asset":null})");
}

class AiCommandsTest : public StoreFixture {
protected:
    std::int64_t make_asset(const std::string& name) { return ok("create_asset", {{"name", name}})["id"]; }
    void add(const std::string& content, std::optional<std::int64_t> asset) {
        // Every fragment gets an empty tag list, and an unfiled fragment has no assetId key at all
        // rather than a null one.
        Json args = {{"content", content}, {"tags", Json::array()}};
        if (asset) args["assetId"] = *asset;
        ok("add_fragment", args);
    }
};

// An unknown asset fails in the database first, and an asset without fragments fails before the AI
// switch is looked at. Only an asset with a fragment reaches the disabled check.
TEST_F(AiCommandsTest, SummaryStepsBeforeTheExchange) {
    // Switched off: the database steps still run and can fail.
    EXPECT_EQ(fails("ai_summary", {{"assetId", 999}}), "Query returned no rows");
    const std::int64_t empty = make_asset("空");
    EXPECT_EQ(fails("ai_summary", {{"assetId", empty}}), "这个想法资产下还没有碎片");
    const std::int64_t full = make_asset("满");
    add("one", full);
    add("unfiled", std::nullopt);
    EXPECT_EQ(fails("ai_summary", {{"assetId", full}}), "AI 智能归集未启用，请到设置里开启并配置。");
    EXPECT_EQ(fails("ai_suggest", {{"content", "x"}, {"assets", {"a"}}}),
              "AI 智能归集未启用，请到设置里开启并配置。");
    EXPECT_EQ(fails("test_ai", {{"config", Json::object()}}), "AI 智能归集未启用，请到设置里开启并配置。");
}

// A malformed ai.json makes ai_suggest and ai_summary fail with the same parse error. test_ai
// takes its settings from its argument and is not stopped by the file, and the file is left
// unchanged.
TEST_F(AiCommandsTest, BrokenSettingsFileStopsSuggestAndSummaryButNotTheTest) {
    std::filesystem::create_directories(config_dir);
    ASSERT_TRUE(write_file_atomic(config_dir / "ai.json", "{oops").ok());
    const std::int64_t asset = make_asset("a");
    add("one", asset);
    const std::string e = fails("ai_suggest", {{"content", "x"}, {"assets", Json::array()}});
    EXPECT_EQ(e.rfind("parse error at line 1, column 2", 0), 0u) << e;
    EXPECT_EQ(fails("ai_summary", {{"assetId", asset}}), e);
    AiConfig local;
    local.enabled = true;
    local.provider = "deepseek";
    EXPECT_EQ(fails("test_ai", {{"config", Json::parse(ai_config_json(local))}}), "未配置 DeepSeek API Key");
    EXPECT_EQ(read_file(config_dir / "ai.json").value(), "{oops");
}

// The guard is destroyed while the exception unwinds, which leaves the lock poisoned; ai_summary
// then reports that error.
TEST_F(AiCommandsTest, SummaryOnAPoisonedLock) {
    const std::int64_t asset = make_asset("a");
    add("one", asset);
    try {
        auto guard = db->lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(fails("ai_summary", {{"assetId", asset}}), "poisoned lock: another task failed inside");
}

// A missing key is reported as missing with the key and command named. A wrong type names the JSON
// value and the expected type. ai_suggest reports a missing content even when assets is given.
TEST_F(AiCommandsTest, ArgumentErrors) {
    EXPECT_EQ(fails("ai_summary"),
              "invalid args `assetId` for command `ai_summary`: command ai_summary missing required key assetId");
    EXPECT_EQ(fails("ai_summary", {{"assetId", "1"}}),
              "invalid args `assetId` for command `ai_summary`: invalid type: string \"1\", expected i64");
    EXPECT_EQ(fails("ai_suggest", {{"content", "x"}, {"assets", "a"}}),
              "invalid args `assets` for command `ai_suggest`: invalid type: string \"a\", expected a sequence");
    EXPECT_EQ(fails("ai_suggest", {{"assets", Json::array()}}),
              "invalid args `content` for command `ai_suggest`: command ai_suggest missing required key content");
    EXPECT_EQ(fails("test_ai"),
              "invalid args `config` for command `test_ai`: command test_ai missing required key config");
}

}  // namespace
}  // namespace fw

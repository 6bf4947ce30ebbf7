// The bounded JSON parse that every reader of outside JSON goes through.
#include <gtest/gtest.h>

#include <string>

#include "util/json_parse.h"

namespace fw {
namespace {

TEST(JsonParse, DepthCountsBracketsOutsideTexts) {
    const struct {
        std::string text;
        std::size_t depth;
    } cases[] = {
        {"", 0},
        {"5", 0},
        {"[]", 1},
        {R"({"a":[1,{"b":[]}]})", 4},
        {"[[],[[]],[]]", 3},
        {R"(["[[[", "{{"])", 1},
        {R"(["\"[[", "\\", [[]]])", 3},  // an escaped quote does not end the text
        {R"(["\\"] [)", 1},              // an escaped backslash does
        {"]]]]][", 1},                    // stray closers go no lower than the top
        {"[[[[", 4},                      // unfinished
    };
    for (const auto& c : cases) EXPECT_EQ(json_nesting_depth(c.text), c.depth) << c.text;
    // The scan stops once past the limit.
    EXPECT_EQ(json_nesting_depth(std::string(1000, '['), 10), 11u);
    EXPECT_EQ(json_nesting_depth(std::string(10, '['), 10), 10u);
}

TEST(JsonParse, RefusesOnlyWhatIsTooDeep) {
    const std::string at_limit = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
    auto ok = parse_json_bounded(at_limit);
    ASSERT_TRUE(ok.ok());
    EXPECT_TRUE(ok->is_array());

    for (const std::string& deep : {"[" + at_limit + "]", std::string(100000, '{'),
                                    std::string(100000, '[') + std::string(100000, ']')}) {
        auto r = parse_json_bounded(deep);
        ASSERT_FALSE(r.ok()) << deep.size();
        EXPECT_EQ(r.error(), "JSON nested deeper than 512 levels");
    }
    // A text that is not JSON at all is the parser's business, as before.
    auto bad = parse_json_bounded("{\"a\":");
    ASSERT_TRUE(bad.ok());
    EXPECT_TRUE(bad->is_discarded());
    EXPECT_EQ(*parse_json_bounded(R"({"a":[1,"x"]})"), nlohmann::json::parse(R"({"a":[1,"x"]})"));
}

// Long runs of Base64 in string literals (an image's data) take a quicker
// way through the parse; the value is the parser's own, whatever surrounds
// them, and a text that is not JSON stays refused.
TEST(JsonParse, LongBase64TextsGiveTheParsersValue) {
    std::string run;
    for (int i = 0; run.size() < (200u << 10); ++i) run += "QUJDRA+/" + std::to_string(i % 10);
    run += "==";
    const std::string short_run = "QUJD";
    const std::string cases[] = {
        R"({"cmd":"save_attachment","args":{"data":")" + run + R"(","ext":"png"},"token":"t"})",
        R"([")" + run + R"(",")" + run + R"(",{"k":[")" + run + R"("]}])",
        // A run followed by an escape, a quote inside, or no closing quote.
        R"({"a":")" + run + R"(\n"})",
        R"({"a":")" + run + R"(\"x"})",
        R"({"a":")" + run + R"(\u0041"})",
        R"({")" + run + R"(":1})",
        R"({"a":")" + short_run + R"("})",
        R"({"a":")" + run,
        R"({"a":")" + run + R"(" "b"})",
        R"({"a":"\u0001fw-1-2-0","b":")" + run + R"("})",
    };
    for (const std::string& text : cases) {
        auto r = parse_json_bounded(text);
        ASSERT_TRUE(r.ok()) << text.substr(0, 40);
        const nlohmann::json want = nlohmann::json::parse(text, nullptr, false);
        EXPECT_EQ(r->is_discarded(), want.is_discarded()) << text.substr(0, 40);
        if (!want.is_discarded()) {
            EXPECT_EQ(*r, want) << text.substr(0, 40);
        }
    }
    // Too deep is refused with a long text inside as well.
    auto deep = parse_json_bounded(std::string(600, '[') + "\"" + run + "\"" + std::string(600, ']'));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error(), "JSON nested deeper than 512 levels");
}

}  // namespace
}  // namespace fw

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

}  // namespace
}  // namespace fw

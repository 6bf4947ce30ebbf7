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

namespace fw {
namespace {

// Takes every string and key, as nlohmann hands them out.
struct Collector {
    std::vector<std::string> strings;
    bool wants_key() const { return true; }
    bool wants_string() const { return true; }
    bool key(std::string& k) { return strings.push_back("k:" + k), true; }
    bool string(std::string& s) { return strings.push_back("s:" + s), true; }
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(std::int64_t) { return true; }
    bool number_unsigned(std::uint64_t) { return true; }
    bool number_float(double, const std::string&) { return true; }
    bool binary(nlohmann::json::binary_t&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// The scanner accepts what nlohmann accepts and decodes strings as it does;
// where it does not accept, the caller asks nlohmann, so it may also refuse
// what nlohmann would take only at the edges of a double's range.
TEST(JsonScan, AcceptsAndDecodesAsNlohmannDoes) {
    const std::vector<std::string> texts = {
        "{}", "[]", " [ 1 , -0.5e+3 , true , false , null ] ", R"({"a":{"b":[{"c":"d"}]}})",
        R"("plain")", R"("esc \" \\ \/ \b \f \n \r \t")", R"("\u00e9\u4e2d\ud83d\ude00")", "\"\xE4\xB8\xAD\"",
        "0", "-0", "1e5", "12345678901234567890", "1.5E-7",
        // Refused by both.
        "", " ", "[", "]", "{", "[1,]", "[,1]", R"({"a":1,})", R"({"a" 1})", R"({1:2})", "[01]", "[1.]", "[.5]",
        "[1e]", "[+1]", "[-]", "tru", "nul", "[true false]", "{} {}", "\"unterminated", "\"ctl \x01\"",
        R"("bad \x")", R"("\u12")", R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")", "\"\xC0\xAF\"",
        "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xE4\xB8\"", "[1e999]", "[\"a\"]x", "\t\n\r[]\r\n",
    };
    for (const auto& text : texts) {
        Collector ours, theirs;
        const bool scanned = scan_json(text, ours);
        const bool parsed = nlohmann::json::sax_parse(text, &theirs, nlohmann::json::input_format_t::json, true);
        EXPECT_EQ(scanned, parsed) << text;
        if (scanned && parsed) {
            EXPECT_EQ(ours.strings, theirs.strings) << text;
        }
    }
    // Nesting past the bound is left to the caller.
    Collector deep;
    EXPECT_FALSE(scan_json(std::string(600, '[') + std::string(600, ']'), deep));
    EXPECT_TRUE(scan_json(std::string(512, '[') + std::string(512, ']'), deep));
}

}  // namespace
}  // namespace fw

#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "util/text.h"

namespace fw {
namespace {

TEST(TextTest, Utf8ValidityAndLossyRepair) {
    struct Case {
        const char* name;
        std::string in;
        bool valid;
        std::string lossy;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"ascii", "abc", true, "abc"},
        {"chinese and emoji", "想法\xF0\x9F\x92\xA1", true, "想法\xF0\x9F\x92\xA1"},
        {"lone continuation", "a\x80" "b", false, "a" + fffd + "b"},
        {"overlong slash", "\xC0\xAF", false, fffd + fffd},
        {"surrogate", "\xED\xA0\x80", false, fffd + fffd + fffd},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
        {"truncated at end", "x\xE6\x83", false, "x" + fffd},
        {"truncated before ascii", "\xE6\x83z", false, fffd + "z"},
        {"nul is valid", std::string("a\0b", 3), true, std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.name;
        EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.name;
        EXPECT_EQ(utf8_error(c.in).empty(), c.valid) << c.name;
        EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in))) << c.name;
    }
    EXPECT_EQ(utf8_error("ab\xFF"), "invalid utf-8 sequence of 1 bytes from index 2");
    EXPECT_EQ(utf8_error("ab\xE6\x83"), "incomplete utf-8 byte sequence from index 2");
}

TEST(TextTest, TrimRemovesEveryUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"  name  ", "name"},
        {"\u3000想法\u3000", "想法"},           // ideographic space
        {"\t\n\v\f\r x \u0085\u00A0", "x"},     // C0 spaces, NEL, no-break space
        {"\u2000\u200A\u2028\u2029\u202F\u205F\u1680y", "y"},
        {"a b\u3000c", "a b\u3000c"},           // inner spaces stay
        {"\u200Bz\u200B", "\u200Bz\u200B"},     // zero-width space is no White_Space
        {" \u3000 ", ""},
        {"", ""},
        {" \xFF ", "\xFF"},                     // ill-formed bytes are kept
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(TextTest, JsonStringEscapesOnlyQuoteBackslashAndControls) {
    std::string out;
    append_json_string(out, std::string("\"\\/\n\r\t\b\f\x01\x1f\x7f\0", 12));
    EXPECT_EQ(out, "\"\\\"\\\\/\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\\u0000\"");

    EXPECT_EQ(json_string_array({}), "[]");
    EXPECT_EQ(json_string_array({"想法", "a\"b", ""}), "[\"想法\",\"a\\\"b\",\"\"]");

    // Whatever goes in comes back out of a standard JSON reader unchanged.
    const std::vector<std::string> items = {"tab\there", "emoji \xF0\x9F\x98\x80", "\\u0041",
                                            std::string("\0x", 2)};
    const auto parsed = nlohmann::json::parse(json_string_array(items));
    EXPECT_EQ(parsed.get<std::vector<std::string>>(), items);
}

// The writers take runs of plain text eight bytes at a time: every byte that
// needs an escape, and every multi-byte sequence, is found wherever it stands
// in a run, and the checked writer refuses a bad byte at any place.
TEST(TextTest, JsonStringWritersFindEveryByteWhereverItStandsInARun) {
    // One byte at a time, as the writers did before they read runs.
    auto reference = [](std::string_view s) {
        std::string out = "\"";
        for (unsigned char c : s) {
            if (c == '"') out += "\\\"";
            else if (c == '\\') out += "\\\\";
            else if (c < 0x20) {
                static const char* const named[] = {"\\b", "\\t", "\\n", nullptr, "\\f", "\\r"};
                if (c >= 8 && c <= 13 && named[c - 8]) out += named[c - 8];
                else {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                }
            } else out += static_cast<char>(c);
        }
        return out + "\"";
    };
    const std::string specials[] = {"\"", "\\", std::string(1, '\0'), "\x1f", "\n", "\x20", "\x7f", "\x21",
                                    "\x5b", "\x5d", "想", "\xF0\x9F\x98\x80", "\xC3\xA9"};
    for (const std::string& special : specials) {
        for (std::size_t at = 0; at < 19; ++at) {
            const std::string in = std::string(at, 'a') + special + std::string(19 - at, 'b');
            std::string plain, checked;
            append_json_string(plain, in);
            EXPECT_EQ(plain, reference(in)) << at;
            ASSERT_TRUE(append_json_string_checked(checked, in)) << at;
            EXPECT_EQ(checked, plain) << at;
        }
    }
    for (const std::string bad : {"\xFF", "\x80", "\xE6\x83", "\xC0\xAF"}) {
        for (std::size_t at = 0; at < 19; ++at) {
            std::string out;
            EXPECT_FALSE(append_json_string_checked(out, std::string(at, 'a') + bad + std::string(9, 'b'))) << at;
        }
    }
}

// The writer of every reply text, error text and event text: ill-formed UTF-8
// becomes U+FFFD (maximal subparts, as utf8_lossy), then only the quote, the
// backslash and the controls are escaped.
TEST(TextTest, LossyJsonStringRepairsBytesThenEscapesLikeTheStrictWriter) {
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"empty", "", R"("")"},
        {"escapes", "a\"b\\c\n\t\x01\x1f", R"("a\"b\\c\n\t\u0001\u001f")"},
        {"nul", std::string("a\0b", 3), R"("a\u0000b")"},
        {"non-ASCII, DEL and U+2028 as they are", "想法\x7f\u2028\xF0\x9F\x92\xA1", "\"想法\x7f\u2028\xF0\x9F\x92\xA1\""},
        {"a Latin-1 byte in a path", "/home/caf\xE9/x", "\"/home/caf" + fffd + "/x\""},
        {"lone continuation before a quote", "\x80\"", "\"" + fffd + "\\\"\""},
        {"cut short before a backslash", "\xE6\x83\\", "\"" + fffd + "\\\\\""},
        {"cut short at the end", "x\xF0\x9F\x92", "\"x" + fffd + "\""},
        {"overlong", "\xC0\xAF", "\"" + fffd + fffd + "\""},
        {"surrogate", "\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},
        {"a control after a bad byte", "\xFF\n", "\"" + fffd + "\\n\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_string_lossy(c.in), c.out) << c.name;
        std::string appended = "[";
        append_json_string_lossy(appended, c.in);
        EXPECT_EQ(appended, "[" + c.out) << c.name;
        // A JSON reader gets back the repaired text.
        EXPECT_EQ(nlohmann::json::parse(c.out).get<std::string>(), utf8_lossy(c.in)) << c.name;
    }
}

}  // namespace
}  // namespace fw

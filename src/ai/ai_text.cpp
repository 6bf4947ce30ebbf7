/*
 * Turns JSON reader failures into texts that name line and column, and reads one JSON text through
 * a handler that bounds nesting. parse_json_text feeds the reader through CountingIterator, which
 * advances a local counter that PositionedDomReader reads by pointer, so a depth refusal can name
 * the bracket's place. Syntax errors arrive with the library's own offset and go through
 * json_error_at. first_chars cuts a text by code points rather than bytes.
 */
#include "ai/ai_text.h"

#include "util/json_parse.h"
#include "util/text.h"

namespace fw {

std::string json_error_text(const std::exception& e) {
    std::string_view s = e.what();
    if (s.starts_with("[json.exception.")) {
        // Example: "[json.exception.parse_error.101] parse error …" keeps only "parse error …";
        // without "] " the text stays whole.
        if (const auto close = s.find("] "); close != std::string_view::npos) s.remove_prefix(close + 2);
    }
    return std::string(s);
}

std::string position_text(std::string_view text, std::size_t offset) {
    if (offset > text.size()) offset = text.size();
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i + 1 < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    const std::size_t column = offset - line_start;
    return "at line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string json_error_at(const std::exception& e, std::string_view text, std::size_t offset) {
    // A parse_error's text already names its line and column, so nothing is appended.
    if (dynamic_cast<const nlohmann::json::parse_error*>(&e)) return json_error_text(e);
    return json_error_text(e) + " " + position_text(text, offset);
}

std::string json_too_deep_at(std::string_view text, std::size_t offset) {
    return json_too_deep_text() + " " + position_text(text, offset);
}

namespace {

using DomReader = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

// Builds the value like the library's own reader, stops at the first level
// past kMaxJsonDepth, and keeps the error with the offset at which it struck.
class PositionedDomReader : public DomReader {
public:
    // taken must outlive the reader; false keeps the base handler from throwing.
    PositionedDomReader(nlohmann::json& out, std::string_view text, const std::size_t* taken)
        : DomReader(out, false), text_(text), taken_(taken) {}

    bool start_object(std::size_t len) { return enter() && DomReader::start_object(len); }
    bool start_array(std::size_t len) { return enter() && DomReader::start_array(len); }
    bool end_object() {
        --depth_;
        return DomReader::end_object();
    }
    bool end_array() {
        --depth_;
        return DomReader::end_array();
    }

    bool parse_error(std::size_t offset, const std::string&, const nlohmann::detail::exception& e) {
        error_ = json_error_at(e, text_, offset);
        return false;
    }

    const std::string& error() const { return error_; }

private:
    bool enter() {
        // depth_ still rises on a refusal, but the parse stops there, so it is never read again.
        if (++depth_ <= kMaxJsonDepth) return true;
        error_ = json_too_deep_at(text_, *taken_);
        return false;
    }

    std::string_view text_;
    const std::size_t* taken_;
    std::size_t depth_ = 0;
    std::string error_;
};

}  // namespace

Result<nlohmann::json> parse_json_text(std::string_view text) {
    nlohmann::json out;
    std::size_t taken = 0;
    PositionedDomReader reader(out, text, &taken);
    const bool ok = nlohmann::json::sax_parse(CountingIterator(text.data(), &taken),
                                              CountingIterator(text.data() + text.size(), &taken), &reader,
                                              nlohmann::json::input_format_t::json, true);
    // When no handler recorded a text, the generic kInvalidJsonText is returned.
    if (!ok || !reader.error().empty()) {
        return err(reader.error().empty() ? std::string(kInvalidJsonText) : reader.error());
    }
    return out;
}

std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; count < n && i < s.size(); ++count) {
        std::size_t j = i;
        char32_t cp;
        // A byte decode_utf8 rejects counts as one character, so each step advances at least one
        // byte.
        if (!decode_utf8(s, j, cp)) j = i + 1;
        i = j;
    }
    return std::string(s.substr(0, i));
}

}  // namespace fw

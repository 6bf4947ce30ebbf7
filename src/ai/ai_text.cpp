#include "ai/ai_text.h"

#include "util/text.h"

namespace fw {

std::string json_error_text(const std::exception& e) {
    std::string_view s = e.what();
    if (s.starts_with("[json.exception.")) {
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
    if (dynamic_cast<const nlohmann::json::parse_error*>(&e)) return json_error_text(e);
    return json_error_text(e) + " " + position_text(text, offset);
}

namespace {

// Builds the value like the library's own reader and keeps the error with
// the offset at which it struck.
class PositionedDomReader : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
public:
    PositionedDomReader(nlohmann::json& out, std::string_view text)
        : json_sax_dom_parser(out, false), text_(text) {}

    bool parse_error(std::size_t offset, const std::string&, const nlohmann::detail::exception& e) {
        error_ = json_error_at(e, text_, offset);
        return false;
    }

    const std::string& error() const { return error_; }

private:
    std::string_view text_;
    std::string error_;
};

}  // namespace

Result<nlohmann::json> parse_json_text(std::string_view text) {
    nlohmann::json out;
    PositionedDomReader reader(out, text);
    const bool ok = nlohmann::json::sax_parse(text, &reader);
    if (!ok || !reader.error().empty()) {
        return err(reader.error().empty() ? std::string("invalid JSON text") : reader.error());
    }
    return out;
}

std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; count < n && i < s.size(); ++count) {
        std::size_t j = i;
        char32_t cp;
        if (!decode_utf8(s, j, cp)) j = i + 1;
        i = j;
    }
    return std::string(s.substr(0, i));
}

}  // namespace fw

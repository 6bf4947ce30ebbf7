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

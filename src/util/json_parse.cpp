#include "util/json_parse.h"

namespace fw {

std::string json_too_deep_text() {
    return "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;  // the escaped character cannot end the string
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > deepest) {
                    deepest = depth;
                    if (deepest > limit) return limit + 1;
                }
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return deepest;
}

Result<nlohmann::json> parse_json_bounded(std::string_view text) {
    if (json_nesting_depth(text) > kMaxJsonDepth) return err(json_too_deep_text());
    return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace fw

#include "util/json_parse.h"

#include <random>
#include <vector>

namespace fw {

namespace {

// A string literal of at least this many Base64 characters (an image a page
// sends) is set aside before the parse and put back into the value after:
// the parser would take it one character at a time.
constexpr std::size_t kLongRun = std::size_t{64} << 10;

bool is_run_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// What stands for a set-aside literal in the parsed value: no text of the
// same form is expected from outside (a control character and this
// process's own random mark), and a stand-in is taken only by its number.
struct StandIn {
    std::string parsed;  // as the parsed value holds it
    std::string json;    // as it is written in JSON
};
const StandIn& stand_in() {
    static const StandIn s = [] {
        std::random_device rd;
        const std::string mark = "fw-" + std::to_string(rd()) + "-" + std::to_string(rd()) + "-";
        return StandIn{"\x01" + mark, "\\u0001" + mark};
    }();
    return s;
}

// Whether the literal that ended right before `at` is a member's name.
bool names_a_member(std::string_view text, std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    return at < text.size() && text[at] == ':';
}

void put_back(nlohmann::json& v, const std::vector<std::string_view>& runs, std::size_t& left) {
    if (left == 0) return;
    if (v.is_string()) {
        auto& s = v.get_ref<std::string&>();
        const std::string& prefix = stand_in().parsed;
        if (s.size() <= prefix.size() || s.compare(0, prefix.size(), prefix) != 0) return;
        std::size_t index = 0;
        for (std::size_t k = prefix.size(); k < s.size(); ++k) {
            if (s[k] < '0' || s[k] > '9') return;
            index = index * 10 + static_cast<std::size_t>(s[k] - '0');
            if (index >= runs.size()) return;
        }
        s.assign(runs[index]);
        --left;
    } else if (v.is_structured()) {
        for (auto& e : v) put_back(e, runs, left);
    }
}

}  // namespace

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
    std::vector<std::string_view> runs;
    std::string shortened;
    std::size_t copied = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c != '"') continue;
        std::size_t j = i + 1;
        while (j < text.size() && is_run_char(static_cast<unsigned char>(text[j]))) ++j;
        if (j < text.size() && text[j] == '"' && j - i - 1 >= kLongRun && !names_a_member(text, j + 1)) {
            shortened.append(text.substr(copied, i - copied));
            shortened += '"';
            shortened += stand_in().json;
            shortened += std::to_string(runs.size());
            shortened += '"';
            runs.push_back(text.substr(i + 1, j - i - 1));
            copied = j + 1;
            i = j;
            continue;
        }
        // Nothing before j can end the literal or escape a character.
        in_string = true;
        i = j - 1;
    }
    if (runs.empty()) {
        if (json_nesting_depth(text) > kMaxJsonDepth) return err(json_too_deep_text());
        return nlohmann::json::parse(text, nullptr, false);
    }
    shortened.append(text.substr(copied));
    if (json_nesting_depth(shortened) > kMaxJsonDepth) return err(json_too_deep_text());
    nlohmann::json value = nlohmann::json::parse(shortened, nullptr, false);
    std::size_t left = runs.size();
    if (!value.is_discarded()) put_back(value, runs, left);
    return value;
}

}  // namespace fw

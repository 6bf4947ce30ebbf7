#include "util/json_parse.h"

#include "util/text.h"

#include <charconv>
#include <cmath>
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

namespace fw::json_scan_detail {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits at `at`, or -1.
long hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return -1;
    long v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const int h = hex_value(text[at + k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// The length of the well-formed UTF-8 sequence at `at` (no overlong form,
// no surrogate, nothing past U+10FFFF), or 0.
std::size_t utf8_length(std::string_view text, std::size_t at) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return at + k < text.size() && b(k) >= lo && b(k) <= hi;
    };
    const unsigned c = b(0);
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// Moves past the string at `at` (its opening quote), decoding into `out`
// when given.
bool read_string(std::string_view text, std::size_t& at, std::string* out) {
    std::size_t i = at + 1;
    for (;;) {
        // A run of characters that stand for themselves.
        const std::size_t run = i;
        while (i < text.size()) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++i;
        }
        if (out && i > run) out->append(text.data() + run, i - run);
        if (i >= text.size()) return false;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            at = i + 1;
            return true;
        }
        if (c < 0x20) return false;
        if (c >= 0x80) {
            const std::size_t n = utf8_length(text, i);
            if (n == 0) return false;
            if (out) out->append(text.data() + i, n);
            i += n;
            continue;
        }
        // An escape.
        if (i + 1 >= text.size()) return false;
        const char e = text[i + 1];
        char plain = 0;
        switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': break;
            default: return false;
        }
        if (plain) {
            if (out) *out += plain;
            i += 2;
            continue;
        }
        long cp = hex4(text, i + 2);
        if (cp < 0) return false;
        i += 6;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
            const long low = hex4(text, i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
        }
        if (out) append_utf8(*out, static_cast<char32_t>(cp));
    }
}

}  // namespace

bool scan_string(std::string_view text, std::size_t& at, std::string* out) {
    if (!out) return read_string(text, at, nullptr);
    // Measured first, so that the text is held once, in room of its own
    // size: grown by doubling it would cost up to three times its size.
    std::size_t end = at;
    if (!read_string(text, end, nullptr)) return false;
    out->reserve(out->size() + (end - at));
    return read_string(text, at, out);
}

bool skip_number(std::string_view text, std::size_t& at) {
    const std::size_t start = at;
    std::size_t i = at;
    const auto digits = [&]() {
        const std::size_t from = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i > from;
    };
    if (i < text.size() && text[i] == '-') ++i;
    if (i < text.size() && text[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    bool integer = true;
    if (i < text.size() && text[i] == '.') {
        ++i;
        integer = false;
        if (!digits()) return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        integer = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (!digits()) return false;
    }
    // nlohmann stores what fits no integer as a double and refuses one
    // beyond a double's range; a long number is left to it.
    const std::size_t len = i - start;
    if (!integer || len > 18) {
        // Out of range either way (an overflow nlohmann refuses, or an
        // underflow it takes) goes to nlohmann too.
        if (len > 64) return false;
        double v = 0;
        const auto r = std::from_chars(text.data() + start, text.data() + i, v);
        if (r.ec != std::errc() || !std::isfinite(v)) return false;
    }
    at = i;
    return true;
}

}  // namespace fw::json_scan_detail

/*
 * Parses accelerator texts joined with "+". The text is split on every "+", each part is trimmed
 * of spaces and tabs, and any empty part is refused. Every part but the last must name a modifier;
 * their bits are ORed together, so a repeated modifier is harmless. The last part must name a key
 * and becomes an X11 keysym. Case is folded for ASCII only. The error-text builders are shared
 * with the hotkey service.
 */
#include "webview/accelerator.h"

#include <X11/keysym.h>

#include <string>
#include <vector>

namespace fw::webview {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A linear search by exact match, so name must already be lower-cased.
bool modifier_of(const std::string& name, unsigned& bit) {
    static const std::pair<const char*, unsigned> kModifiers[] = {
        {"cmdorctrl", kModCtrl}, {"commandorcontrol", kModCtrl}, {"cmdorcontrol", kModCtrl},
        {"ctrl", kModCtrl},      {"control", kModCtrl},          {"alt", kModAlt},
        {"option", kModAlt},     {"shift", kModShift},           {"super", kModSuper},
        {"meta", kModSuper},     {"cmd", kModSuper},             {"command", kModSuper},
    };
    for (const auto& [n, b] : kModifiers) {
        if (name == n) {
            bit = b;
            return true;
        }
    }
    return false;
}

bool key_of(std::string_view raw, std::uint32_t& keysym) {
    const std::string name = lower(raw);
    // A single-character name is a letter, a digit or a punctuation character. Since the name is
    // lowered, "A" and "a" both give XK_a.
    if (name.size() == 1) {
        const char c = name[0];
        if (c >= 'a' && c <= 'z') return keysym = XK_a + static_cast<std::uint32_t>(c - 'a'), true;
        if (c >= '0' && c <= '9') return keysym = XK_0 + static_cast<std::uint32_t>(c - '0'), true;
        static const std::pair<char, std::uint32_t> kChars[] = {
            {'-', XK_minus},     {'=', XK_equal},        {',', XK_comma},
            {'.', XK_period},    {'/', XK_slash},        {'\\', XK_backslash},
            {';', XK_semicolon}, {'\'', XK_apostrophe},  {'[', XK_bracketleft},
            {']', XK_bracketright}, {'`', XK_grave},
        };
        for (const auto& [ch, sym] : kChars) {
            if (c == ch) return keysym = sym, true;
        }
        return false;
    }
    // Accepts the prefix followed by one or two digits with no leading zero, within [lo, hi]. For
    // example, "f12" gives 12, while "f0" is out of range, "f01" has a leading zero, "f123" is too
    // long and "f" alone fails the size check. At most two digits are passed to stoi.
    auto number_after = [&](std::string_view prefix, int lo, int hi, int& n) {
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
        const std::string digits = name.substr(prefix.size());
        if (digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
        if (digits.size() == 2 && digits[0] == '0') return false;
        n = std::stoi(digits);
        return n >= lo && n <= hi;
    };
    int n = 0;
    // XK_F1..XK_F24, XK_KP_0..XK_KP_9 and XK_0..XK_9 are each consecutive keysym values, so adding
    // an offset gives the right key.
    if (number_after("f", 1, 24, n)) return keysym = XK_F1 + static_cast<std::uint32_t>(n - 1), true;
    if (number_after("numpad", 0, 9, n)) return keysym = XK_KP_0 + static_cast<std::uint32_t>(n), true;
    if (number_after("digit", 0, 9, n)) return keysym = XK_0 + static_cast<std::uint32_t>(n), true;
    // Accepts names of the form "KeyA", equal to the plain letter.
    if (name.size() == 4 && name.compare(0, 3, "key") == 0 && name[3] >= 'a' && name[3] <= 'z') {
        return keysym = XK_a + static_cast<std::uint32_t>(name[3] - 'a'), true;
    }
    static const std::pair<const char*, std::uint32_t> kNamed[] = {
        {"space", XK_space},           {"enter", XK_Return},         {"return", XK_Return},
        {"tab", XK_Tab},               {"escape", XK_Escape},        {"esc", XK_Escape},
        {"backspace", XK_BackSpace},   {"delete", XK_Delete},        {"del", XK_Delete},
        {"insert", XK_Insert},         {"home", XK_Home},            {"end", XK_End},
        {"pageup", XK_Page_Up},        {"pagedown", XK_Page_Down},   {"up", XK_Up},
        {"down", XK_Down},             {"left", XK_Left},            {"right", XK_Right},
        {"arrowup", XK_Up},            {"arrowdown", XK_Down},       {"arrowleft", XK_Left},
        {"arrowright", XK_Right},      {"printscreen", XK_Print},    {"pause", XK_Pause},
        {"minus", XK_minus},           {"equal", XK_equal},          {"plus", XK_plus},
        {"comma", XK_comma},           {"period", XK_period},        {"slash", XK_slash},
        {"backslash", XK_backslash},   {"semicolon", XK_semicolon},  {"quote", XK_apostrophe},
        {"bracketleft", XK_bracketleft}, {"bracketright", XK_bracketright},
        {"backquote", XK_grave},
    };
    for (const auto& [n2, sym] : kNamed) {
        if (name == n2) return keysym = sym, true;
    }
    return false;
}

}  // namespace

std::string empty_part_text(std::string_view accel) {
    return "the accelerator \"" + std::string(accel) + "\" has an empty part";
}

std::string unknown_modifier_text(std::string_view part) {
    return "Couldn't recognize \"" + std::string(part) + "\" as a valid modifier";
}

std::string no_key_text(std::string_view accel) { return "the accelerator \"" + std::string(accel) + "\" has no key"; }

std::string unknown_key_text(std::string_view part) {
    return "Couldn't recognize \"" + std::string(part) + "\" as a valid key";
}

std::string hotkey_registered_text(std::string_view accel) {
    return "the hotkey \"" + std::string(accel) + "\" is already registered";
}

std::string hotkey_held_text(std::string_view accel) {
    return "the hotkey \"" + std::string(accel) + "\" is held by another program";
}

std::string hotkey_not_registered_text(std::string_view accel) {
    return "the hotkey \"" + std::string(accel) + "\" is not registered";
}

Result<Accelerator> parse_accelerator(std::string_view text) {
    const std::string whole(text);
    // A blank text gets its own error, before splitting would report an empty part.
    if (trim_blanks(text).empty()) return err(kEmptyAcceleratorText);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Every "+" splits, so "Ctrl++" gives the parts "Ctrl", "" and "" and is refused for an empty
    // part. A plus key must be written "Plus".
    while (true) {
        const std::size_t plus = text.find('+', start);
        parts.push_back(trim_blanks(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    for (std::string_view p : parts) {
        // The message quotes the whole text as given, not the trimmed part.
        if (p.empty()) return err(empty_part_text(whole));
    }
    Accelerator acc;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        unsigned bit = 0;
        // The error names the part as written (trimmed), not lower-cased.
        if (!modifier_of(lower(parts[i]), bit)) {
            return err(unknown_modifier_text(parts[i]));
        }
        acc.modifiers |= bit;
    }
    const std::string_view key = parts.back();
    unsigned unused = 0;
    // A last part that is a modifier means the text has no key. For example, "Ctrl+Shift", or
    // "Ctrl" on its own, is refused this way.
    if (modifier_of(lower(key), unused)) return err(no_key_text(whole));
    // On success, key_of writes the keysym straight into the result.
    if (!key_of(key, acc.keysym)) {
        return err(unknown_key_text(key));
    }
    return acc;
}

}  // namespace fw::webview

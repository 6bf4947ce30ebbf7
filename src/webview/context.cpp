/*
 * Turns the manifest's JSON text into an AppContext, checking each field as it goes, and matches
 * window labels against the access list's patterns. Reader's helpers look a key up in an object
 * and return either the value or an error named by the field's path, such as
 * "app.windows[2].width: expected a size in pixels". parse_manifest walks the top-level sections
 * in a fixed order and returns the first error a TRY or TRY_ASSIGN meets. It also runs
 * parse_semver on both version fields, check_url on the development URL and check_pattern on each
 * capability's window patterns. AccessList::allows and label_matches are the only parts here that
 * run after parsing.
 */
#include "webview/context.h"

#include <nlohmann/json.hpp>

namespace fw::webview {

namespace {

using Json = nlohmann::json;

// Accepts only decimal digits, with no leading zero except "0" itself, so "007" fails and "0"
// passes. The limit of 19 digits keeps the result within uint64, since 9999999999999999999 is
// below 2^64. An empty string fails, which is how empty version parts and empty ports are
// rejected.
bool parse_number(std::string_view s, std::uint64_t& out) {
    if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

// A dot-separated list of identifiers made of ASCII letters, digits and '-'. "rc.1" passes;
// "rc..1", ".rc" and "rc." fail because they hold an empty identifier.
bool valid_ident_list(std::string_view s) {
    if (s.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        // When no dot is left, npos as the length takes the rest of the string.
        const std::string_view id = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (id.empty()) return false;
        for (char c : id) {
            const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// The manifest's errors: the path of the field, then what is wrong with it.
constexpr const char* kMissing = "missing";
constexpr const char* kExpectedText = "expected a string";
constexpr const char* kExpectedFlag = "expected true or false";
constexpr const char* kExpectedSize = "expected a size in pixels";
constexpr const char* kExpectedTexts = "expected a list of strings";
constexpr const char* kExpectedList = "expected a list";

// Joins a field's path and its problem, e.g. "package.name" and kExpectedText give "package.name:
// expected a string".
std::string field_error(const std::string& where, const char* problem) { return where + ": " + problem; }

// A loopback or other http(s) URL with a host and an optional port.
Status check_url(const std::string& url) {
    const std::string bad = "invalid development URL \"" + url + "\"";
    std::size_t rest;
    if (url.rfind("http://", 0) == 0) rest = 7;
    else if (url.rfind("https://", 0) == 0) rest = 8;
    else return err(bad + ": expected http:// or https://");
    const std::size_t slash = url.find('/', rest);
    const std::string authority = url.substr(rest, slash == std::string::npos ? slash : slash - rest);
    const std::size_t colon = authority.rfind(':');
    const std::string host = authority.substr(0, colon);
    if (host.empty()) return err(bad + ": no host");
    if (colon != std::string::npos) {
        std::uint64_t port = 0;
        if (!parse_number(authority.substr(colon + 1), port) || port > 65535) return err(bad + ": bad port");
    }
    return {};
}

// Limits patterns to ASCII letters, digits, "-_/:" and the wildcards "*" and "?"; an empty pattern
// is rejected.
Status check_pattern(const std::string& p) {
    if (p.empty()) return err("an empty window label pattern in the access list");
    for (unsigned char c : p) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        c == '-' || c == '_' || c == '/' || c == ':' || c == '*' || c == '?';
        if (!ok) return err("invalid window label pattern \"" + p + "\" in the access list");
    }
    return {};
}

// Stateless helpers. Looking a key up in a value that is not an object gives nullptr, so the field
// counts as missing rather than as mistyped.
class Reader {
public:
    const Json* find(const Json& obj, const char* key) const {
        if (!obj.is_object()) return nullptr;
        auto it = obj.find(key);
        return it == obj.end() ? nullptr : &*it;
    }

    Result<std::string> text(const Json& obj, const char* key, const std::string& where) const {
        const Json* v = find(obj, key);
        if (!v || !v->is_string()) return err(field_error(where + "." + key, kExpectedText));
        return v->get<std::string>();
    }

    // An absent key gives `fallback`, so read_window passes each field's current default, and
    // present non-boolean values are errors.
    Result<bool> flag(const Json& obj, const char* key, bool fallback, const std::string& where) const {
        const Json* v = find(obj, key);
        if (!v) return fallback;
        if (!v->is_boolean()) return err(field_error(where + "." + key, kExpectedFlag));
        return v->get<bool>();
    }

    // An absent key or null gives an empty optional; otherwise only an integer from 0 to 100000 is
    // accepted, so 1.5 or -1 fail.
    Result<std::optional<int>> size(const Json& obj, const char* key, const std::string& where) const {
        const Json* v = find(obj, key);
        if (!v || v->is_null()) return std::optional<int>{};
        if (!v->is_number_integer() || v->get<std::int64_t>() < 0 || v->get<std::int64_t>() > 100000) {
            return err(field_error(where + "." + key, kExpectedSize));
        }
        return std::optional<int>(static_cast<int>(v->get<std::int64_t>()));
    }

    // The key must be an array whose elements are all strings; one non-string element fails the
    // whole list.
    Result<std::vector<std::string>> texts(const Json& obj, const char* key, const std::string& where) const {
        const Json* v = find(obj, key);
        if (!v || !v->is_array()) return err(field_error(where + "." + key, kExpectedTexts));
        std::vector<std::string> out;
        for (const Json& item : *v) {
            if (!item.is_string()) return err(field_error(where + "." + key, kExpectedTexts));
            out.push_back(item.get<std::string>());
        }
        return out;
    }
};

// label, url and title are required. width and height replace the 800x600 defaults only when
// present, and the flags keep WindowConfig's defaults when absent. The empty-label check comes
// last, so a type error in a later field is reported first.
Result<WindowConfig> read_window(const Reader& r, const Json& w, const std::string& where) {
    WindowConfig c;
    TRY_ASSIGN(c.label, r.text(w, "label", where));
    TRY_ASSIGN(c.url, r.text(w, "url", where));
    TRY_ASSIGN(c.title, r.text(w, "title", where));
    TRY_ASSIGN(auto width, r.size(w, "width", where));
    TRY_ASSIGN(auto height, r.size(w, "height", where));
    if (width) c.width = *width;
    if (height) c.height = *height;
    TRY_ASSIGN(c.min_width, r.size(w, "minWidth", where));
    TRY_ASSIGN(c.min_height, r.size(w, "minHeight", where));
    TRY_ASSIGN(c.max_width, r.size(w, "maxWidth", where));
    TRY_ASSIGN(c.max_height, r.size(w, "maxHeight", where));
    TRY_ASSIGN(c.x, r.size(w, "x", where));
    TRY_ASSIGN(c.y, r.size(w, "y", where));
    TRY_ASSIGN(c.center, r.flag(w, "center", c.center, where));
    TRY_ASSIGN(c.resizable, r.flag(w, "resizable", c.resizable, where));
    TRY_ASSIGN(c.decorations, r.flag(w, "decorations", c.decorations, where));
    TRY_ASSIGN(c.visible, r.flag(w, "visible", c.visible, where));
    TRY_ASSIGN(c.always_on_top, r.flag(w, "alwaysOnTop", c.always_on_top, where));
    TRY_ASSIGN(c.skip_taskbar, r.flag(w, "skipTaskbar", c.skip_taskbar, where));
    TRY_ASSIGN(c.drag_drop_enabled, r.flag(w, "dragDropEnabled", c.drag_drop_enabled, where));
    TRY_ASSIGN(c.create, r.flag(w, "create", c.create, where));
    if (c.label.empty()) return err(where + ".label: empty");
    return c;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
    const std::string bad = "invalid version \"" + std::string(text) + "\"";
    SemVer v;
    std::string_view core = text;
    // '+' is split off before '-', so a hyphen inside build metadata stays there: "1.0.0+a-b"
    // gives build "a-b" and no pre-release. "1.2.3-rc.1+abc" gives build "abc", pre "rc.1" and
    // core "1.2.3".
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        if (!valid_ident_list(v.build)) return err(bad);
        core = core.substr(0, plus);
    }
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(core.substr(dash + 1));
        if (!valid_ident_list(v.pre)) return err(bad);
        core = core.substr(0, dash);
    }
    const auto d1 = core.find('.');
    const auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
    if (d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos) return err(bad);
    if (!parse_number(core.substr(0, d1), v.major) || !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
        !parse_number(core.substr(d2 + 1), v.patch)) {
        return err(bad);
    }
    return v;
}

// Example of the backtracking: "a*c" against "abcc" first lets '*' match "b" and 'c' match the
// third character. The pattern then runs out with one label character left, so '*' grows to "bc"
// and the match succeeds.
bool label_matches(std::string_view pattern, std::string_view label) {
    // Iterative glob match with backtracking to the last "*".
    std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
    while (l < label.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
            ++p;
            ++l;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = l;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            l = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Nothing is allowed unless granted. A grant applies when it names the command exactly and one of
// its patterns matches the label, and any such grant suffices; an empty list allows nothing.
bool AccessList::allows(std::string_view command, std::string_view label) const {
    for (const Grant& g : grants_) {
        bool has = false;
        for (const auto& c : g.commands) has = has || c == command;
        if (!has) continue;
        for (const auto& w : g.windows) {
            if (label_matches(w, label)) return true;
        }
    }
    return false;
}

// Linear search returning the first window with that label. The pointer points into `windows` and
// does not survive the vector growing.
const WindowConfig* AppContext::window(std::string_view label) const {
    for (const auto& w : windows) {
        if (w.label == label) return &w;
    }
    return nullptr;
}

Result<AppContext> parse_manifest(std::string_view json) {
    // With exceptions off, a syntax error yields a discarded value instead of throwing.
    const Json root = Json::parse(json, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return err("the manifest is no JSON object");
    Reader r;
    AppContext ctx;
    TRY_ASSIGN(ctx.product_name, r.text(root, "productName", "manifest"));
    TRY_ASSIGN(ctx.version, r.text(root, "version", "manifest"));
    // The version is kept as written, and the parse only has to succeed.
    TRY_ASSIGN(ctx.semver, parse_semver(ctx.version));
    TRY_ASSIGN(ctx.identifier, r.text(root, "identifier", "manifest"));

    // package, build, app and app.security are required sections; bundle is optional, but when
    // present its icon list is required.
    const Json* pkg = r.find(root, "package");
    if (!pkg) return err(field_error("manifest.package", kMissing));
    TRY_ASSIGN(ctx.package.name, r.text(*pkg, "name", "package"));
    TRY_ASSIGN(auto pkg_version, r.text(*pkg, "version", "package"));
    TRY_ASSIGN(ctx.package.version, parse_semver(pkg_version));
    TRY_ASSIGN(ctx.package.authors, r.text(*pkg, "authors", "package"));
    TRY_ASSIGN(ctx.package.description, r.text(*pkg, "description", "package"));
    TRY_ASSIGN(ctx.package.package_name, r.text(*pkg, "packageName", "package"));

    const Json* build = r.find(root, "build");
    if (!build) return err(field_error("manifest.build", kMissing));
    TRY_ASSIGN(ctx.dev_url, r.text(*build, "devUrl", "build"));
    TRY(check_url(ctx.dev_url));
    TRY_ASSIGN(ctx.frontend_dist, r.text(*build, "frontendDist", "build"));

    if (const Json* bundle = r.find(root, "bundle")) {
        TRY_ASSIGN(ctx.bundle_icons, r.texts(*bundle, "icon", "bundle"));
    }

    const Json* app = r.find(root, "app");
    if (!app) return err(field_error("manifest.app", kMissing));
    const Json* windows = r.find(*app, "windows");
    if (!windows || !windows->is_array()) return err(field_error("app.windows", kExpectedList));
    for (std::size_t i = 0; i < windows->size(); ++i) {
        TRY_ASSIGN(auto w, read_window(r, (*windows)[i], "app.windows[" + std::to_string(i) + "]"));
        // Checked against the windows read so far, before this one is added, so the second
        // occurrence of a label is the one reported.
        if (ctx.window(w.label)) return err("app.windows: the label \"" + w.label + "\" appears twice");
        ctx.windows.push_back(std::move(w));
    }

    const Json* security = r.find(*app, "security");
    if (!security) return err(field_error("app.security", kMissing));
    // An absent or null csp leaves the optional empty; any other non-string value is an error.
    if (const Json* csp = r.find(*security, "csp"); csp && !csp->is_null()) {
        if (!csp->is_string()) return err("app.security.csp: expected a string or null");
        ctx.csp = csp->get<std::string>();
    }
    const Json* caps = r.find(*security, "capabilities");
    if (!caps || !caps->is_array()) return err(field_error("app.security.capabilities", kExpectedList));
    // Each capability needs both a windows list and a permissions list. Only the patterns are
    // checked, and the permission names are kept as written, so a misspelled command never
    // matches. Grants are added in manifest order.
    for (const Json& cap : *caps) {
        AccessList::Grant g;
        TRY_ASSIGN(g.windows, r.texts(cap, "windows", "capability"));
        TRY_ASSIGN(g.commands, r.texts(cap, "permissions", "capability"));
        for (const auto& p : g.windows) TRY(check_pattern(p));
        ctx.access.add(std::move(g));
    }
    return ctx;
}

}  // namespace fw::webview

// The application context: everything the webview layer needs to run the
// program, fixed before the event loop starts and only read afterwards —
// identity, package information, build settings, the window list with every
// window option, the security settings with the access list of the
// framework's own commands, the built-in page table with its script hashes
// and the window icon. parse_manifest reads the compiled-in manifest text
// (JSON); the program adds the page table and the icon.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pages/page_table.h"
#include "util/result.h"

namespace fw::webview {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre, build;  // the parts after "-" and "+", empty when absent

    bool operator==(const SemVer&) const = default;
};

// "1.2.3", "1.2.3-rc.1+abc"; numbers without leading zeros.
Result<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// One window record. Sizes are logical pixels; options not in the manifest
// keep the framework's defaults below.
struct WindowConfig {
    std::string label;
    std::string url;  // a path in the page table, without the leading "/"
    std::string title;
    int width = 800, height = 600;
    std::optional<int> min_width, min_height, max_width, max_height;
    std::optional<int> x, y;
    bool center = false;
    bool resizable = true;
    bool decorations = true;
    bool visible = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool drag_drop_enabled = true;
    bool create = true;
};

// Which of the framework's own ("plugin:") commands a window may call. Each
// grant names commands and the window-label patterns ("*" matches any run of
// characters, "?" one character) it holds for.
class AccessList {
public:
    struct Grant {
        std::vector<std::string> commands;
        std::vector<std::string> windows;
    };

    void add(Grant g) { grants_.push_back(std::move(g)); }
    bool allows(std::string_view command, std::string_view label) const;

private:
    std::vector<Grant> grants_;
};

bool label_matches(std::string_view pattern, std::string_view label);

// Read from the manifest, checked, and never used at run time: product_name,
// version, semver, package, dev_url, frontend_dist (the build reads it from
// the manifest itself), bundle_icons, csp and script_hashes, and each
// window's drag_drop_enabled (files dropped on a window always reach its
// page, webview/file_drop.h).
struct AppContext {
    std::string product_name;
    std::string version;  // as written; `semver` is its parsed form
    SemVer semver;
    std::string identifier;
    PackageInfo package;

    std::string dev_url;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;

    std::vector<WindowConfig> windows;

    std::optional<std::string> csp;  // none: no content security policy
    AccessList access;

    std::span<const pages::PageEntry> pages;
    std::vector<std::string> script_hashes;

    std::span<const unsigned char> window_icon_rgba;  // rows top to bottom, 4 bytes a pixel
    int window_icon_width = 0;
    int window_icon_height = 0;

    const WindowConfig* window(std::string_view label) const;
};

// Reads the manifest text. Fails with a description of the first field that
// is missing, of the wrong type or unparsable (the version, the development
// URL, a window label pattern of the access list).
Result<AppContext> parse_manifest(std::string_view json);

}  // namespace fw::webview

// How the web views paint. On a machine without a usable GPU (Mesa's software
// rasteriser only) WebKit's GL compositing spends about a second of CPU time
// compiling shaders before the first page shows; painting without it draws the
// same page sooner. Machines with a GPU keep WebKit's defaults.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace fw::webview {

inline constexpr const char* kCompositingModeVar = "WEBKIT_DISABLE_COMPOSITING_MODE";

// Whether an environment switch is set the way Mesa reads booleans
// ("1", "true", "yes", "y", any case).
bool env_flag_on(const char* value);

// Whether `dri` holds a render node (renderD*) that can be opened.
bool has_openable_render_node(const std::filesystem::path& dri);

// The value to give WEBKIT_DISABLE_COMPOSITING_MODE, or none to leave it:
// a value the user set stays; otherwise "1" when GL would be software only
// (LIBGL_ALWAYS_SOFTWARE on, or no render node that opens).
std::optional<std::string> compositing_override(const char* user_value, const char* libgl_always_software,
                                                bool render_node);

// Applies compositing_override to this process's environment; call it before
// GTK and WebKit start.
void choose_compositing_mode(const std::filesystem::path& dri = "/dev/dri");

}  // namespace fw::webview

/*
 * Decides, from the environment and the render nodes under a DRI directory, whether WebKit's
 * compositing is turned off. choose_compositing_mode reads the user's setting and
 * LIBGL_ALWAYS_SOFTWARE, probes for an openable render node, and lets compositing_override pick
 * the value it writes.
 */
#include "webview/rendering.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <strings.h>

namespace fw::webview {

bool env_flag_on(const char* value) {
    if (!value) return false;
    for (const char* yes : {"1", "true", "yes", "y"}) {
        // The comparison ignores case, so "TRUE" or "Yes" count as on; null, "0" or any other text
        // is off.
        if (strcasecmp(value, yes) == 0) return true;
    }
    return false;
}

bool has_openable_render_node(const std::filesystem::path& dri) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dri, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        if (it->path().filename().string().rfind("renderD", 0) != 0) continue;
        // Only opening read-write counts the node as usable, and the descriptor is closed at once;
        // a directory that cannot be read gives false.
        const int fd = open(it->path().c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            return true;
        }
    }
    return false;
}

std::optional<std::string> compositing_override(const char* user_value, const char* libgl_always_software,
                                                bool render_node) {
    if (user_value) return std::nullopt;
    if (env_flag_on(libgl_always_software) || !render_node) return std::string("1");
    return std::nullopt;
}

void choose_compositing_mode(const std::filesystem::path& dri) {
    const char* user = std::getenv(kCompositingModeVar);
    if (user) return;
    const char* software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    // The probe is skipped when software GL is forced, since the answer is "1" either way.
    const bool node = !env_flag_on(software) && has_openable_render_node(dri);
    if (auto value = compositing_override(user, software, node)) setenv(kCompositingModeVar, value->c_str(), 0);
}

}  // namespace fw::webview

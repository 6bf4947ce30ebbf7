/*
 * Resolves the home folder and the app config folder from the environment, falling back to the
 * user database for the home folder.
 */
#include "platform/config_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace fw {

Result<std::filesystem::path> resolve_home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
        return std::filesystem::path(pw->pw_dir);
    }
    return err(kNoHomeText);
}

Result<std::filesystem::path> resolve_app_config_dir() {
    // A relative or empty XDG_CONFIG_HOME is ignored, and the home folder's .config joined with
    // kAppIdentifier is used instead.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && xdg[0] == '/') {
        return std::filesystem::path(xdg) / kAppIdentifier;
    }
    TRY_ASSIGN(auto home, resolve_home_dir());
    return home / ".config" / kAppIdentifier;
}

}  // namespace fw

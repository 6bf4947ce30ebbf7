// Where the per-user settings live: $XDG_CONFIG_HOME (else $HOME/.config)
// joined with the application identifier. Shared by the real and the test
// application handle.
#pragma once

#include <filesystem>

#include "util/app_identity.h"
#include "util/result.h"

namespace fw {

Result<std::filesystem::path> resolve_app_config_dir();

// The user's profile folder ($HOME).
Result<std::filesystem::path> resolve_home_dir();
inline constexpr const char* kNoHomeText = "could not resolve the home folder";

}  // namespace fw

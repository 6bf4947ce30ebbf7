// Where the per-user settings live: $XDG_CONFIG_HOME (else $HOME/.config)
// joined with the application identifier. Shared by the real and the test
// application handle.
#pragma once

#include <filesystem>

#include "util/result.h"

namespace fw {

inline constexpr const char* kAppIdentifier = "com.ferrowyn.dev";

Result<std::filesystem::path> resolve_app_config_dir();

// The user's profile folder ($HOME).
Result<std::filesystem::path> resolve_home_dir();

}  // namespace fw

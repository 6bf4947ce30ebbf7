// The small settings files of the app config folder (hotkey.txt, lock.hash,
// location.txt): where each lies and how its text is read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/app_handle.h"

namespace fw {

// The app config folder (created with its parents; a failure shows only when
// the file is used) joined with `name`; none when the folder cannot be
// resolved.
std::optional<std::filesystem::path> settings_file_path(AppHandle& app, const char* name);

// The file's text trimmed of white space; none when it is missing,
// unreadable, not UTF-8 or empty after trimming.
std::optional<std::string> read_settings_text(const std::filesystem::path& path);

}  // namespace fw

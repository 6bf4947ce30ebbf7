// The small settings files of the app config folder (hotkey.txt, lock.hash,
// location.txt, ai.json): where each lies and how its text is read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/app_handle.h"
#include "util/result.h"

namespace fw {

// The app config folder (created with its parents; a failure shows only when
// the file is used) joined with `name`; none when the folder cannot be
// resolved.
std::optional<std::filesystem::path> settings_file_path(AppHandle& app, const char* name);

// No settings file comes near this; a longer one is not read.
inline constexpr std::size_t kSettingsFileLimit = std::size_t{1} << 20;

// The whole content of a settings file. Only a regular file of at most
// kSettingsFileLimit bytes is read, and it is opened without waiting, so a
// named pipe, a device, a folder or a huge file fails at once with the
// operating system's text instead of hanging or filling the memory.
Result<std::string> read_settings_file(const std::filesystem::path& path);

// The file's text (read_settings_file) trimmed of white space; none when it
// is missing, unreadable, not UTF-8 or empty after trimming.
std::optional<std::string> read_settings_text(const std::filesystem::path& path);

}  // namespace fw

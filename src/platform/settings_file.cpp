/*
 * Finds and reads the settings files of the app config folder. A path is the folder plus a name,
 * and a read is bounded by kSettingsFileLimit before the text is checked and trimmed.
 */
#include "platform/settings_file.h"

#include <system_error>

#include "util/fs.h"
#include "util/text.h"

namespace fw {

namespace fs = std::filesystem;

std::optional<fs::path> settings_file_path(AppHandle& app, const char* name) {
    auto dir = app.app_config_dir();
    if (!dir) return std::nullopt;
    (void)create_private_dirs(*dir);  // a failure shows when the file is used
    return *dir / name;
}

Result<std::string> read_settings_file(const fs::path& path) {
    return read_regular_file(path, kSettingsFileLimit);
}

std::optional<std::string> read_settings_text(const fs::path& path) {
    auto text = read_settings_file(path);
    // A read error and invalid UTF-8 both give none, the same as an empty file.
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    std::string trimmed = trim_unicode(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

}  // namespace fw

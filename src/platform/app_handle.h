// The application handle: everything a command needs from the desktop.
//
// Commands never include GTK or talk to the display; they reach windows,
// events, the configuration folder, the folder picker, the opener, the global
// hotkey service and the credential store through this interface. The webview
// layer implements it for the real program; tests use TestAppHandle, which
// records what it was asked and can be told to fail.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace fw {

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // The per-user application configuration folder
    // ($XDG_CONFIG_HOME/com.ferrowyn.dev, else ~/.config/com.ferrowyn.dev).
    // Only resolved: callers create it when they need it.
    virtual Result<std::filesystem::path> app_config_dir() = 0;

    // Windows, by label ("main", "quickcapture"). Every operation may fail;
    // a label with no window fails as well.
    virtual bool has_window(std::string_view label) = 0;
    virtual Result<bool> window_is_visible(std::string_view label) = 0;
    virtual Status window_show(std::string_view label) = 0;
    virtual Status window_hide(std::string_view label) = 0;
    virtual Status window_center(std::string_view label) = 0;
    virtual Status window_focus(std::string_view label) = 0;

    // Events: `payload_json` is one JSON value as text ("null" for none).
    virtual Status emit_to(std::string_view label, std::string_view event,
                           std::string_view payload_json) = 0;
    virtual Status emit_all(std::string_view event, std::string_view payload_json) = 0;

    // Blocking native folder picker: the chosen folder, or none when cancelled.
    virtual std::optional<std::filesystem::path> pick_folder() = 0;

    // Hands a path or link to the desktop's opener; does not wait for it.
    virtual Status open_path(const std::string& target) = 0;

    // Global hotkey service. Errors carry the service's description.
    virtual Status register_hotkey(const std::string& accel) = 0;
    virtual Status unregister_hotkey(const std::string& accel) = 0;

    // The per-user credential store entry of the application (the AI key).
    // get: the value, or none when there is no entry.
    virtual Result<std::optional<std::string>> secret_get() = 0;
    virtual Status secret_set(const std::string& value) = 0;
    virtual Status secret_delete() = 0;
};

// The framework's answer to a command call that the program's command handler
// does not take, since no command has that name. The webview layer answers
// with it, and so do the harnesses that stand in for the framework in tests.
inline std::string command_not_found_text(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

}  // namespace fw

// The quick-capture hotkey: the start-up registration (the saved accelerator,
// then a fixed fallback list), the settings file hotkey.txt, the handler that
// toggles the quick-capture window, and the commands active_hotkey and
// set_hotkey. The registration itself belongs to the desktop's hotkey service,
// reached through the application handle.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_handle.h"
#include "main/hotkey_state.h"
#include "util/result.h"

namespace fw {

inline constexpr std::array<const char*, 5> DEFAULT_HOTKEYS = {
    "CmdOrCtrl+Alt+Space", "CmdOrCtrl+Shift+Space", "CmdOrCtrl+Alt+G", "CmdOrCtrl+Shift+G",
    "CmdOrCtrl+Alt+J",
};

inline constexpr const char* kHotkeyFileName = "hotkey.txt";
inline constexpr const char* kNoHotkeyLine = "全局热键候选全部被占用，捕捉小窗热键未启用";
// set_hotkey's errors: an accelerator that is empty after trimming, and the
// prefix of the service's refusal.
inline constexpr const char* kInvalidHotkeyText = "无效的热键";
inline constexpr const char* kHotkeyRefusedPrefix = "热键被占用或无效：";

// The app config folder (created when missing; a failure is ignored) joined
// with hotkey.txt; none when the folder cannot be resolved.
std::optional<std::filesystem::path> hotkey_file_path(AppHandle& app);

// The trimmed content of hotkey.txt, or none when missing, unreadable, not
// UTF-8 or empty after trimming.
std::optional<std::string> load_saved_hotkey(AppHandle& app);

// Registers the first candidate that the service accepts (the saved text,
// then DEFAULT_HOTKEYS) and returns it. When none works, writes the one
// standard-error line and returns none. Never touches hotkey.txt.
std::optional<std::string> register_startup_hotkey(AppHandle& app);

// The hotkey service's handler: a press toggles the quick-capture window, a
// release does nothing.
void on_global_shortcut(AppHandle& app, std::string_view accel, bool pressed);

std::optional<std::string> active_hotkey(HotkeyState& state);
Status set_hotkey(const std::string& accel, AppHandle& app, HotkeyState& state);

}  // namespace fw

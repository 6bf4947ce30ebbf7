/*
 * Registers the global quick-capture hotkey and keeps it current. At start-up the saved
 * accelerator is tried before the fixed fallbacks, and a press of the registered key toggles the
 * quick-capture window; set_hotkey swaps the registration and records the accepted text in
 * HotkeyState and hotkey.txt, so the next start tries it first.
 */
#include "main/hotkey.h"

#include <cstdio>
#include <system_error>
#include <vector>

#include "main/quick_capture.h"
#include "platform/settings_file.h"
#include "util/fs.h"
#include "util/startup_marks.h"
#include "util/text.h"

namespace fw {

namespace fs = std::filesystem;

std::optional<fs::path> hotkey_file_path(AppHandle& app) {
    return settings_file_path(app, kHotkeyFileName);
}

std::optional<std::string> load_saved_hotkey(AppHandle& app) {
    const auto path = hotkey_file_path(app);
    return path ? read_settings_text(*path) : std::nullopt;
}

std::optional<std::string> register_startup_hotkey(AppHandle& app) {
    std::vector<std::string> candidates;
    // The saved text goes first, so a key the user chose wins over the defaults; a saved text
    // equal to a default is simply tried twice.
    if (auto saved = load_saved_hotkey(app)) candidates.push_back(std::move(*saved));
    for (const char* d : DEFAULT_HOTKEYS) candidates.emplace_back(d);
    for (const auto& accel : candidates) {
        if (app.register_hotkey(accel).ok()) {
            mark_startup("set-up: hotkey registered");
            return accel;
        }
    }
    mark_startup("set-up: no hotkey");
    std::fprintf(stderr, "%s\n", kNoHotkeyLine);
    std::fflush(stderr);
    return std::nullopt;
}

void on_global_shortcut(AppHandle& app, std::string_view, bool pressed) {
    if (pressed) toggle_quick_window(app);
}

std::optional<std::string> active_hotkey(HotkeyState& state) { return state.get(); }

Status set_hotkey(const std::string& accel, AppHandle& app, HotkeyState& state) {
    const std::string trimmed = trim_unicode(accel);
    if (trimmed.empty()) return err(kInvalidHotkeyText);
    const std::optional<std::string> old = state.get();
    // The old key is released first so that registering the same accelerator again can succeed; on
    // refusal it is registered back, and failures of either step are ignored.
    if (old) (void)app.unregister_hotkey(*old);
    if (auto st = app.register_hotkey(trimmed); !st.ok()) {
        if (old) (void)app.register_hotkey(*old);
        return err(kHotkeyRefusedPrefix + st.error());
    }
    (void)state.set(trimmed);
    if (auto path = hotkey_file_path(app)) (void)write_file_atomic(*path, trimmed);
    return {};
}

}  // namespace fw

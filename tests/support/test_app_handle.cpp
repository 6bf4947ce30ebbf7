#include "support/test_app_handle.h"

#include <sstream>

#include "platform/config_dir.h"

namespace fw {

TestAppHandle::TestAppHandle(std::filesystem::path config_dir) : config_dir_(std::move(config_dir)) {
    windows["main"].visible = true;
    windows["quickcapture"].visible = false;
}

Result<std::filesystem::path> TestAppHandle::app_config_dir() {
    std::lock_guard<std::recursive_mutex> l(mu);
    if (config_dir_error) return err(*config_dir_error);
    if (config_dir_.empty()) return resolve_app_config_dir();
    return config_dir_;
}

bool TestAppHandle::has_window(std::string_view label) {
    std::lock_guard<std::recursive_mutex> l(mu);
    return windows.find(label) != windows.end();
}

#define FW_WINDOW_OR_FAIL(label)                                      \
    std::lock_guard<std::recursive_mutex> l(mu);                      \
    auto it = windows.find(label);                                    \
    if (it == windows.end()) return err("window not found");          \
    if (fail_windows) return err("window operation failed")

Result<bool> TestAppHandle::window_is_visible(std::string_view label) {
    FW_WINDOW_OR_FAIL(label);
    if (fail_visibility_query) return err("visibility query failed");
    return it->second.visible;
}

Status TestAppHandle::window_show(std::string_view label) {
    FW_WINDOW_OR_FAIL(label);
    it->second.visible = true;
    ++it->second.shown;
    return {};
}

Status TestAppHandle::window_hide(std::string_view label) {
    FW_WINDOW_OR_FAIL(label);
    it->second.visible = false;
    ++it->second.hidden;
    return {};
}

Status TestAppHandle::window_center(std::string_view label) {
    FW_WINDOW_OR_FAIL(label);
    ++it->second.centered;
    return {};
}

Status TestAppHandle::window_focus(std::string_view label) {
    FW_WINDOW_OR_FAIL(label);
    ++it->second.focused;
    return {};
}

Status TestAppHandle::emit_to(std::string_view label, std::string_view event, std::string_view payload) {
    std::function<void(const RecordedEvent&)> cb;
    RecordedEvent ev{std::string(label), std::string(event), std::string(payload)};
    {
        std::lock_guard<std::recursive_mutex> l(mu);
        if (fail_events) return err("event could not be sent");
        events.push_back(ev);
        cb = on_event;
    }
    if (cb) cb(ev);
    return {};
}

Status TestAppHandle::emit_all(std::string_view event, std::string_view payload) {
    return emit_to("*", event, payload);
}

std::optional<std::filesystem::path> TestAppHandle::pick_folder() {
    std::lock_guard<std::recursive_mutex> l(mu);
    ++picker_calls;
    if (picker_answers.empty()) return std::nullopt;
    auto answer = picker_answers.front();
    picker_answers.erase(picker_answers.begin());
    return answer;
}

Status TestAppHandle::open_path(const std::string& target) {
    std::lock_guard<std::recursive_mutex> l(mu);
    if (open_error) return err(*open_error);
    opened.push_back(target);
    return {};
}

Status check_accelerator_syntax(const std::string& accel) {
    static const std::set<std::string> modifiers = {"CmdOrCtrl", "CommandOrControl", "Ctrl", "Control",
                                                    "Alt", "Shift", "Super", "Meta"};
    std::vector<std::string> parts;
    std::stringstream ss(accel);
    std::string part;
    while (std::getline(ss, part, '+')) parts.push_back(part);
    if (parts.empty() || accel.back() == '+') return err("Couldn't recognize \"" + accel + "\" as a valid key");
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (!modifiers.count(parts[i])) return err("Couldn't recognize \"" + parts[i] + "\" as a valid modifier");
    }
    const std::string& key = parts.back();
    const bool letter = key.size() == 1 && ((key[0] >= 'A' && key[0] <= 'Z') || (key[0] >= '0' && key[0] <= '9'));
    const bool named = key == "Space" || key == "Enter" || (key.size() >= 2 && key[0] == 'F' &&
                                                            key.find_first_not_of("0123456789", 1) == std::string::npos);
    if (!letter && !named) return err("Couldn't recognize \"" + key + "\" as a valid key");
    return {};
}

Status TestAppHandle::register_hotkey(const std::string& accel) {
    std::lock_guard<std::recursive_mutex> l(mu);
    hotkey_log.push_back("register " + accel);
    TRY(check_accelerator_syntax(accel));
    if (taken_hotkeys.count(accel) || registered_hotkeys.count(accel)) {
        return err("hotkey " + accel + " is already registered");
    }
    registered_hotkeys.insert(accel);
    return {};
}

Status TestAppHandle::unregister_hotkey(const std::string& accel) {
    std::lock_guard<std::recursive_mutex> l(mu);
    hotkey_log.push_back("unregister " + accel);
    if (!registered_hotkeys.erase(accel)) return err("hotkey " + accel + " is not registered");
    return {};
}

Result<std::optional<std::string>> TestAppHandle::secret_get() {
    std::lock_guard<std::recursive_mutex> l(mu);
    if (secret_read_error) return err(*secret_read_error);
    return secret;
}

Status TestAppHandle::secret_set(const std::string& value) {
    std::lock_guard<std::recursive_mutex> l(mu);
    if (secret_write_error) return err(*secret_write_error);
    secret = value;
    return {};
}

Status TestAppHandle::secret_delete() {
    std::lock_guard<std::recursive_mutex> l(mu);
    if (secret_write_error) return err(*secret_write_error);
    secret.reset();
    return {};
}

}  // namespace fw

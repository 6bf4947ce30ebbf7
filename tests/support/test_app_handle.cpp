/*
 * Implements the application handle as plain in-memory state. Each method except the constructor
 * locks the recursive mutex mu, directly or through emit_to. It then checks any failure switch or
 * error text a test has set, and only then changes or reads the public records: windows, events,
 * opened paths, picker answers, hotkeys and the secret. The window methods share one
 * lookup-and-fail prelude through FW_WINDOW_OR_FAIL. Hotkeys are compared as parsed accelerators
 * rather than as texts. emit_to copies the on_event callback under the lock and runs it after the
 * lock is released.
 */
#include "support/test_app_handle.h"

#include "platform/config_dir.h"
#include "webview/accelerator.h"

namespace fw {

// The two window labels exist from the start, main shown and quickcapture hidden; window calls on
// any other label fail unless a test adds it to windows.
TestAppHandle::TestAppHandle(std::filesystem::path config_dir) : config_dir_(std::move(config_dir)) {
    windows["main"].visible = true;
    windows["quickcapture"].visible = false;
}

Result<std::filesystem::path> TestAppHandle::app_config_dir() {
    std::lock_guard<std::recursive_mutex> l(mu);
    // A set error text wins over both the given folder and the resolved one.
    if (config_dir_error) return err(*config_dir_error);
    // An empty path, the constructor's default, falls back to the program's own resolution.
    if (config_dir_.empty()) return resolve_app_config_dir();
    return config_dir_;
}

bool TestAppHandle::has_window(std::string_view label) {
    std::lock_guard<std::recursive_mutex> l(mu);
    return windows.find(label) != windows.end();
}

// Declares the guard l and the iterator it in the caller's scope, so the method body goes on using
// both. An unknown label is reported before fail_windows is looked at, so fail_windows only
// affects windows that exist.
#define FW_WINDOW_OR_FAIL(label)                                      \
    std::lock_guard<std::recursive_mutex> l(mu);                      \
    auto it = windows.find(label);                                    \
    if (it == windows.end()) return err("window not found");          \
    if (fail_windows) return err("window operation failed")

Result<bool> TestAppHandle::window_is_visible(std::string_view label) {
    FW_WINDOW_OR_FAIL(label);
    // Only the visibility query has this extra switch; show, hide, center and focus ignore it.
    if (fail_visibility_query) return err("visibility query failed");
    return it->second.visible;
}

Status TestAppHandle::window_show(std::string_view label) {
    FW_WINDOW_OR_FAIL(label);
    it->second.visible = true;
    // Counted even when the window is already visible, so tests can see repeated shows.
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
    // The callback is copied under the lock and run after the lock is released, so mu is not held
    // while test code runs.
    std::function<void(const RecordedEvent&)> cb;
    RecordedEvent ev{std::string(label), std::string(event), std::string(payload)};
    {
        std::lock_guard<std::recursive_mutex> l(mu);
        // A refused send is neither recorded nor passed to the callback.
        if (fail_events) return err("event could not be sent");
        events.push_back(ev);
        cb = on_event;
    }
    if (cb) cb(ev);
    return {};
}

Status TestAppHandle::emit_all(std::string_view event, std::string_view payload) {
    // A broadcast is recorded as one event with target "*", not as one event per window.
    return emit_to("*", event, payload);
}

std::optional<std::filesystem::path> TestAppHandle::pick_folder() {
    std::lock_guard<std::recursive_mutex> l(mu);
    ++picker_calls;
    // Answers are consumed in order. Every call counts in picker_calls, including a cancel from an
    // empty queue, and a queued nullopt is also a cancel.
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

// The hotkeys are texts, checked by the program's own parser; two texts that
// name the same combination ("Ctrl+K", "CmdOrCtrl+K") are one key grab, as
// on the X server.
namespace {

// Parses every held text on each call; a held text that does not parse is skipped, never treated
// as a match.
bool same_combination(const std::set<std::string>& accels, const webview::Accelerator& acc) {
    for (const std::string& other : accels) {
        auto parsed = webview::parse_accelerator(other);
        if (parsed && *parsed == acc) return true;
    }
    return false;
}

}  // namespace

Status TestAppHandle::register_hotkey(const std::string& accel) {
    std::lock_guard<std::recursive_mutex> l(mu);
    // Logged before parsing, so even an unreadable text appears in hotkey_log.
    hotkey_log.push_back("register " + accel);
    TRY_ASSIGN(webview::Accelerator acc, webview::parse_accelerator(accel));
    // This program's own registrations are checked before those held elsewhere, so "CmdOrCtrl+K"
    // after "Ctrl+K" gets the already-registered text.
    if (same_combination(registered_hotkeys, acc)) return err(webview::hotkey_registered_text(accel));
    if (same_combination(taken_hotkeys, acc)) return err(webview::hotkey_held_text(accel));
    // The text is stored as given, not normalized, so unregistering has to match it by text or by
    // parsed combination.
    registered_hotkeys.insert(accel);
    return {};
}

Status TestAppHandle::unregister_hotkey(const std::string& accel) {
    std::lock_guard<std::recursive_mutex> l(mu);
    hotkey_log.push_back("unregister " + accel);
    // An exact text match is tried first. Otherwise the first stored text that parses to the same
    // combination is removed, so "Ctrl+K" can undo a "CmdOrCtrl+K" registration.
    if (registered_hotkeys.erase(accel)) return {};
    if (auto acc = webview::parse_accelerator(accel)) {
        for (auto it = registered_hotkeys.begin(); it != registered_hotkeys.end(); ++it) {
            auto parsed = webview::parse_accelerator(*it);
            if (parsed && *parsed == *acc) {
                // Returning right after the erase means the invalidated iterator is never
                // advanced.
                registered_hotkeys.erase(it);
                return {};
            }
        }
    }
    // Also reached when the given text itself does not parse.
    return err(webview::hotkey_not_registered_text(accel));
}

Result<std::optional<std::string>> TestAppHandle::secret_get() {
    std::lock_guard<std::recursive_mutex> l(mu);
    if (secret_read_error) return err(*secret_read_error);
    return secret;
}

Status TestAppHandle::secret_set(const std::string& value) {
    std::lock_guard<std::recursive_mutex> l(mu);
    // Set and delete share one error switch, so a test cannot make only one of them fail.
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

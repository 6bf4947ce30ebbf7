// TestAppHandle: an application handle for tests and the command harness. It
// keeps windows, hotkeys and the credential entry in memory, records every
// request (events, opened paths, picker calls) and can be told to fail any
// of them. Hotkeys go through the program's own accelerator parser
// (webview/accelerator.h) and fail with the hotkey service's texts.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/app_handle.h"

namespace fw {

struct RecordedEvent {
    std::string target;  // a window label, or "*" for every window
    std::string event;
    std::string payload;
};

struct TestWindow {
    bool visible = false;
    int shown = 0;
    int hidden = 0;
    int centered = 0;
    int focused = 0;
};

class TestAppHandle : public AppHandle {
public:
    // `config_dir` empty: resolve it like the real program does.
    explicit TestAppHandle(std::filesystem::path config_dir = {});

    Result<std::filesystem::path> app_config_dir() override;
    bool has_window(std::string_view label) override;
    Result<bool> window_is_visible(std::string_view label) override;
    Status window_show(std::string_view label) override;
    Status window_hide(std::string_view label) override;
    Status window_center(std::string_view label) override;
    Status window_focus(std::string_view label) override;
    Status emit_to(std::string_view label, std::string_view event, std::string_view payload) override;
    Status emit_all(std::string_view event, std::string_view payload) override;
    std::optional<std::filesystem::path> pick_folder() override;
    Status open_path(const std::string& target) override;
    Status register_hotkey(const std::string& accel) override;
    Status unregister_hotkey(const std::string& accel) override;
    Result<std::optional<std::string>> secret_get() override;
    Status secret_set(const std::string& value) override;
    Status secret_delete() override;

    // --- controls and records (guarded by mu; lock it when reading from a test thread) ---
    std::recursive_mutex mu;
    std::optional<std::string> config_dir_error;  // app_config_dir fails with this
    std::map<std::string, TestWindow, std::less<>> windows;
    bool fail_windows = false;
    bool fail_visibility_query = false;
    bool fail_events = false;
    std::vector<RecordedEvent> events;
    std::function<void(const RecordedEvent&)> on_event;  // called for every event sent
    std::vector<std::optional<std::filesystem::path>> picker_answers;  // popped front; empty = cancel
    int picker_calls = 0;
    std::vector<std::string> opened;
    std::optional<std::string> open_error;
    std::set<std::string> registered_hotkeys;
    std::set<std::string> taken_hotkeys;  // held by "another program"
    std::vector<std::string> hotkey_log;  // "register X" / "unregister X"
    std::optional<std::string> secret;
    std::optional<std::string> secret_read_error;
    std::optional<std::string> secret_write_error;

private:
    std::filesystem::path config_dir_;
};

}  // namespace fw

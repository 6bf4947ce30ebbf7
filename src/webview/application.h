// Our small desktop application framework over GTK 3 and WebKitGTK: the
// application builder (services, the set-up step, the command handler), and
// Desktop, the running application, which is the program's real application
// handle. This header includes no GTK; the GTK side lives in the .cpp files
// of this folder.
//
// Builder::run, on the calling (main) thread: initialises GTK, creates every
// window of the context in list order (a visible window loads its page from
// the page table, served on the application's own scheme, at once; a hidden
// one once the visible windows have drawn theirs, or when it is shown first),
// starts the services, runs the set-up step and then the GTK event loop until
// no window is left.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_handle.h"
#include "util/result.h"
#include "util/shared_text.h"
#include "webview/context.h"

namespace fw::webview {

class Desktop;

// The error texts of Desktop and its services.
inline constexpr const char* kWindowNotFoundPrefix = "window not found: ";  // + the label
inline constexpr const char* kNoMonitorText = "no monitor to centre the window on";
inline constexpr const char* kNoHotkeyServiceText = "the global hotkey service is not running";
inline constexpr const char* kNoOpenerText = "xdg-open could not be started";
inline constexpr const char* kHotkeysNeedX11Text = "global hotkeys need an X11 display";
// "cannot open the X11 display" with the DISPLAY value, or "(DISPLAY is not set)".
std::string no_display_text(const char* display);
// The hotkey service's refusals, each naming the accelerator as given (the
// ones that need no display are in webview/accelerator.h).
std::string no_key_makes_text(std::string_view accel);
std::string hotkey_grab_failed_text(std::string_view accel, int x_error);

// Receives the one reply of a call: ok with the JSON text of the value, or
// not ok with the JSON text of the error. May be called from any thread. The
// text is shared, not copied: a large reply reaches the page's reply bodies as
// the buffer the command wrote (or kept).
using Reply = std::function<void(bool ok, SharedText json)>;

// The program's command handler, given the label of the window whose page
// sent the call: returns false when it has no command of that name (the
// framework then answers "Command {} not found").
using CommandHandler =
    std::function<bool(std::string_view window, std::string name, nlohmann::json args, Reply reply, Desktop& app)>;

using SetupStep = std::function<void(Desktop& app)>;

// An add-on service. start() runs on the event-loop thread after the windows
// exist and before the set-up step.
class Service {
public:
    virtual ~Service() = default;
    virtual void start(Desktop&) {}
};

// The native dialog service: a folder chooser, modal to the application's
// windows. No event loop runs inside it: the dialog is shown, the event loop
// goes on (the pages' messages, the engine's timers), and the answer comes
// when the dialog closes.
class DialogService : public Service {
public:
    using FolderChosen = std::function<void(std::optional<std::filesystem::path>)>;

    // Shows the folder chooser and returns at once. `done` gets the chosen
    // folder's path, or none when the dialog is closed without a choice, on
    // the event-loop thread. Event-loop thread only.
    void show_folder_picker(Desktop& app, FolderChosen done);
};

// The global hotkey service: passive key grabs on the X11 root window.
// Every registered accelerator calls the handler on the event-loop thread,
// once when pressed (key repeat while held is dropped) and once when released.
class GlobalHotkeyService : public Service {
public:
    using Handler = std::function<void(AppHandle& app, std::string_view accel, bool pressed)>;

    GlobalHotkeyService(std::vector<std::string> hotkeys, Handler handler);
    ~GlobalHotkeyService() override;

    void start(Desktop& app) override;  // registers the hotkeys given at creation

    // Errors: the accelerator cannot be parsed, no key of the keyboard makes
    // it, this service already holds it, or another X client holds it.
    Status register_hotkey(const std::string& accel);
    Status unregister_hotkey(const std::string& accel);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

class Builder {
public:
    Builder();
    Builder& add_service(std::unique_ptr<Service> service);
    Builder& setup(SetupStep step);
    Builder& invoke_handler(CommandHandler handler);

    // Runs the application; returns when its event loop ends. Fails when the
    // display cannot be opened.
    Status run(AppContext context);

private:
    std::vector<std::unique_ptr<Service>> services_;
    SetupStep setup_;
    CommandHandler handler_;
};

// The running application and the real application handle. Its operations
// may be called from any thread; those that touch GTK run on the event-loop
// thread (the caller waits for them). pick_folder waits for the user: called
// off the event-loop thread it shows the folder chooser there and waits until
// it is closed; the event-loop thread itself cannot wait for the user without
// running the loop inside the call, so there it shows nothing and answers
// none (the program's dispatcher runs it on its ordered worker).
class Desktop final : public AppHandle {
public:
    ~Desktop() override;

    Result<std::filesystem::path> app_config_dir() override;
    bool has_window(std::string_view label) override;
    Result<bool> window_is_visible(std::string_view label) override;
    Status window_show(std::string_view label) override;
    Status window_hide(std::string_view label) override;
    Status window_center(std::string_view label) override;
    Status window_focus(std::string_view label) override;
    Status emit_to(std::string_view label, std::string_view event, std::string_view payload_json) override;
    Status emit_all(std::string_view event, std::string_view payload_json) override;
    std::optional<std::filesystem::path> pick_folder() override;
    Status open_path(const std::string& target) override;
    Status register_hotkey(const std::string& accel) override;
    Status unregister_hotkey(const std::string& accel) override;
    Result<std::optional<std::string>> secret_get() override;
    Status secret_set(const std::string& value) override;
    Status secret_delete() override;

    const AppContext& context() const;

    template <class S>
    S* service() const {
        for (const auto& s : services_) {
            if (auto* p = dynamic_cast<S*>(s.get())) return p;
        }
        return nullptr;
    }

    // Runs `fn` on the event-loop thread without waiting for it.
    void post(std::function<void()> fn);

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    friend class Builder;
    Desktop(AppContext context, std::vector<std::unique_ptr<Service>> services, CommandHandler handler);

    std::unique_ptr<Impl> impl_;
    std::vector<std::unique_ptr<Service>> services_;
};

}  // namespace fw::webview

// The rest of the application handle: the folder chooser, the system opener,
// the global hotkeys (through their services) and the secret in the system's
// credential store.
#include <sys/stat.h>

#include "secret/secret_store.h"
#include "webview/desktop_impl.h"

namespace fw::webview {

std::optional<std::filesystem::path> Desktop::pick_folder() {
    auto* dialogs = service<DialogService>();
    if (!dialogs || impl_->on_loop_thread()) return std::nullopt;
    // Shown on the event-loop thread, which goes on while this thread waits for the answer.
    auto answer = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
    std::future<std::optional<std::filesystem::path>> chosen = answer->get_future();
    post([this, dialogs, answer] {
        dialogs->show_folder_picker(*this, [answer](std::optional<std::filesystem::path> path) {
            answer->set_value(std::move(path));
        });
    });
    return chosen.get();
}

Status Desktop::open_path(const std::string& target) {
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(target.c_str()), nullptr};
    GPid pid = 0;
    GError* error = nullptr;
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                                G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    // The opened program makes its files as the user's umask says, not the program's own.
    const auto restore_umask = [](gpointer mask) { ::umask(static_cast<mode_t>(GPOINTER_TO_UINT(mask))); };
    if (!g_spawn_async(nullptr, argv, nullptr, flags, restore_umask, GUINT_TO_POINTER(impl_->user_umask), &pid,
                       &error)) {
        std::string why = error && error->message ? error->message : kNoOpenerText;
        if (error) g_error_free(error);
        return err(why);
    }
    // Reaped by the event loop when it ends; nobody waits for it.
    g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
    return {};
}

Status Desktop::register_hotkey(const std::string& accel) {
    auto* hotkeys = service<GlobalHotkeyService>();
    if (!hotkeys) return err(kNoHotkeyServiceText);
    return impl_->sync([&] { return hotkeys->register_hotkey(accel); });
}

Status Desktop::unregister_hotkey(const std::string& accel) {
    auto* hotkeys = service<GlobalHotkeyService>();
    if (!hotkeys) return err(kNoHotkeyServiceText);
    return impl_->sync([&] { return hotkeys->unregister_hotkey(accel); });
}

Result<std::optional<std::string>> Desktop::secret_get() { return secret_store_read(); }

Status Desktop::secret_set(const std::string& value) { return secret_store_write(value); }

Status Desktop::secret_delete() { return secret_store_delete(); }

}  // namespace fw::webview

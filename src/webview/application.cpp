#include <sys/stat.h>

#include <cstdlib>

#include "webview/desktop_impl.h"
#include "util/startup_marks.h"
#include "webview/rendering.h"

namespace fw::webview {

std::string no_display_text(const char* display) {
    return std::string("cannot open the X11 display") +
           (display && *display ? " \"" + std::string(display) + "\"" : " (DISPLAY is not set)");
}

std::string no_key_makes_text(std::string_view accel) {
    return "no key of the keyboard makes \"" + std::string(accel) + "\"";
}

std::string hotkey_grab_failed_text(std::string_view accel, int x_error) {
    return "the hotkey \"" + std::string(accel) + "\" could not be grabbed (X error " + std::to_string(x_error) + ")";
}

Builder::Builder() = default;

Builder& Builder::add_service(std::unique_ptr<Service> service) {
    services_.push_back(std::move(service));
    return *this;
}

Builder& Builder::setup(SetupStep step) {
    setup_ = std::move(step);
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

Status Builder::run(AppContext context) {
    // Global hotkeys are X11 key grabs, so the windows live on X11 as well.
    mark_startup("builder: run");
    gdk_set_allowed_backends("x11");
    choose_compositing_mode();
    const bool gtk_up = gtk_init_check(nullptr, nullptr);
    mark_startup("builder: GTK started");
    if (!gtk_up) {
        return err(no_display_text(std::getenv("DISPLAY")));
    }
    Desktop app(std::move(context), std::move(services_), std::move(handler_));
    Desktop::Impl& impl = app.impl();
    // The engine's processes (network and web) inherit the program's umask
    // and make their data and cache files with it: while the program runs it
    // is 077, so that they are the owner's alone. The program's own files have
    // modes of their own, and the system opener gets the user's umask back.
    impl.user_umask = ::umask(077);
    struct UmaskBack {
        mode_t mask;
        ~UmaskBack() { ::umask(mask); }
    } umask_back{impl.user_umask};
    impl.create_web_context();
    mark_startup("builder: web context made");
    for (const WindowConfig& w : impl.context.windows) {
        if (w.create) impl.create_window(w);
    }
    // With no visible window to wait for, the hidden ones load now; otherwise
    // at the latest after ten seconds, should a visible page never finish.
    if (impl.visible_loads == 0) impl.start_deferred_loads();
    else {
        g_timeout_add_seconds(10, [](gpointer data) {
            static_cast<Desktop::Impl*>(data)->start_deferred_loads();
            return G_SOURCE_REMOVE;
        }, &impl);
    }
    mark_startup("builder: windows made");
    for (auto& service : app.services_) service->start(app);
    if (setup_) setup_(app);
    mark_startup("builder: set-up done, event loop");
    if (!impl.windows.empty()) gtk_main();
    return {};
}

// --- the native dialog service ---------------------------------------------------

namespace {

struct FolderPick {
    DialogService::FolderChosen done;
};

void on_folder_picker_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pick = static_cast<FolderPick*>(data);
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = std::filesystem::path(name);
            g_free(name);
        }
    }
    DialogService::FolderChosen done = std::move(pick->done);
    g_signal_handlers_disconnect_by_data(dialog, pick);
    delete pick;
    gtk_native_dialog_destroy(dialog);
    g_object_unref(dialog);  // the signal's emission holds its own reference until it returns
    done(std::move(chosen));
}

}  // namespace

void DialogService::show_folder_picker(Desktop& app, FolderChosen done) {
    Desktop::Impl& impl = app.impl();
    GtkWindow* parent = nullptr;
    for (auto& [label, w] : impl.windows) {
        if (!w->window || !gtk_widget_get_visible(w->window)) continue;
        if (!parent || gtk_window_is_active(GTK_WINDOW(w->window))) parent = GTK_WINDOW(w->window);
    }
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                               "_Select", "_Cancel");
    // GTK would open in its "Recent" view, which lists no folders.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_folder_picker_response), new FolderPick{std::move(done)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace fw::webview

// Desktop's life: its private state made and taken down, the web context the
// windows share (data folders, the application's scheme, the window icon),
// and the tasks posted to the event-loop thread. The windows, the bridge, the
// pages' loads, events and the other services of the application handle each
// have a file of their own in this folder.
#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "platform/config_dir.h"
#include "util/fs.h"
#include "util/startup_marks.h"
#include "util/token.h"
#include "webview/bridge.h"
#include "webview/desktop_impl.h"

namespace fw::webview {

namespace {

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// $XDG_<kind>_HOME (absolute), else $HOME/<fallback>, joined with the identifier.
std::filesystem::path xdg_dir(const char* var, const char* fallback, const std::string& identifier) {
    if (const char* v = std::getenv(var); v && v[0] == '/') return std::filesystem::path(v) / identifier;
    auto home = resolve_home_dir();
    const std::filesystem::path base = home ? *home : std::filesystem::temp_directory_path();
    return base / fallback / identifier;
}

// The engine's folder of the program: made 0700 when missing, and what an
// earlier run left there with looser modes (the engine's processes once
// followed the umask) taken back to the owner: folders 0700, files without
// any bits for group and others. Links are left alone.
void make_engine_dir_private(const std::filesystem::path& dir) {
    if (!create_private_dirs(dir)) return;
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec))) return;
    ::chmod(dir.c_str(), kPrivateDirMode);
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || (st.st_mode & 077) == 0) continue;
        if (S_ISDIR(st.st_mode)) ::chmod(it->path().c_str(), kPrivateDirMode);
        else if (S_ISREG(st.st_mode)) ::chmod(it->path().c_str(), st.st_mode & 0700);
    }
}

}  // namespace

Desktop::Impl::~Impl() {
    for (auto& [label, w] : windows) {
        if (w->window) {
            g_signal_handlers_disconnect_by_data(w->window, w.get());
            gtk_widget_destroy(w->window);
        }
        if (w->content) {
            g_signal_handlers_disconnect_by_data(w->content, w.get());
            g_object_unref(w->content);
        }
    }
    windows.clear();
    for (auto& [entry, bytes] : served) {
        if (bytes) g_bytes_unref(bytes);
    }
    if (icon) g_object_unref(icon);
    if (web) g_object_unref(web);
}

void Desktop::Impl::post(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), delete_posted);
}

WebWindow* Desktop::Impl::find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
}

void Desktop::Impl::create_web_context() {
    const std::string data = xdg_dir("XDG_DATA_HOME", ".local/share", context.identifier).string();
    const std::string cache = xdg_dir("XDG_CACHE_HOME", ".cache", context.identifier).string();
    // What the engine writes there later is private through the umask that
    // Builder::run sets for the engine's processes.
    make_engine_dir_private(data);
    make_engine_dir_private(cache);
    WebKitWebsiteDataManager* store = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    web = webkit_web_context_new_with_website_data_manager(store);
    g_object_unref(store);
    webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const std::string scheme(kScheme);
    webkit_web_context_register_uri_scheme(web, scheme.c_str(), serve_app_scheme, this, nullptr);
    g_signal_connect(web, "initialize-web-extensions",
                     G_CALLBACK(+[](WebKitWebContext*, gpointer) { mark_startup("web process launching"); }),
                     nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    if (!context.window_icon_rgba.empty() && context.window_icon_width > 0 && context.window_icon_height > 0 &&
        context.window_icon_rgba.size() >= static_cast<std::size_t>(context.window_icon_width) *
                                               static_cast<std::size_t>(context.window_icon_height) * 4) {
        icon = gdk_pixbuf_new_from_data(context.window_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                        context.window_icon_width, context.window_icon_height,
                                        context.window_icon_width * 4, nullptr, nullptr);
    }
}

Desktop::Desktop(AppContext context, std::vector<std::unique_ptr<Service>> services, CommandHandler handler)
    : impl_(std::make_unique<Impl>()), services_(std::move(services)) {
    impl_->self = this;
    impl_->context = std::move(context);
    impl_->handler = std::move(handler);
    impl_->bridge_token = random_token();
    impl_->loop_thread = std::this_thread::get_id();
}

Desktop::~Desktop() {
    services_.clear();
    impl_.reset();
}

const AppContext& Desktop::context() const { return impl_->context; }

Result<std::filesystem::path> Desktop::app_config_dir() { return resolve_app_config_dir(); }

void Desktop::post(std::function<void()> fn) { Impl::post(std::move(fn)); }

}  // namespace fw::webview

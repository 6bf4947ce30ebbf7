// The windows: each made from its configuration with its web view (its
// visible page loading at once, a hidden one waiting its turn), its record
// dropped when GTK destroys it, and the window operations of the application
// handle. Until a window's page is there, a show and what follows it (centring,
// focus, events) wait in the window's queue and are done in order once it is.
// A key press a view hands back after its window was hidden still reaches the
// view (see KeyHandbacks).
#include "util/startup_marks.h"
#include "webview/bridge.h"
#include "webview/context_menu.h"
#include "webview/desktop_impl.h"
#include "webview/file_drop.h"
#include "webview/image_paste.h"
#include "webview/undo_keys.h"

#include <gdk/gdkx.h>
// Xlib's macro would replace our result type.
#undef Status

#include <array>

namespace fw::webview {

namespace {

void on_window_destroyed(GtkWidget*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    Desktop::Impl* impl = w->owner;
    auto it = impl->windows.find(w->config.label);
    if (it != impl->windows.end()) {
        // The widgets are being destroyed by GTK; only our record goes.
        it->second->window = nullptr;
        it->second->view = nullptr;
        std::unique_ptr<WebWindow> gone = std::move(it->second);
        impl->windows.erase(it);
        if (gone->content) {
            g_signal_handlers_disconnect_by_data(gone->content, gone.get());
            g_object_unref(gone->content);
        }
    }
    if (impl->windows.empty()) gtk_main_quit();
}

// A key press that the page did not take is handed back by the web view to
// GTK, for the window's own keys: the view marks that the next press it gets
// is that hand-back, to be passed on rather than sent to the page again. GTK
// drops a key press for a window that is no longer viewable, so a hand-back
// that comes after its window was hidden never reaches the view; the mark
// stays, and the first key typed after the next show is passed on instead of
// reaching the page. The hotkey does that: it hides the quick window while the
// page still has its Ctrl and Alt presses. A key snooper sees every key event
// before GTK drops it; a press the snooper saw going to a viewable window of
// ours that comes again once the window is hidden is such a hand-back, and
// goes to the view's own handler, which takes the mark.
struct KeyHandbacks {
    struct Seen {
        GdkWindow* window = nullptr;
        guint32 time = 0;
        guint16 keycode = 0;
        guint state = 0;
    };
    std::array<Seen, 16> seen{};
    std::size_t next = 0;

    static WebKitWebView* view_of(GdkWindow* window) {
        gpointer owner = nullptr;
        gdk_window_get_user_data(window, &owner);
        if (!owner || !GTK_IS_WINDOW(owner)) return nullptr;
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(owner));
        return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
    }

    static gint snoop(GtkWidget*, GdkEventKey* event, gpointer data) {
        auto* self = static_cast<KeyHandbacks*>(data);
        // Only modifier presses: those are what a page leaves untaken (the
        // hotkey's Ctrl and Alt), and any other key goes its own way (a
        // paste's held keys are handed on by image_paste).
        if (event->type != GDK_KEY_PRESS || !event->window || !event->is_modifier) return FALSE;
        WebKitWebView* view = view_of(event->window);
        if (!view) return FALSE;
        if (gdk_window_is_viewable(event->window)) {
            self->seen[self->next++ % self->seen.size()] = {event->window, event->time, event->hardware_keycode,
                                                           event->state};
            return FALSE;
        }
        for (Seen& s : self->seen) {
            if (s.window != event->window || s.time != event->time || s.keycode != event->hardware_keycode ||
                s.state != event->state)
                continue;
            s = {};
            GtkWidgetClass* klass = GTK_WIDGET_GET_CLASS(view);
            if (klass->key_press_event) klass->key_press_event(GTK_WIDGET(view), event);
            return TRUE;
        }
        return FALSE;
    }

    static void install() {
        static KeyHandbacks handbacks;
        static bool installed = false;
        if (installed) return;
        installed = true;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_key_snooper_install(snoop, &handbacks);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
};

}  // namespace

void Desktop::Impl::create_window(const WindowConfig& config) {
    auto owned = std::make_unique<WebWindow>();
    WebWindow* w = owned.get();
    w->owner = this;
    w->config = config;
    make_content_manager(*w);

    // Each view has a web process of its own, so that a page stopped in a
    // script dialog (or busy) never stops the other window's page; both share
    // the web context and so its data manager (local storage, the caches).
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                           w->content, nullptr));
    connect_navigation(*w);
    if (config.visible) connect_first_draw(*w);
    connect_startup_marks(*w);
    // The engine hands the page neither a pasted image nor dropped files on X11.
    attach_image_paste(w->view);
    attach_file_drop(w->view);
    // Editing items only: the engine's menu would offer Reload and the like.
    attach_context_menu(w->view);
    // Nor undo and redo keys.
    attach_undo_keys(w->view);

    GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    w->window = GTK_WIDGET(win);
    gtk_window_set_title(win, config.title.c_str());
    gtk_window_set_default_size(win, config.width, config.height);
    gtk_window_set_resizable(win, config.resizable);
    if (!config.resizable) gtk_widget_set_size_request(GTK_WIDGET(w->view), config.width, config.height);
    GdkGeometry geometry{};
    int hints = 0;
    if (config.min_width || config.min_height) {
        geometry.min_width = config.min_width.value_or(0);
        geometry.min_height = config.min_height.value_or(0);
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_width || config.max_height) {
        geometry.max_width = config.max_width.value_or(G_MAXINT);
        geometry.max_height = config.max_height.value_or(G_MAXINT);
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints) gtk_window_set_geometry_hints(win, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    if (config.x && config.y) gtk_window_move(win, *config.x, *config.y);
    else if (config.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(win, config.decorations);
    gtk_window_set_keep_above(win, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, config.skip_taskbar);
    if (icon) gtk_window_set_icon(win, icon);

    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
    g_signal_connect(win, "destroy", G_CALLBACK(on_window_destroyed), w);
    gtk_widget_show(GTK_WIDGET(w->view));

    KeyHandbacks::install();
    windows.emplace(config.label, std::move(owned));
    mark_startup(config.label + ": window made");
    if (config.visible) {
        ++visible_loads;
        webkit_web_view_load_uri(w->view, page_url(config.url).c_str());
        mark_startup(config.label + ": page load requested");
        gtk_widget_show(w->window);
    } else {
        deferred_loads.push_back(config.label);
        gtk_widget_realize(w->window);
    }
}

void Desktop::Impl::release_held(WebWindow& w) {
    if (!w.show_held) return;
    w.show_held = false;
    for (auto& step : std::exchange(w.held, {})) step();
}

bool Desktop::has_window(std::string_view label) {
    return impl_->sync([&] { return impl_->find(label) != nullptr; });
}

#define FW_WINDOW_OR_FAIL(w, label)                       \
    WebWindow* w = impl_->find(label);                    \
    if (!w || !w->window) return err(kWindowNotFoundPrefix + std::string(label))

Result<bool> Desktop::window_is_visible(std::string_view label) {
    return impl_->sync([&]() -> Result<bool> {
        FW_WINDOW_OR_FAIL(w, label);
        return w->show_held || gtk_widget_get_visible(w->window);
    });
}

Status Desktop::window_show(std::string_view label) {
    return impl_->sync([&]() -> Status {
        FW_WINDOW_OR_FAIL(w, label);
        if (!w->page_ready) {
            if (!w->show_held) {
                w->show_held = true;
                w->held.push_back([w] { gtk_widget_show(w->window); });
            }
            impl_->start_load_now(*w);
            return {};
        }
        gtk_widget_show(w->window);
        return {};
    });
}

Status Desktop::window_hide(std::string_view label) {
    return impl_->sync([&]() -> Status {
        FW_WINDOW_OR_FAIL(w, label);
        // A show still waiting for the page is called off with what it held.
        w->show_held = false;
        w->held.clear();
        gtk_widget_hide(w->window);
        return {};
    });
}

Status Desktop::window_center(std::string_view label) {
    return impl_->sync([&]() -> Status {
        FW_WINDOW_OR_FAIL(w, label);
        if (w->show_held) {
            w->held.push_back([this, label = std::string(label)] { (void)window_center(label); });
            return {};
        }
        GtkWindow* win = GTK_WINDOW(w->window);
        GdkDisplay* display = gtk_widget_get_display(w->window);
        GdkWindow* gdk = gtk_widget_get_window(w->window);
        GdkMonitor* monitor = nullptr;
        if (gdk && gtk_widget_get_visible(w->window)) monitor = gdk_display_get_monitor_at_window(display, gdk);
        if (!monitor) monitor = gdk_display_get_primary_monitor(display);
        if (!monitor) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return err(kNoMonitorText);
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        int width = 0, height = 0;
        gtk_window_get_size(win, &width, &height);
        const int x = area.x + (area.width - width) / 2;
        const int y = area.y + (area.height - height) / 2;
        gtk_window_move(win, x, y);
        // GTK skips a move to the place it asked for last time, even when the
        // window was dragged away since; move the native window as well.
        if (gdk) gdk_window_move(gdk, x, y);
        return {};
    });
}

Status Desktop::window_focus(std::string_view label) {
    return impl_->sync([&]() -> Status {
        FW_WINDOW_OR_FAIL(w, label);
        if (w->show_held) {
            w->held.push_back([this, label = std::string(label)] { (void)window_focus(label); });
            return {};
        }
        // Presented with the time of the latest user input, the hotkey's
        // press included: without a window manager the X server ignores a
        // focus change older than the last one (another program's, say), and
        // a window manager weighs the time against the focused window's.
        guint32 time = 0;
        if (GDK_IS_X11_DISPLAY(gtk_widget_get_display(w->window))) {
            time = gdk_x11_display_get_user_time(gtk_widget_get_display(w->window));
        }
        const std::uint32_t hotkey = impl_->hotkey_time;
        if (hotkey && (time == GDK_CURRENT_TIME || static_cast<std::int32_t>(hotkey - time) > 0)) time = hotkey;
        gtk_window_present_with_time(GTK_WINDOW(w->window), time);
        if (w->view) gtk_widget_grab_focus(GTK_WIDGET(w->view));
        return {};
    });
}

#undef FW_WINDOW_OR_FAIL

}  // namespace fw::webview

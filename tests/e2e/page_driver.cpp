// ferrowyn-e2e-app: the real program with one more service, a page driver
// for the end-to-end tests. Each line on standard input is
//     {"id": <n>, "window": "<label>", "js": "<body of an async function>"}
// and is run in that window's page; each result comes back on standard output
// as {"id": <n>, "ok": <bool>, "value": <returned value or thrown error>}.
// A line with "ui": true in place of "js" reads what the program's side of
// that window shows instead of its page:
//     {"script_dialogs": <n>, "context_menus": <n>, "menu": [<item>…]}
// the number of script dialogs and of context menus the window's web view
// has asked for so far (counted whether or not anything was shown), and the
// items of the popup menu on the screen now, each {"label", "sensitive",
// "x", "y", "width", "height"} in screen pixels (mnemonic marks removed;
// separators left out), or [] when no menu is shown.
// The line {"started": true} comes when the event loop has begun: the
// windows exist and the set-up step (the store, the global hotkey) is done.
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "main/run_app.h"
#include "support/desktop/page_eval.h"

namespace {

std::mutex g_out;

void write_line(const std::string& line) {
    std::lock_guard<std::mutex> l(g_out);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Signal emissions per web view, counted on the event-loop thread by an
// emission hook, which runs whatever the program's own handlers answer.
std::map<GtkWidget*, int> g_context_menus;
std::map<GtkWidget*, int> g_script_dialogs;

gboolean count_emission(GSignalInvocationHint*, guint n, const GValue* params, gpointer data) {
    auto* counts = static_cast<std::map<GtkWidget*, int>*>(data);
    if (n > 0 && G_VALUE_HOLDS_OBJECT(&params[0])) ++(*counts)[GTK_WIDGET(g_value_get_object(&params[0]))];
    return TRUE;
}

// The web view inside the top-level window titled `title`, or null.
GtkWidget* view_of(const std::string& title) {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l && !found; l = l->next) {
        GtkWindow* win = GTK_WINDOW(l->data);
        const char* t = gtk_window_get_title(win);
        if (!t || title != t) continue;
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(win));
        if (child && WEBKIT_IS_WEB_VIEW(child)) found = child;
    }
    g_list_free(all);
    return found;
}

std::string without_mnemonics(const char* label) {
    std::string out;
    for (const char* c = label ? label : ""; *c; ++c) {
        if (*c == '_' && c[1] == '_') out += *++c;
        else if (*c != '_') out += *c;
    }
    return out;
}

// The items of every popup menu shown now.
nlohmann::json shown_menu_items() {
    nlohmann::json items = nlohmann::json::array();
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        GtkWidget* top = GTK_WIDGET(l->data);
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(top));
        if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(top)) continue;
        GdkWindow* gdk = gtk_widget_get_window(top);
        int ox = 0, oy = 0;
        if (gdk) gdk_window_get_origin(gdk, &ox, &oy);
        GList* children = gtk_container_get_children(GTK_CONTAINER(child));
        for (GList* c = children; c; c = c->next) {
            GtkWidget* item = GTK_WIDGET(c->data);
            if (!GTK_IS_MENU_ITEM(item) || GTK_IS_SEPARATOR_MENU_ITEM(item) || !gtk_widget_get_visible(item)) continue;
            int x = 0, y = 0;
            gtk_widget_translate_coordinates(item, top, 0, 0, &x, &y);
            GtkAllocation a;
            gtk_widget_get_allocation(item, &a);
            items.push_back({{"label", without_mnemonics(gtk_menu_item_get_label(GTK_MENU_ITEM(item)))},
                             {"sensitive", static_cast<bool>(gtk_widget_is_sensitive(item))},
                             {"x", ox + x},
                             {"y", oy + y},
                             {"width", a.width},
                             {"height", a.height}});
        }
        g_list_free(children);
    }
    g_list_free(all);
    return items;
}

std::string title_of(fw::webview::Desktop& app, const std::string& label) {
    for (const auto& w : app.context().windows) {
        if (w.label == label) return w.title;
    }
    return {};
}

class PageDriver : public fw::webview::Service {
public:
    void start(fw::webview::Desktop& app) override {
        g_signal_add_emission_hook(g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW), 0, count_emission,
                                   &g_context_menus, nullptr);
        g_signal_add_emission_hook(g_signal_lookup("script-dialog", WEBKIT_TYPE_WEB_VIEW), 0, count_emission,
                                   &g_script_dialogs, nullptr);
        app.post([] { write_line("{\"started\":true}"); });
        std::thread([&app] {
            std::string line;
            while (std::getline(std::cin, line)) {
                auto req = nlohmann::json::parse(line, nullptr, false);
                if (req.is_discarded() || !req.is_object()) continue;
                const auto id = req.value("id", nlohmann::json());
                const std::string window = req.value("window", "main");
                if (req.value("ui", false)) {
                    app.post([&app, id, window] {
                        GtkWidget* view = view_of(title_of(app, window));
                        const nlohmann::json value = {{"script_dialogs", view ? g_script_dialogs[view] : 0},
                                                      {"context_menus", view ? g_context_menus[view] : 0},
                                                      {"menu", shown_menu_items()}};
                        write_line("{\"id\":" + id.dump() + ",\"ok\":" + (view ? "true" : "false") +
                                   ",\"value\":" + value.dump() + "}");
                    });
                    continue;
                }
                fw::driver::eval_in_page(app, window, req.value("js", ""), [id](bool ok, std::string json) {
                    write_line("{\"id\":" + id.dump() + ",\"ok\":" + (ok ? "true" : "false") + ",\"value\":" +
                               json + "}");
                });
            }
        }).detach();
    }
};

}  // namespace

int main() { return fw::run_app_with(std::make_unique<PageDriver>()); }

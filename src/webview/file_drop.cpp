#include "webview/file_drop.h"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fw::webview {

namespace {

// A dropped image larger than this goes to the page without its bytes.
constexpr goffset kMaxDroppedImage = goffset{256} << 20;

// Notes in the page whether the engine's own drop held files: -1 none seen
// since the last look, else the number of files of the last one.
constexpr const char* kDropWatch =
    "window.__ferrowynEngineDrop = -1;"
    "addEventListener('drop', (e) => {"
    " if (e.isTrusted) window.__ferrowynEngineDrop = e.dataTransfer ? e.dataTransfer.files.length : 0;"
    "}, true);";

struct DropState {
    WebKitWebView* view = nullptr;  // null once the view is gone
    GdkDragContext* drag = nullptr;  // the drag whose list is known (compared only)
    std::vector<std::string> uris;
    GdkDragContext* dropped = nullptr;  // the drag dropped at (x, y), its list still to come
    int x = 0, y = 0;
};

using State = std::shared_ptr<DropState>;

// One dropped file as the page gets it.
struct DroppedFile {
    std::string name, type;
    std::string base64;  // the bytes of an image; empty for any other file
};

std::vector<DroppedFile> read_files(const std::vector<std::string>& uris) {
    std::vector<DroppedFile> out;
    for (const std::string& uri : uris) {
        gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
        if (!path) continue;
        struct stat st {};
        if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
            g_free(path);
            continue;
        }
        DroppedFile f;
        gchar* name = g_filename_display_basename(path);
        f.name = name;
        g_free(name);
        gchar* content_type = g_content_type_guess(path, nullptr, 0, nullptr);
        gchar* mime = content_type ? g_content_type_get_mime_type(content_type) : nullptr;
        f.type = mime ? mime : "";
        g_free(mime);
        g_free(content_type);
        if (f.type.rfind("image/", 0) == 0 && st.st_size <= kMaxDroppedImage) {
            gchar* bytes = nullptr;
            gsize length = 0;
            if (g_file_get_contents(path, &bytes, &length, nullptr)) {
                gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes), length);
                f.base64 = b64;
                g_free(b64);
                g_free(bytes);
            } else {
                f.type.clear();  // unreadable: the page skips it
            }
        }
        g_free(path);
        out.push_back(std::move(f));
    }
    return out;
}

// Dispatches a drop event holding `files` at (x, y), unless the engine's own
// drop there held files already or did not happen.
std::string drop_script(const std::vector<DroppedFile>& files, int x, int y) {
    nlohmann::json list = nlohmann::json::array();
    for (const DroppedFile& f : files) list.push_back({f.name, f.type, f.base64});
    return "(() => { const seen = window.__ferrowynEngineDrop; window.__ferrowynEngineDrop = -1;"
           " if (seen !== 0) return;"
           " const data = new DataTransfer();"
           " for (const [name, type, b64] of " +
           list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           ") { const bin = atob(b64); const bytes = new Uint8Array(bin.length);"
           " for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);"
           " data.items.add(new File([bytes], name, { type })); }"
           " const x = " + std::to_string(x) + ", y = " + std::to_string(y) + ";"
           " const target = document.elementFromPoint(x, y) || document.body;"
           " target.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true,"
           " composed: true, clientX: x, clientY: y })); })()";
}

// After the engine has handed its drop to the page.
void hand_over_later(const State& state) {
    auto* held = new State(state);
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) {
            const State& s = *static_cast<State*>(data);
            if (!s->view) return G_SOURCE_REMOVE;
            std::vector<DroppedFile> files = read_files(s->uris);
            s->uris.clear();
            s->drag = nullptr;
            if (files.empty()) return G_SOURCE_REMOVE;
            const std::string script = drop_script(files, s->x, s->y);
            webkit_web_view_evaluate_javascript(s->view, script.c_str(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<State*>(data); });
}

std::vector<std::string> file_uris(GtkSelectionData* selection) {
    std::vector<std::string> out;
    gchar** uris = gtk_selection_data_get_uris(selection);
    for (gchar** u = uris; u && *u; ++u) {
        if (g_str_has_prefix(*u, "file:")) out.emplace_back(*u);
    }
    g_strfreev(uris);
    return out;
}

void on_data(GtkWidget*, GdkDragContext* drag, gint, gint, GtkSelectionData* selection, guint, guint,
             gpointer data) {
    const State& s = *static_cast<State*>(data);
    if (!selection || gtk_selection_data_get_length(selection) <= 0) return;
    gchar* target = gdk_atom_name(gtk_selection_data_get_target(selection));
    const bool uri_list = target && std::string(target) == "text/uri-list";
    g_free(target);
    if (!uri_list) return;
    s->drag = drag;
    s->uris = file_uris(selection);
    if (s->dropped == drag) {
        s->dropped = nullptr;
        hand_over_later(s);
    }
}

gboolean on_drop(GtkWidget*, GdkDragContext* drag, gint x, gint y, guint, gpointer data) {
    const State& s = *static_cast<State*>(data);
    s->x = x;
    s->y = y;
    if (s->drag == drag) hand_over_later(s);
    else s->dropped = drag;  // the engine asks for the list now
    return FALSE;            // the engine handles the drop as ever
}

}  // namespace

void attach_file_drop(WebKitWebView* view) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    WebKitUserScript* watch = webkit_user_script_new(kDropWatch, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, watch);
    webkit_user_script_unref(watch);

    auto* state = new State(std::make_shared<DropState>());
    (*state)->view = view;
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), state);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), state);
    g_signal_connect_data(
        view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) { (*static_cast<State*>(data))->view = nullptr; }),
        state, +[](gpointer data, GClosure*) { delete static_cast<State*>(data); }, static_cast<GConnectFlags>(0));
}

}  // namespace fw::webview

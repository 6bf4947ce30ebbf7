#include "webview/file_drop.h"

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "webview/file_drop_reader.h"

namespace fw::webview {

namespace {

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

// The files of `uris` as the reader takes them: each local path with its
// name as shown and the type that the name gives (nothing is opened here).
std::vector<DropEntry> drop_entries(const std::vector<std::string>& uris) {
    std::vector<DropEntry> out;
    for (const std::string& uri : uris) {
        gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
        if (!path) continue;
        DropEntry e;
        e.path = path;
        gchar* name = g_filename_display_basename(path);
        e.name = name;
        g_free(name);
        gchar* content_type = g_content_type_guess(path, nullptr, 0, nullptr);
        gchar* mime = content_type ? g_content_type_get_mime_type(content_type) : nullptr;
        e.type = mime ? mime : "";
        g_free(mime);
        g_free(content_type);
        g_free(path);
        out.push_back(std::move(e));
    }
    return out;
}

// Dispatches a drop event holding the files at (x, y), unless the engine's
// own drop there held files already or did not happen. The event's
// `ferrowynLeftOut` is the number of images the bounds of a drop left out.
// Each image's bytes are let go once they are in the script.
std::string drop_script(DropContents contents, int x, int y) {
    std::string list = "[";
    for (DroppedFile& f : contents.files) {
        if (list.size() > 1) list += ',';
        list += nlohmann::json::array({f.name, f.type}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        list.pop_back();
        list += ",\"";
        gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(f.bytes.data()), f.bytes.size());
        list += b64;
        g_free(b64);
        std::string().swap(f.bytes);
        list += "\"]";
    }
    list += ']';
    return "(() => { const seen = window.__ferrowynEngineDrop; window.__ferrowynEngineDrop = -1;"
           " if (seen !== 0) return;"
           " const data = new DataTransfer();"
           " for (const [name, type, b64] of " + list +
           ") { const bin = atob(b64); const bytes = new Uint8Array(bin.length);"
           " for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);"
           " data.items.add(new File([bytes], name, { type })); }"
           " const x = " + std::to_string(x) + ", y = " + std::to_string(y) + ";"
           " const target = document.elementFromPoint(x, y) || document.body;"
           " const drop = new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true,"
           " composed: true, clientX: x, clientY: y });"
           " drop.ferrowynLeftOut = " + std::to_string(contents.left_out) + ";"
           " target.dispatchEvent(drop); })()";
}

// Once the engine has handed its drop to the page: the files are read on a
// thread of their own, so that nothing a dropped name leads to can hold up
// the event loop, and the page gets them back on the event loop.
void hand_over_later(const State& state) {
    struct Job {
        State state;
        std::vector<std::string> uris;
        int x, y;
        std::string script;
    };
    auto job = std::make_unique<Job>(Job{state, std::move(state->uris), state->x, state->y, {}});
    state->uris.clear();
    state->drag = nullptr;
    auto read = [job = std::move(job)]() mutable {
        DropContents contents = read_drop(drop_entries(job->uris));
        if (!contents.files.empty() || contents.left_out > 0)
            job->script = drop_script(std::move(contents), job->x, job->y);
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer data) {
                const Job& j = *static_cast<Job*>(data);
                if (j.state->view && !j.script.empty()) {
                    webkit_web_view_evaluate_javascript(j.state->view, j.script.c_str(),
                                                        static_cast<gssize>(j.script.size()), nullptr, nullptr,
                                                        nullptr, nullptr, nullptr);
                }
                return G_SOURCE_REMOVE;
            },
            job.release(), [](gpointer data) { delete static_cast<Job*>(data); });
    };
    try {
        std::thread(std::move(read)).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the drop gives the page nothing.
    }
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

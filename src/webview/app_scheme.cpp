// The application's own scheme: the page table's entries, each decompressed
// once and then served from the same bytes, the route by which a page
// fetches a large reply's body by name, once, from the web view it was sent to,
// and the one by which it fetches what was pasted into it. A body or paste
// name that is not waiting (fetched already, never sent, or asked for by a
// navigation) is answered with the main page and the status 404: a fetch sees
// the failure, and a window sent there shows the page, never an error page.
#include <gio/gio.h>

#include "pages/page_table.h"
#include "util/startup_marks.h"
#include "webview/bridge.h"
#include "webview/desktop_impl.h"
#include "webview/image_paste.h"

namespace fw::webview {

namespace {

void finish_with_bytes(WebKitURISchemeRequest* request, GBytes* gb, const std::string& type, guint status = 200) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gb)));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    soup_message_headers_replace(headers, "Content-Length", std::to_string(g_bytes_get_size(gb)).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

void serve_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Desktop::Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    guint status = 200;
    if (path && is_paste_body_path(path)) {
        // What was pasted into this web view, once.
        std::string type;
        if (GBytes* gb = take_paste_body(webkit_uri_scheme_request_get_web_view(request), path, &type)) {
            finish_with_bytes(request, gb, type);
            g_bytes_unref(gb);
            return;
        }
        status = 404;
    } else if (auto name = reply_body_name(path ? path : "")) {
        // A large reply's body, once, to the web view it was sent to.
        WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
        for (auto& [label, w] : impl->windows) {
            if (w->view != view || !view) continue;
            ReplyBodies::Text text = w->replies.take(*name);
            if (!text) break;
            const std::string& bytes = *text;
            auto* owner = new ReplyBodies::Text(std::move(text));
            GBytes* gb = g_bytes_new_with_free_func(bytes.data(), bytes.size(),
                                                    [](gpointer p) { delete static_cast<ReplyBodies::Text*>(p); },
                                                    owner);
            finish_with_bytes(request, gb, "application/json; charset=utf-8");
            g_bytes_unref(gb);
            return;
        }
        status = 404;
    }
    const pages::PageEntry* entry =
        pages::find_page(impl->context.pages, status == 404 ? "/index.html" : path ? path : "/");
    auto fail = [&](const std::string& why) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
    };
    if (!entry) return fail("no page for " + std::string(path ? path : ""));
    // The engine keeps nothing of this scheme in its memory cache, so every
    // page asks again for the style sheet, the scripts and the icon font; each
    // entry is decompressed once and then served from the same bytes.
    GBytes*& kept = impl->served[entry];
    if (!kept) {
        auto bytes = pages::decompress(*entry);
        if (!bytes) return fail(bytes.error());
        auto* owned = new std::string(std::move(bytes).value());
        kept = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                          [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    }
    finish_with_bytes(request, kept, std::string(entry->content_type), status);
    mark_startup_once("served " + std::string(entry->path));
}

}  // namespace fw::webview

#include "support/http_server.h"

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "main/dispatcher.h"
#include "main/quick_capture.h"
#include "main/startup.h"
#include "support/http_connections.h"
#include "support/page_channels.h"
#include "support/test_app_handle.h"
#include "util/fs.h"
#include "util/json_parse.h"
#include "util/text.h"
#include "util/token.h"

#include "pages/page_table.h"

namespace fw {
namespace {

const char* const kServeHelp = R"(ferrowyn-harness serve: the pages in a browser against the real dispatcher.

Usage:
  ferrowyn-harness serve [--port N] [--root DIR]
      Chooses and opens the data folder as `invoke` does, then serves HTTP on
      127.0.0.1 (port N, or a free one when N is 0 or missing) and prints
          listening http://127.0.0.1:<port>/ token <token>
      on standard output once it accepts connections. It runs until standard
      input reaches its end.

      Pages come from the built-in page table, or from DIR when --root is
      given: only files whose real path (symbolic links followed) lies
      inside DIR. Every HTML page gets the program's own bridge script
      (window.__FERROWYN_IPC__) injected before its own scripts, behind a
      stand-in for the web view's message handler that posts each message
      to /__ipc/message.

  Who may ask:
      Every request must name the server itself in its Host header
      (127.0.0.1:<port>), and a request with an Origin header must come from
      http://127.0.0.1:<port>. Every path under /__ipc/, /__reply/ and
      /__harness/ also needs the token printed above, a fresh one per run: as
      the header X-Ferrowyn-Token, or as the query parameter token. The served
      pages hold it in their bridge script. Any other request is answered with
      status 403 and {"ok": false, "error": <why>}, before its body is read;
      only requests with the token may have a body, of at most 64 MiB
      (413 beyond; a chunked body as soon as it goes past). A message
      without the bridge's token is refused as the program refuses it,
      before its arguments are read into values.

  Connections:
      A request head must arrive whole within 5 seconds of the connection's
      opening (or of the previous reply on it), with a body of up to 1 MiB;
      a larger or chunked body within 30 seconds of its head, or the
      connection closes. No worker waits for a head or a body, so clients
      slow with either never hold up others.

  Endpoints:
      GET  /<path>                 a page file (fallback: .html, /index.html,
                                   then index.html)
      POST /__ipc/message?page=P&label=L
                                   a message of the bridge of page P (any
                                   name its stand-in made) in window L (main
                                   when missing), as the program's message
                                   handler takes it: {"cmd": "...", "args":
                                   {...}, "token": <the token>, "held": ...}
                                   -> {"ok": true, "value": ...} or
                                   {"ok": false, "error": ...}, or for a
                                   large reply {"ok": ..., "body": <name>}
                                   (and an edit of the held body); a body
                                   nested deeper than 512 levels is refused
      GET  /__reply/<name>         the JSON text of a large reply, once
      GET  /__ipc/events?page=P&label=L
                                   server-sent events for the listeners of
                                   page P: {"ids": [...], "event": ...,
                                   "payload": <JSON text>} per message
      GET  /__harness/opened       JSON array of every path handed to the opener
      POST /__harness/picker       body: a JSON string (or null) that the next
                                   folder picker call answers
      POST /__harness/hotkey       presses the quick-capture hotkey
)";

struct ServedFile {
    std::string body;
    std::string content_type;
};

std::string content_type_for(const std::filesystem::path& p) {
    const std::string ext = p.extension().string();
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".woff2") return "font/woff2";
    if (ext == ".woff") return "font/woff";
    if (ext == ".ttf") return "font/ttf";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".json") return "application/json";
    return "application/octet-stream";
}

// The largest request body taken (with the token); a data URL of a large
// photo fits many times over.
constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

// True when `inner` is `root` or lies below it; both canonical.
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& root) {
    auto r = root.begin();
    auto i = inner.begin();
    for (; r != root.end(); ++r, ++i) {
        if (i == inner.end() || *i != *r) return false;
    }
    return true;
}

// The file of the folder given with --root (canonical) that the decoded
// request path names, looked up with the page table's fallback order. The
// path is taken relative to the root however many slashes it starts with; a
// ".." segment, a NUL, or a file whose real path (every symbolic link
// followed) lies outside the root is not served.
std::optional<ServedFile> from_folder(const std::filesystem::path& root, std::string path) {
    namespace fs = std::filesystem;
    if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
    if (path.find('\0') != std::string::npos) return std::nullopt;
    fs::path relative;
    for (const auto& part : fs::path(path).relative_path()) {
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != "/") relative /= part;
    }
    const fs::path candidates[] = {relative, fs::path(relative.string() + ".html"), relative / "index.html",
                                   "index.html"};
    for (const auto& c : candidates) {
        std::error_code ec;
        const fs::path file = fs::canonical(root / c, ec);
        if (ec || !lies_within(file, root) || !fs::is_regular_file(file, ec)) continue;
        auto bytes = read_file(file);
        if (!bytes) return std::nullopt;
        return ServedFile{std::move(bytes).value(), content_type_for(file)};
    }
    return std::nullopt;
}

std::optional<ServedFile> from_page_table(const std::string& path) {
    const pages::PageEntry* entry = pages::find_page(path);
    if (!entry) return std::nullopt;
    auto bytes = pages::decompress(*entry);
    if (!bytes) return std::nullopt;
    std::string type(entry->content_type);
    if (type.rfind("text/", 0) == 0 && type.find("charset") == std::string::npos) type += "; charset=utf-8";
    return ServedFile{std::move(bytes).value(), std::move(type)};
}

// The bridge goes in right after the opening head tag (before every script of
// the page), or at the very start when the page has no head tag. It is written
// into the page rather than loaded from a path of its own: a page of another
// origin can run a script of ours, but cannot read one of our pages.
std::string inject_bridge(std::string html, const std::string& script) {
    std::string tag = "<script>";
    tag += script;
    tag += "</script>";
    auto head = html.find("<head");
    if (head != std::string::npos) {
        auto close = html.find('>', head);
        if (close != std::string::npos) {
            html.insert(close + 1, tag);
            return html;
        }
    }
    return tag + html;
}

// Sends `body` as it is. The library would compress a body set with
// set_content for a browser that accepts it (Brotli at its slowest quality);
// a sized content provider is sent unchanged.
void send_body(httplib::Response& res, std::string body, const std::string& type) {
    auto data = std::make_shared<std::string>(std::move(body));
    res.set_content_provider(data->size(), type.c_str(),
                             [data](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return sink.write(data->data() + offset, length);
                             });
}

// Who may ask: the checks of every request (see the help text).
class Gate {
public:
    Gate(int port, std::string token)
        : host_("127.0.0.1:" + std::to_string(port)), origin_("http://" + host_), token_(std::move(token)) {}

    // The refusal text for a request that may not reach any path, or none.
    std::optional<std::string> refuse(const httplib::Request& req) const {
        if (req.get_header_value("Host") != host_) return "request refused: Host is not " + host_;
        if (req.has_header("Origin") && req.get_header_value("Origin") != origin_) {
            return "request refused: Origin is not " + origin_;
        }
        return std::nullopt;
    }

    // The refusal text for a request to a path under /__ipc/, /__reply/ or
    // /__harness/ without this run's token, or for a request with a body without it
    // (pages have none); none when it may go on. Nothing of the body has been
    // read when this is asked.
    std::optional<std::string> refuse_by_token(const httplib::Request& req) const {
        const bool service = req.path.rfind("/__ipc/", 0) == 0 || req.path.rfind("/__harness/", 0) == 0 ||
                             webview::reply_body_name(req.path).has_value();
        const bool has_body = req.has_header("Transfer-Encoding") ||
                              (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
        if (!service && !has_body) return std::nullopt;
        return refuse_without_token(req);
    }

    // The refusal text for a request without this run's token, or none.
    std::optional<std::string> refuse_without_token(const httplib::Request& req) const {
        const std::string given = req.has_header("X-Ferrowyn-Token") ? req.get_header_value("X-Ferrowyn-Token")
                                                                     : req.get_param_value("token");
        if (given != token_) return std::string("request refused: no valid token");
        return std::nullopt;
    }

private:
    std::string host_, origin_, token_;
};

void send_refusal(httplib::Response& res, const std::string& why, int status = 403) {
    res.status = status;
    res.set_header("Connection", "close");  // the body of a refused request is left unread
    close_after_reply();
    send_body(res, "{\"ok\":false,\"error\":" + reply_text(why) + "}", "application/json");
}

// Whether the raw request head carries `token`, as the header
// X-Ferrowyn-Token (the header decides when it is there) or as the query
// parameter token, as Gate::refuse_without_token reads them.
bool head_has_token(const std::string& head, const std::string& token) {
    std::size_t line_end = head.find('\n');
    if (line_end == std::string::npos) line_end = head.size();
    for (std::size_t at = line_end; at < head.size();) {
        std::size_t end = head.find('\n', at + 1);
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(at + 1, end - at - 1);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            if (name == "x-ferrowyn-token") {
                std::size_t b = colon + 1, e = line.size();
                while (b < e && (line[b] == ' ' || line[b] == '\t')) ++b;
                while (e > b && (line[e - 1] == '\r' || line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
                return line.compare(b, e - b, token) == 0;
            }
        }
        at = end;
    }
    // The request line: METHOD TARGET VERSION.
    const std::string request = head.substr(0, line_end);
    const std::size_t q = request.find('?');
    if (q == std::string::npos) return false;
    std::size_t end = request.find(' ', q);
    if (end == std::string::npos) end = request.size();
    const std::string query = request.substr(q + 1, end - q - 1);
    for (std::size_t at = 0; at <= query.size();) {
        std::size_t amp = query.find('&', at);
        if (amp == std::string::npos) amp = query.size();
        if (query.compare(at, amp - at, "token=" + token) == 0) return true;
        at = amp + 1;
    }
    return false;
}

struct Options {
    int port = 0;
    std::optional<std::filesystem::path> root;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            o.port = std::atoi(argv[++i]);
        } else if (a == "--root" && i + 1 < argc) {
            o.root = std::filesystem::path(argv[++i]);
        } else {
            return std::nullopt;
        }
    }
    return o;
}

}  // namespace

int run_serve_mode(int argc, char** argv) {
    if (argc > 2 && (std::string(argv[2]) == "--help" || std::string(argv[2]) == "-h")) {
        std::fputs(kServeHelp, stdout);
        return 0;
    }
    auto opts = parse_options(argc, argv);
    if (!opts) {
        std::fputs(kServeHelp, stderr);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);

    TestAppHandle app;
    auto conn = open_store(app);
    if (!conn) {
        std::fprintf(stderr, "%s\n", conn.error().c_str());
        return 101;
    }
    DbState db(std::move(conn).value());
    HotkeyState hotkey;
    ManagedState state{&db, &hotkey};
    // The program runs its synchronous commands one at a time on the event
    // loop; this thread stands in for it.
    LoopThread loop;

    const std::string token = random_token();
    std::optional<Gate> gate;  // once the port is known
    PageChannels channels(app, state, loop, token);
    {
        std::lock_guard<std::recursive_mutex> l(app.mu);
        app.on_event = [&channels](const RecordedEvent& ev) { channels.publish(ev); };
    }
    const std::string page_script = channels.page_script();

    // The pages' folder, as a real path, so that every file served can be
    // checked to lie inside it.
    if (opts->root) {
        std::error_code ec;
        auto real = std::filesystem::canonical(*opts->root, ec);
        if (ec || !std::filesystem::is_directory(real, ec)) {
            std::fprintf(stderr, "ferrowyn-harness serve: --root %s is no folder\n", opts->root->c_str());
            return 2;
        }
        opts->root = real;
    }

    GuardedServer svr(48);
    // Runs once the head is read and before any of the body is.
    svr.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        auto why = gate->refuse(req);
        if (!why) why = gate->refuse_by_token(req);
        if (why) {
            send_refusal(res, *why);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.has_header("Content-Length")) {
            const std::string length = req.get_header_value("Content-Length");
            char* end = nullptr;
            errno = 0;
            const unsigned long long n = std::strtoull(length.c_str(), &end, 10);
            if (length.empty() || *end != '\0' || errno == ERANGE || n > kMaxBodyBytes) {
                send_refusal(res, "request refused: body larger than " + std::to_string(kMaxBodyBytes) + " bytes",
                             413);
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    svr.set_payload_max_length(kMaxBodyBytes);
    // Bodies wait in the waiting room, never on a worker, and only those of
    // requests with the token: any other request is refused on its head,
    // before anything of its body is read. A chunked body is refused there
    // as soon as it goes past the limit.
    svr.set_body_check([&token](const std::string& head) { return head_has_token(head, token); });
    {
        const std::string refusal = "{\"ok\":false,\"error\":" +
                                    reply_text("request refused: body larger than " +
                                               std::to_string(kMaxBodyBytes) + " bytes") +
                                    "}";
        svr.set_body_limit(kMaxBodyBytes, "HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json\r\n"
                                          "Content-Length: " +
                                              std::to_string(refusal.size()) + "\r\nConnection: close\r\n\r\n" +
                                              refusal);
    }
    svr.set_keep_alive_max_count(1000);
    svr.set_keep_alive_timeout(2);
    // Headers and body go out in separate writes; without this the body of a
    // small reply waits for the delayed acknowledgement of the headers.
    svr.set_tcp_nodelay(true);

    auto serve_page = [&](const httplib::Request& req, httplib::Response& res) {
        std::optional<ServedFile> f;
        if (opts->root) {
            f = from_folder(*opts->root, req.path);
        }
        else {
            f = from_page_table(req.path);
        }
        if (!f) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        if (f->content_type.rfind("text/html", 0) == 0) f->body = inject_bridge(std::move(f->body), page_script);
        res.set_header("Cache-Control", "no-store");
        send_body(res, std::move(f->body), f->content_type);
    };

    auto param = [](const httplib::Request& req, const char* key, const char* fallback) {
        return req.has_param(key) ? req.get_param_value(key) : std::string(fallback);
    };

    svr.Post("/__ipc/message", [&](const httplib::Request& req, httplib::Response& res) {
        std::optional<std::int64_t> seq;
        if (req.has_param("seq")) {
            const std::string v = req.get_param_value("seq");
            char* end = nullptr;
            const long long n = std::strtoll(v.c_str(), &end, 10);
            if (!v.empty() && end && *end == '\0' && n >= 0) seq = n;
        }
        std::uint64_t order = 0;
        std::string answer = channels.message(param(req, "page", ""), param(req, "label", "main"), req.body, seq, &order);
        res.set_header("X-Ferrowyn-Answer", std::to_string(order));
        send_body(res, std::move(answer), "application/json");
    });

    svr.Get(R"(/__reply/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        auto text = channels.take_body(webview::reply_body_name(req.path).value_or(""));
        res.set_header("Cache-Control", "no-store");
        if (!text) {
            res.status = 404;
            res.set_content("no reply body", "text/plain");
            return;
        }
        res.set_content_provider(text->size(), "application/json",
                                 [text](size_t offset, size_t length, httplib::DataSink& sink) {
                                     return sink.write(text->data() + offset, length);
                                 });
    });

    svr.Get("/__ipc/events", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string page = param(req, "page", "");
        auto stream = channels.open_stream(page, param(req, "label", "main"));
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [stream](size_t, httplib::DataSink& sink) {
                std::deque<std::string> out;
                {
                    std::unique_lock<std::mutex> l(stream->mu);
                    stream->cv.wait_for(l, std::chrono::milliseconds(500),
                                        [&] { return !stream->queue.empty() || stream->closed; });
                    if (stream->closed) {
                        sink.done();
                        return true;
                    }
                    out.swap(stream->queue);
                }
                // A comment line keeps the stream alive and finds a closed
                // connection within half a second.
                std::string text = out.empty() ? ": keep-alive\n\n" : "";
                for (const auto& m : out) text += "data: " + m + "\n\n";
                return sink.write(text.data(), text.size());
            },
            [stream, page, &channels](bool) { channels.close_stream(page, stream); });
    });

    svr.Get("/__harness/opened", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::recursive_mutex> l(app.mu);
        send_body(res, json_string_array(app.opened), "application/json");
    });

    svr.Post("/__harness/picker", [&](const httplib::Request& req, httplib::Response& res) {
        auto parsed = parse_json_bounded(req.body);
        const Json v = parsed ? std::move(*parsed) : Json();
        std::lock_guard<std::recursive_mutex> l(app.mu);
        if (v.is_string()) {
            app.picker_answers.emplace_back(std::filesystem::path(v.get<std::string>()));
        } else {
            app.picker_answers.emplace_back(std::nullopt);
        }
        res.set_content("null", "application/json");
    });

    svr.Post("/__harness/hotkey", [&](const httplib::Request&, httplib::Response& res) {
        loop.call([&] { toggle_quick_window(app); });
        res.set_content("null", "application/json");
    });

    svr.Get(R"(/.*)", serve_page);

    int port = opts->port > 0 ? (svr.bind_to_port("127.0.0.1", opts->port) ? opts->port : -1)
                              : svr.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fputs("ferrowyn-harness serve: cannot bind to 127.0.0.1\n", stderr);
        return 1;
    }
    // Known from here on; no request is read before the accept loop starts.
    gate.emplace(port, token);
    // The socket listens from the bind on, so connections made before the
    // accept loop starts simply wait in the backlog.
    std::thread server([&] { svr.listen_after_bind(); });
    std::printf("listening http://127.0.0.1:%d/ token %s\n", port, token.c_str());
    std::fflush(stdout);

    // The test runner ends the server by closing our standard input.
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    channels.close_all();
    svr.stop();
    server.join();
    svr.shut_down();
    wait_for_tasks();
    return 0;
}

}  // namespace fw

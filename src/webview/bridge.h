// The command bridge between the pages and the back end, in the parts that
// need no web view: the script injected into every page before its own
// scripts run, the wire format of a call and of its reply, the script that
// delivers an event to a page's listeners, and the decision which way a call
// goes (the framework's own commands behind the access list, everything else
// to the program's command handler).
//
// Page side: window.__FERROWYN_IPC__.invoke(cmd, args) posts the text
// {"cmd": …, "args": …, "token": …, "held": …} to the message handler
// "ferrowyn", where "held" names the large reply body the page holds whole
// ("" for none), and gets back the text {"ok": true, "value": …} or
// {"ok": false, "error": …}, or for a large reply one that names a body or
// edits the held one (webview/reply_bodies.h); the promise resolves with the
// value or rejects with the error value (the script itself is bridge.js). listen(event, handler) goes through the framework commands
// plugin:event|listen and plugin:event|unlisten; the handler receives
// {event, payload}.
//
// The message handler can be reached from every frame of a web view, whatever
// its origin, and the message does not say which document sent it. The token
// does: it is a per-run secret that only the bridge script holds, and the
// script is injected only into the top-level documents of the application's own
// origin. A call without it comes from some other document and is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"
#include "webview/context.h"

namespace fw::webview {

inline constexpr std::string_view kScheme = "ferrowyn";
inline constexpr std::string_view kOrigin = "ferrowyn://localhost";
inline constexpr std::string_view kMessageHandler = "ferrowyn";
inline constexpr std::string_view kListenCommand = "plugin:event|listen";
inline constexpr std::string_view kUnlistenCommand = "plugin:event|unlisten";

// The page URL of a window's page path ("index.html" → "ferrowyn://localhost/index.html").
std::string page_url(std::string_view page);

// Whether a document URL belongs to the application's own pages.
bool is_app_url(std::string_view url);

// The bridge script of a run whose token is `token`.
std::string bridge_script(std::string_view token);

// The documents the bridge script is injected into (a user-script allow list).
inline constexpr const char* kAppUrlPattern = "ferrowyn://localhost/*";

struct BridgeCall {
    std::string cmd;
    nlohmann::json args;  // an object ({} when the page sent none)
    std::string token;    // empty when the message carried none
    std::string held;     // the large reply body the page holds (webview/reply_bodies.h), or empty
};

// Refuses a text that is not a JSON object with a string "cmd", and one nested
// deeper than kMaxJsonDepth, with kMalformedCallText (and ": " and what is
// wrong, when that is known). The script message handler refuses a message
// that is no text with it as well.
inline constexpr const char* kMalformedCallText = "malformed command call";
Result<BridgeCall> parse_bridge_message(std::string_view text);

// The text handed back to the page for one reply; `json` is the reply's JSON text.
std::string reply_envelope(bool ok, std::string_view json);

// The event listeners of one page: (event, handler id), in the order added.
using Listeners = std::vector<std::pair<std::string, std::int64_t>>;

// What one of the framework's own event commands (kListenCommand,
// kUnlistenCommand) answers, having changed the page's listeners: ok with
// "null", or the invalid-argument error as a JSON string. None for any other
// command, which the framework does not know.
struct FrameworkReply {
    bool ok = false;
    std::string json;
};
std::optional<FrameworkReply> listener_command(std::string_view cmd, const nlohmann::json& args,
                                               Listeners& listeners);

// The handler ids of a page's listeners for `event`, in the order added.
std::vector<std::int64_t> listener_ids(const Listeners& listeners, std::string_view event);

// A script that calls the listeners `ids` of a page with {event, payload};
// every text goes in as a JSON string literal.
std::string event_delivery_script(const std::vector<std::int64_t>& ids, std::string_view event,
                                  std::string_view payload_json);

std::string acl_refusal_text(std::string_view cmd);

enum class Route {
    kFramework,  // a "plugin:" command that the access list allows for the window
    kRefused,    // acl_refusal_text: a "plugin:" command it does not allow, or any call from elsewhere
    kProgram,    // one of the program's own commands: the command handler decides
};

// `from_app_page`: the calling document is one of the application's pages.
// Every call from any other document is refused, the program's own commands
// included.
Route route_call(const AccessList& access, std::string_view cmd, std::string_view label, bool from_app_page);

}  // namespace fw::webview

/*
 * Builds the parts of the page-to-back-end command bridge that need no web view: page URLs on the
 * application's origin, the bridge script with this run's token spliced in, the parsing of a
 * call's text into a BridgeCall, the reply envelope, the framework's listen and unlisten commands,
 * the event delivery script and the routing of a call. The functions keep no state of their own;
 * the only state they change is a page's Listeners list, which the caller owns and passes in.
 */
#include "webview/bridge.h"

#include "util/json_parse.h"
#include "util/text.h"

// bridge.js, compiled in (bridge_script.cpp).
extern "C" const char fw_bridge_js[];
extern "C" const char fw_bridge_js_end[];

namespace fw::webview {

namespace {

const char kTokenPlaceholder[] = "__FERROWYN_BRIDGE_TOKEN__";

}  // namespace

// A path without a leading slash gets one: "index.html" and "/index.html" both give the origin
// plus "/index.html", and an empty path gives the origin plus "/".
std::string page_url(std::string_view page) {
    std::string url(kOrigin);
    if (page.empty() || page.front() != '/') url += '/';
    url += page;
    return url;
}

bool is_app_url(std::string_view url) {
    // The trailing slash makes the bare origin, or a host that merely begins with "localhost", not
    // match; substr on a shorter URL returns the whole URL, which then compares unequal.
    const std::string prefix = std::string(kOrigin) + "/";
    return url.substr(0, prefix.size()) == prefix;
}

std::string bridge_script(std::string_view token) {
    // The length is the distance between the two embedded symbols, so the zero byte placed after
    // the end symbol is left out.
    std::string script(fw_bridge_js, static_cast<std::size_t>(fw_bridge_js_end - fw_bridge_js));
    // Only the first occurrence of the placeholder is replaced; sizeof counts the placeholder's
    // terminating zero, hence the minus one.
    script.replace(script.find(kTokenPlaceholder), sizeof kTokenPlaceholder - 1, token);
    return script;
}

Result<BridgeCall> parse_bridge_message(std::string_view text) {
    auto parsed = parse_json_bounded(text);
    if (!parsed) return err(std::string(kMalformedCallText) + ": " + parsed.error());
    nlohmann::json& msg = *parsed;
    // A discarded value or any non-object, such as an array or a bare string, is refused without
    // further detail.
    if (msg.is_discarded() || !msg.is_object()) return err(kMalformedCallText);
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) return err(std::string(kMalformedCallText) + ": no command name");
    // Args start as an empty object, so a message without "args" or with "args": null leaves them
    // as {}.
    BridgeCall call{std::move(cmd->get_ref<std::string&>()), nlohmann::json::object(), {}, {}};
    // Moved, not copied: a copy recurses once per level of nesting.
    if (auto args = msg.find("args"); args != msg.end() && !args->is_null()) call.args = std::move(*args);
    if (auto token = msg.find("token"); token != msg.end() && token->is_string()) {
        call.token = std::move(token->get_ref<std::string&>());
    }
    // A missing or non-string "token" or "held" leaves that field empty rather than refusing the
    // call.
    if (auto held = msg.find("held"); held != msg.end() && held->is_string()) {
        call.held = std::move(held->get_ref<std::string&>());
    }
    return call;
}

// The reply's JSON text goes in unescaped, so it must already be valid JSON: ok with "42" gives
// {"ok":true,"value":42}.
std::string reply_envelope(bool ok, std::string_view json) {
    const std::string_view head = ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":";
    std::string out;
    out.reserve(head.size() + json.size() + 1);
    out += head;
    out += json;
    out += '}';
    return out;
}

std::optional<FrameworkReply> listener_command(std::string_view cmd, const nlohmann::json& args,
                                               Listeners& listeners) {
    if (cmd != kListenCommand && cmd != kUnlistenCommand) return std::nullopt;
    const auto* event = args.is_object() && args.contains("event") ? &args["event"] : nullptr;
    const char* id_key = cmd == kListenCommand ? "handler" : "eventId";
    const auto* id = args.is_object() && args.contains(id_key) ? &args[id_key] : nullptr;
    if (!event || !event->is_string() || !id || !id->is_number_integer()) {
        return FrameworkReply{false, json_string_lossy("invalid args for command `" + std::string(cmd) +
                                                       "`: expected a string `event` and an integer `" + id_key +
                                                       "`")};
    }
    auto entry = std::make_pair(event->get<std::string>(), id->get<std::int64_t>());
    // Erasing first means a repeated listen of the same (event, id) pair leaves one entry, moved
    // to the end; an unlisten of an unknown pair still answers ok.
    std::erase(listeners, entry);
    if (cmd == kListenCommand) listeners.push_back(std::move(entry));
    return FrameworkReply{true, "null"};
}

std::vector<std::int64_t> listener_ids(const Listeners& listeners, std::string_view event) {
    std::vector<std::int64_t> ids;
    for (const auto& [name, id] : listeners) {
        if (name == event) ids.push_back(id);
    }
    return ids;
}

std::string event_delivery_script(const std::vector<std::int64_t>& ids, std::string_view event,
                                  std::string_view payload_json) {
    // The call is guarded, so a page without the bridge object ignores the script.
    std::string out = "window.__FERROWYN_IPC__&&window.__FERROWYN_IPC__.__deliver([";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(ids[i]);
    }
    out += "],";
    append_json_string_lossy(out, event);
    out += ',';
    // The payload goes in as a JSON string literal, so the listener receives the payload's JSON
    // text, not a parsed value.
    append_json_string_lossy(out, payload_json);
    out += ");";
    return out;
}

std::string acl_refusal_text(std::string_view cmd) {
    return "Command " + std::string(cmd) + " not allowed by ACL";
}

Route route_call(const AccessList& access, std::string_view cmd, std::string_view label, bool from_app_page) {
    if (!from_app_page) return Route::kRefused;
    // Seven is the length of "plugin:"; every other command goes to the program even if the access
    // list names it.
    if (cmd.substr(0, 7) != "plugin:") return Route::kProgram;
    if (access.allows(cmd, label)) return Route::kFramework;
    return Route::kRefused;
}

}  // namespace fw::webview

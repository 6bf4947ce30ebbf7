#include "webview/bridge.h"

#include <algorithm>

#include "util/json_parse.h"
#include "util/text.h"

namespace fw::webview {

namespace {

const char kTokenPlaceholder[] = "__FERROWYN_BRIDGE_TOKEN__";

const char kBridgeScript[] = R"JS((() => {
  if (window.__FERROWYN_IPC__) return;
  const token = '__FERROWYN_BRIDGE_TOKEN__';
  const REPLY_PATH = '/__reply/';
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ferrowyn;
  const handlers = new Map();
  let nextHandler = 1;

  function invoke(cmd, args) {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args, token });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    if (!channel) return Promise.reject('the command bridge is not available');
    return channel.postMessage(message).then((text) => {
      const reply = JSON.parse(text);
      if (typeof reply.body === 'string') return largeReply(reply);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  }

  // A large reply comes by name: {"ok", "body"} is the one held here again,
  // or one fetched from the application's scheme; {"ok", "body", "base",
  // "keep", "text"} is the held one ("base") with its text between the first
  // keep[0] and the last keep[1] characters replaced by "text".
  let keptBody = null;
  let keptText = null;
  function largeReply(reply) {
    if (reply.body !== keptBody) {
      if (typeof reply.base === 'string' && reply.base === keptBody) {
        const [head, tail] = reply.keep;
        keptText = keptText.then((t) => t.slice(0, head) + reply.text + t.slice(t.length - tail));
      } else {
        keptText = fetch(REPLY_PATH + encodeURIComponent(reply.body)).then((response) => {
          if (!response.ok) throw new Error('the reply could not be read (' + response.status + ')');
          return response.text();
        });
      }
      keptBody = reply.body;
    }
    return keptText.then(
      (text) => {
        const value = JSON.parse(text);
        if (reply.ok) return value;
        throw value;
      },
      (e) => {
        throw String(e && e.message ? e.message : e);
      });
  }

  function listen(event, handler) {
    const id = nextHandler++;
    handlers.set(id, handler);
    return invoke('plugin:event|listen', { event: String(event), handler: id }).then(
      () => () => {
        handlers.delete(id);
        return invoke('plugin:event|unlisten', { event: String(event), eventId: id });
      },
      (e) => {
        handlers.delete(id);
        throw e;
      });
  }

  function deliver(ids, event, payloadText) {
    const payload = JSON.parse(payloadText);
    for (const id of ids) {
      const handler = handlers.get(id);
      if (typeof handler === 'function') {
        try { handler({ event, payload }); } catch (e) { setTimeout(() => { throw e; }); }
      }
    }
  }

  Object.defineProperty(window, '__FERROWYN_IPC__', {
    value: Object.freeze({ invoke, listen, __deliver: deliver }),
    writable: false,
    configurable: false,
  });
})();
)JS";

}  // namespace

std::string page_url(std::string_view page) {
    std::string url(kOrigin);
    if (page.empty() || page.front() != '/') url += '/';
    url += page;
    return url;
}

bool is_app_url(std::string_view url) {
    const std::string prefix = std::string(kOrigin) + "/";
    return url.substr(0, prefix.size()) == prefix;
}

std::string bridge_script(std::string_view token) {
    std::string script = kBridgeScript;
    script.replace(script.find(kTokenPlaceholder), sizeof kTokenPlaceholder - 1, token);
    return script;
}

Result<BridgeCall> parse_bridge_message(std::string_view text) {
    auto parsed = parse_json_bounded(text);
    if (!parsed) return err("malformed command call: " + parsed.error());
    nlohmann::json& msg = *parsed;
    if (msg.is_discarded() || !msg.is_object()) return err("malformed command call");
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) return err("malformed command call: no command name");
    BridgeCall call{std::move(cmd->get_ref<std::string&>()), nlohmann::json::object(), {}};
    // Moved, not copied: a copy recurses once per level of nesting.
    if (auto args = msg.find("args"); args != msg.end() && !args->is_null()) call.args = std::move(*args);
    if (auto token = msg.find("token"); token != msg.end() && token->is_string()) {
        call.token = std::move(token->get_ref<std::string&>());
    }
    return call;
}

std::string reply_envelope(bool ok, std::string_view json) {
    const std::string_view head = ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":";
    std::string out;
    out.reserve(head.size() + json.size() + 1);
    out += head;
    out += json;
    out += '}';
    return out;
}

std::string body_reply_envelope(bool ok, std::string_view name) {
    std::string out = ok ? "{\"ok\":true,\"body\":" : "{\"ok\":false,\"body\":";
    append_json_string(out, name);
    out += '}';
    return out;
}

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The UTF-16 length of valid UTF-8 text.
std::size_t utf16_length(std::string_view text) {
    std::size_t n = 0;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        n += static_cast<std::size_t>(!continuation(ch)) + static_cast<std::size_t>(c >= 0xF0);
    }
    return n;
}

}  // namespace

std::optional<ReplyEdit> reply_edit(std::string_view last, std::string_view next) {
    if (!is_valid_utf8(last) || !is_valid_utf8(next)) return std::nullopt;
    const std::size_t most = std::min(last.size(), next.size());
    std::size_t head = 0;
    while (head < most && last[head] == next[head]) ++head;
    // Whole characters only: neither text may go on with the rest of one.
    while (head > 0 && ((head < next.size() && continuation(next[head])) ||
                        (head < last.size() && continuation(last[head])))) {
        --head;
    }
    std::size_t tail = 0;
    while (tail < most - head && last[last.size() - 1 - tail] == next[next.size() - 1 - tail]) ++tail;
    while (tail > 0 && continuation(next[next.size() - tail])) --tail;
    const std::size_t changed = next.size() - head - tail;
    if (changed > next.size() / 4) return std::nullopt;
    ReplyEdit edit;
    edit.head = utf16_length(next.substr(0, head));
    edit.tail = utf16_length(next.substr(next.size() - tail));
    edit.text = next.substr(head, changed);
    return edit;
}

std::string edit_reply_envelope(bool ok, std::string_view name, std::string_view base, const ReplyEdit& edit) {
    std::string out = ok ? "{\"ok\":true,\"body\":" : "{\"ok\":false,\"body\":";
    append_json_string(out, name);
    out += ",\"base\":";
    append_json_string(out, base);
    out += ",\"keep\":[" + std::to_string(edit.head) + "," + std::to_string(edit.tail) + "],\"text\":";
    append_json_string(out, edit.text);
    out += '}';
    return out;
}

std::optional<std::string_view> reply_body_name(std::string_view path) {
    if (path.substr(0, kReplyPath.size()) != kReplyPath) return std::nullopt;
    return path.substr(kReplyPath.size());
}

std::string event_delivery_script(const std::vector<std::int64_t>& ids, std::string_view event,
                                  std::string_view payload_json) {
    std::string out = "window.__FERROWYN_IPC__&&window.__FERROWYN_IPC__.__deliver([";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(ids[i]);
    }
    out += "],";
    append_json_string_lossy(out, event);
    out += ',';
    append_json_string_lossy(out, payload_json);
    out += ");";
    return out;
}

std::string acl_refusal_text(std::string_view cmd) {
    return "Command " + std::string(cmd) + " not allowed by ACL";
}

Route route_call(const AccessList& access, std::string_view cmd, std::string_view label, bool from_app_page) {
    if (!from_app_page) return Route::kRefused;
    if (cmd.substr(0, 7) != "plugin:") return Route::kProgram;
    if (access.allows(cmd, label)) return Route::kFramework;
    return Route::kRefused;
}

}  // namespace fw::webview

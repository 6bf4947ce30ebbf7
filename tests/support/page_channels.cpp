#include "support/page_channels.h"

#include <algorithm>
#include <future>
#include <utility>

#include "util/json_parse.h"
#include "util/text.h"

// The application manifest, compiled in as it stands (FERROWYN_MANIFEST is its
// path): the pages' access list comes from it, as in the program.
__asm__(".section .rodata\n"
        ".global fw_serve_manifest_json\n"
        ".type fw_serve_manifest_json, @object\n"
        "fw_serve_manifest_json:\n"
        ".incbin \"" FERROWYN_MANIFEST "\"\n"
        ".global fw_serve_manifest_json_end\n"
        "fw_serve_manifest_json_end:\n"
        ".byte 0\n"
        ".previous\n");
extern "C" const char fw_serve_manifest_json[];
extern "C" const char fw_serve_manifest_json_end[];

namespace fw {

const char* const kStandInTokenPlaceholder = "__FERROWYN_SERVE_TOKEN__";

// The web view's message handler "ferrowyn" as bridge.js finds it, over HTTP.
// The page's window label follows from its path, as the program's two windows
// show index.html (main) and quick.html (quickcapture).
//
// window.__FERROWYN_TEST__ is for the browser tests only: `pending` counts the
// messages and reply bodies on their way, `idle()` resolves once there are
// none (a reply's continuation has run by then: the count drops a task
// later), and `listening()` once the event stream is open.
const char* const kMessageHandlerStandIn = R"JS((() => {
  'use strict';
  const token = '__FERROWYN_SERVE_TOKEN__';
  const label = /\/quick(\.html)?$/.test(location.pathname) ? 'quickcapture' : 'main';
  const id = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
  const query = '?page=' + id + '&label=' + encodeURIComponent(label);
  const send = window.fetch.bind(window);
  let pending = 0;
  let seq = 0;
  let idleWaiters = [];
  // The program's channel hands the page its replies in the order the back
  // end gave them; here each travels on a request of its own and may overtake
  // an earlier one, so each waits for the answers numbered before it
  // (X-Ferrowyn-Answer).
  let nextAnswer = 0;
  const heldAnswers = new Map();
  function inOrder(n, handOn) {
    heldAnswers.set(n, handOn);
    while (heldAnswers.has(nextAnswer)) {
      const next = heldAnswers.get(nextAnswer);
      heldAnswers.delete(nextAnswer);
      nextAnswer += 1;
      next();
    }
  }

  function settle() {
    if (pending !== 0) return;
    const waiters = idleWaiters;
    idleWaiters = [];
    for (const w of waiters) w();
  }
  function begin() { pending += 1; }
  function end() { setTimeout(() => { pending -= 1; settle(); }, 0); }

  // The reply bodies that bridge.js fetches carry the token as well, and are
  // read whole before the bridge sees them, so that they count as pending.
  window.fetch = function (input, init) {
    const url = typeof input === 'string' ? input : String(input && input.url);
    if (!url.startsWith('/__reply/')) return send(input, init);
    begin();
    return send(url, { headers: { 'x-ferrowyn-token': token } })
      .then((r) => r.text().then((text) => new Response(text, { status: r.status })))
      .finally(end);
  };

  window.webkit = {
    messageHandlers: {
      ferrowyn: {
        postMessage(text) {
          begin();
          // Resolved with the text itself, in the answers' order: a promise
          // handed on through another one would take more steps to settle.
          return new Promise((resolve, reject) => {
            send('/__ipc/message' + query + '&seq=' + seq++, {
              method: 'POST',
              headers: { 'content-type': 'text/plain;charset=utf-8', 'x-ferrowyn-token': token },
              body: String(text),
            })
              .then((r) =>
                r.text().then((answer) => {
                  const place = r.headers.get('x-ferrowyn-answer');
                  const n = Number(place);
                  if (place === null || !Number.isInteger(n)) resolve(answer);
                  else inOrder(n, () => resolve(answer));
                }),
              )
              .catch(reject)
              .finally(end);
          });
        },
      },
    },
  };

  const source = new EventSource('/__ipc/events' + query + '&token=' + token);
  const opened = new Promise((resolve) => source.addEventListener('open', () => resolve(), { once: true }));
  source.onmessage = (m) => {
    let ev;
    try { ev = JSON.parse(m.data); } catch (e) { return; }
    const ipc = window.__FERROWYN_IPC__;
    if (ipc && typeof ipc.__deliver === 'function') ipc.__deliver(ev.ids, ev.event, ev.payload);
  };

  window.__FERROWYN_TEST__ = {
    label,
    get pending() { return pending; },
    idle() {
      return new Promise((resolve) => {
        idleWaiters.push(resolve);
        queueMicrotask(settle);
      });
    },
    listening() { return opened; },
  };
})();
)JS";

PageChannels::PageChannels(TestAppHandle& app, ManagedState& state, LoopThread& loop, std::string token)
    : loop_(loop), dispatcher_(&app, &state, [&loop](std::function<void()> fn) { loop.post(std::move(fn)); }),
      token_(std::move(token)) {
    const std::string_view manifest(fw_serve_manifest_json,
                                    static_cast<std::size_t>(fw_serve_manifest_json_end - fw_serve_manifest_json));
    // A manifest that does not parse leaves the list empty: every framework
    // command is then refused, which the browser tests show at once.
    if (auto ctx = webview::parse_manifest(manifest)) access_ = ctx->access;
}

std::string PageChannels::page_script() const {
    std::string script = kMessageHandlerStandIn;
    script.replace(script.find(kStandInTokenPlaceholder), std::string_view(kStandInTokenPlaceholder).size(), token_);
    script += '\n';
    script += webview::bridge_script(token_);
    return script;
}

PageChannels::Page& PageChannels::page_locked(const std::string& page, const std::string& label) {
    auto [it, fresh] = pages_.try_emplace(page);
    if (fresh) {
        it->second.label = label;
        it->second.stream = std::make_shared<Stream>();
    }
    return it->second;
}

// A message's turn among its page's messages: taken by waiting for the one
// before it, given on to the next once the message is handed over (or refused).
class PageChannels::Turn {
public:
    Turn(PageChannels& channels, const std::string& page, std::optional<std::int64_t> seq) : channels_(channels) {
        if (!seq) return;
        std::unique_lock<std::mutex> l(channels_.mu_);
        auto& turns = channels_.turns_[page];
        if (!turns) turns = std::make_shared<Turns>();
        turns_ = turns;
        seq_ = *seq;
        channels_.turn_cv_.wait_for(l, kTurnWait, [&] { return turns_->next >= seq_; });
    }
    ~Turn() { give_on(); }
    void give_on() {
        if (!turns_) return;
        {
            std::lock_guard<std::mutex> l(channels_.mu_);
            turns_->next = std::max(turns_->next, seq_ + 1);
        }
        channels_.turn_cv_.notify_all();
        turns_.reset();
    }

private:
    PageChannels& channels_;
    std::shared_ptr<Turns> turns_;
    std::int64_t seq_ = 0;
};

namespace {

// The command name and the token of a bridge message, read without building
// anything else of it.
struct MessageHead {
    std::size_t depth = 0;
    std::string current;  // the top-level key being read
    std::string cmd, token;
    bool object = false, has_cmd = false;

    bool wants_key() const { return depth == 1; }
    bool wants_string() const { return depth == 1 && (current == "cmd" || current == "token"); }
    bool key(std::string& k) {
        if (depth == 1) current = std::move(k);
        return true;
    }
    bool string(std::string& v) {
        if (depth == 1 && current == "cmd") cmd = std::move(v), has_cmd = true;
        if (depth == 1 && current == "token") token = std::move(v);
        return true;
    }
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(std::int64_t) { return true; }
    bool start_object(std::size_t) {
        if (depth == 0) object = true;
        return ++depth, true;
    }
    bool start_array(std::size_t) { return ++depth, true; }
    bool end_object() { return --depth, true; }
    bool end_array() { return --depth, true; }
};

}  // namespace

std::uint64_t PageChannels::next_answer(const std::string& page, const std::string& label) {
    std::lock_guard<std::mutex> l(mu_);
    return page_locked(page, label).answered++;
}

std::string PageChannels::message(const std::string& page, const std::string& label, std::string_view text,
                                  std::optional<std::int64_t> seq, std::uint64_t* order) {
    Turn turn(*this, page, seq);
    // An answer given here and now takes its place among the page's answers.
    const auto now = [&](std::string envelope) {
        const std::uint64_t n = next_answer(page, label);
        if (order) *order = n;
        return envelope;
    };
    // A message without this run's token (not the bridge's) is refused
    // whatever it carries: refused before its arguments are built, which
    // for a large one would take many times its size.
    {
        MessageHead head;
        if (scan_json(text, head) && head.object && head.has_cmd && head.token != token_) {
            return now(webview::reply_envelope(false, json_string_lossy(webview::acl_refusal_text(head.cmd))));
        }
    }
    auto call = webview::parse_bridge_message(text);
    if (!call) return now(webview::reply_envelope(false, json_string_lossy(call.error())));
    const bool from_bridge = call->token == token_;
    std::string held;
    {
        std::lock_guard<std::mutex> l(mu_);
        Page& p = page_locked(page, label);
        if (from_bridge) {
            held = call->held;
            p.replies.page_holds(held);
        }
    }
    switch (webview::route_call(access_, call->cmd, label, from_bridge)) {
        case webview::Route::kRefused:
            return now(webview::reply_envelope(false, json_string_lossy(webview::acl_refusal_text(call->cmd))));
        case webview::Route::kFramework: {
            std::optional<webview::FrameworkReply> r;
            {
                std::lock_guard<std::mutex> l(mu_);
                r = webview::listener_command(call->cmd, call->args, page_locked(page, label).listeners);
            }
            if (r) return now(webview::reply_envelope(r->ok, r->json));
            break;
        }
        case webview::Route::kProgram: {
            // Handed over on the loop, as the program's handler hands a call
            // to its OrderedDispatcher; each page is a window of its own there.
            // The answer's place is taken when the command replies.
            struct Answer {
                bool ok;
                SharedText json;
                std::uint64_t order;
            };
            auto done = std::make_shared<std::promise<Answer>>();
            auto answer = done->get_future();
            const bool handled = loop_.call([&] {
                return dispatcher_.dispatch(page, call->cmd, std::move(call->args),
                                            [this, done, page, label](bool ok, SharedText json) {
                                                done->set_value({ok, std::move(json), next_answer(page, label)});
                                            });
            });
            turn.give_on();
            if (!handled) break;
            Answer a = answer.get();
            if (order) *order = a.order;
            std::lock_guard<std::mutex> l(mu_);
            return page_locked(page, label).replies.envelope(a.ok, std::move(a.json), held);
        }
    }
    return now(webview::reply_envelope(false, json_string_lossy(command_not_found_text(call->cmd))));
}

webview::ReplyBodies::Text PageChannels::take_body(std::string_view name) {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [id, p] : pages_) {
        if (auto text = p.replies.take(name)) return text;
    }
    return nullptr;
}

std::shared_ptr<PageChannels::Stream> PageChannels::open_stream(const std::string& page, const std::string& label) {
    std::lock_guard<std::mutex> l(mu_);
    return page_locked(page, label).stream;
}

void PageChannels::close_stream(const std::string& page, const std::shared_ptr<Stream>& stream) {
    // The page may come back on a new connection (an event stream reconnects
    // by itself); its listeners stay, but no body waits for it any more.
    std::lock_guard<std::mutex> l(mu_);
    auto it = pages_.find(page);
    if (it != pages_.end() && it->second.stream == stream) it->second.replies.clear();
}

void PageChannels::publish(const RecordedEvent& ev) {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [id, p] : pages_) {
        if (ev.target != "*" && ev.target != p.label) continue;
        const auto ids = webview::listener_ids(p.listeners, ev.event);
        if (ids.empty()) continue;
        std::string msg = "{\"ids\":[";
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (i) msg += ',';
            msg += std::to_string(ids[i]);
        }
        msg += "],\"event\":";
        append_json_string_lossy(msg, ev.event);
        msg += ",\"payload\":";
        append_json_string_lossy(msg, ev.payload.empty() ? std::string_view("null") : std::string_view(ev.payload));
        msg += '}';
        std::lock_guard<std::mutex> sl(p.stream->mu);
        p.stream->queue.push_back(std::move(msg));
        p.stream->cv.notify_all();
    }
}

void PageChannels::close_all() {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [id, p] : pages_) {
        std::lock_guard<std::mutex> sl(p.stream->mu);
        p.stream->closed = true;
        p.stream->cv.notify_all();
    }
}

}  // namespace fw

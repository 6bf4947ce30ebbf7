// The serve mode's end of the program's own command bridge, for the pages in
// a browser. Every served HTML page runs src/webview/bridge.js as the program
// injects it, behind a small stand-in for the web view's script message
// handler (kMessageHandlerStandIn): its postMessage(text) posts the bridge's
// text over loopback HTTP and resolves with the text that the program's
// handler hands back; the bridge fetches large replies by name from
// /__reply/<name>, and events reach the bridge's own delivery function over a
// server-sent event stream, as the program's delivery script calls it.
//
// PageChannels keeps for each page (one document, named by a random id that
// its stand-in makes) what the web view keeps for its document: the
// listeners and the reply bodies (webview::ReplyBodies), so that the pages'
// calls take the route, the reply bodies, the item edits and the frozen values
// of the program. Used from the server's worker threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "main/dispatcher.h"
#include "support/loop_thread.h"
#include "support/test_app_handle.h"
#include "webview/bridge.h"
#include "webview/reply_bodies.h"

namespace fw {

// The stand-in's text; kStandInTokenPlaceholder stands for the run's token.
extern const char* const kMessageHandlerStandIn;
extern const char* const kStandInTokenPlaceholder;

class PageChannels {
public:
    // `loop` stands in for the program's event loop: the calls go to the
    // program's OrderedDispatcher there, which runs the synchronous commands
    // on it one at a time. `token` is the run's secret, which the bridge
    // script and the stand-in hold. The page-address check of the program's
    // handler (a call counts as the bridge's only from a page of the app's
    // own scheme) has its counterpart in the server's gate: every request
    // must name the server's own address and origin and carry the token.
    PageChannels(TestAppHandle& app, ManagedState& state, LoopThread& loop, std::string token);

    // What goes at the head of every served HTML page: the stand-in, then the
    // program's bridge script.
    std::string page_script() const;

    // One message that the bridge of `page` (in the window `label`) posted;
    // returns what the message handler answers. Waits for the reply.
    // `seq` is the message's place among the page's messages (none for a
    // caller that keeps no count): each posts on a request of its own, which
    // may overtake an earlier one, so a message waits until the one before it
    // has been handed to the dispatcher, as the program's channel hands them
    // over in the order sent. The wait for a message that never comes (its
    // request was dropped) ends after kTurnWait. `order`, when given, gets the
    // answer's place among the page's answers (0, 1, …) in the order they were
    // given: the program's channel hands a page its replies in that order, and
    // the stand-in does the same with replies that overtook each other.
    std::string message(const std::string& page, const std::string& label, std::string_view text,
                        std::optional<std::int64_t> seq = std::nullopt, std::uint64_t* order = nullptr);

    // The reply body `name` of any page, once; null for any other name.
    webview::ReplyBodies::Text take_body(std::string_view name);

    // One page's event stream: every event for it as the JSON text
    // {"ids": [...], "event": ..., "payload": <the payload's JSON text>}.
    struct Stream {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::string> queue;
        bool closed = false;
    };
    std::shared_ptr<Stream> open_stream(const std::string& page, const std::string& label);
    // The stream ended: the page is gone, and with it what it held.
    void close_stream(const std::string& page, const std::shared_ptr<Stream>& stream);

    // An event the program sent (TestAppHandle::on_event).
    void publish(const RecordedEvent& ev);
    // Ends every stream.
    void close_all();

private:
    static constexpr std::chrono::seconds kTurnWait{10};
    // Where a page's messages stand: the place of the next to be handed over.
    struct Turns {
        std::int64_t next = 0;
    };
    class Turn;

    struct Page {
        std::string label;
        webview::Listeners listeners;
        webview::ReplyBodies replies;
        std::shared_ptr<Stream> stream;
        std::uint64_t answered = 0;  // the answers given so far
    };
    Page& page_locked(const std::string& page, const std::string& label);
    // The place of an answer given now.
    std::uint64_t next_answer(const std::string& page, const std::string& label);

    LoopThread& loop_;
    OrderedDispatcher dispatcher_;  // used on loop_ only
    std::string token_;
    webview::AccessList access_;
    std::mutex mu_;
    std::map<std::string, Page> pages_;
    std::condition_variable turn_cv_;                        // with mu_
    std::map<std::string, std::shared_ptr<Turns>> turns_;  // guarded by mu_
};

}  // namespace fw

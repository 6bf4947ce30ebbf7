/*
 * Implements the fake chat service on cpp-httplib. One catch-all POST route turns each request
 * into a RecordedRequest, records it under mu_, and asks the current handler for a CannedReply.
 * That reply is then sent in one of three ways: whole, through a length-known provider that waits
 * before its first bytes, or in chunks. The server listens on its own thread. stopping_ lets
 * pending delays end early once the destructor runs. handler_ and requests_ are shared between the
 * test thread and the server's threads, mu_ guards them, and cv_ wakes wait_for_requests.
 */
#include "ai/fake_ai_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cctype>

#include "util/text.h"

namespace fw::test {

namespace {

bool same_name(const std::string& a, const std::string& b) {
    // Each char is cast to unsigned char because std::tolower on a negative char value is
    // undefined.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// The pointer points into this request's headers vector and stays valid only while that vector is
// unchanged; when a name repeats, the first match wins.
const std::string* RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (same_name(k, name)) return &v;
    }
    return nullptr;
}

std::string answer_body(const std::string& content) {
    std::string out = "{\"choices\":[{\"message\":{\"content\":";
    append_json_string(out, content);
    out += "}}]}";
    return out;
}

CannedReply answer(const std::string& content) {
    CannedReply r;
    r.body = answer_body(content);
    return r;
}

FakeAiServer::FakeAiServer() : server_(std::make_unique<httplib::Server>()) {
    // Until a test calls reply_with, every request is answered with answer("ok").
    handler_ = [](const RecordedRequest&) { return answer("ok"); };
    // The regex ".*" makes this single handler take every POST, whatever its target.
    server_->Post(".*", [this](const httplib::Request& in, httplib::Response& res) {
        RecordedRequest req;
        req.method = in.method;
        req.target = in.target;
        for (const auto& [k, v] : in.headers) {
            // The server library files the connection's addresses among the headers.
            if (k == "LOCAL_ADDR" || k == "LOCAL_PORT" || k == "REMOTE_ADDR" || k == "REMOTE_PORT") continue;
            req.headers.emplace_back(k, v);
        }
        req.body = in.body;
        CannedReply reply;
        handle(req, reply);
        // If the server starts stopping during head_delay, the handler returns without filling in
        // the response.
        if (!sleep_unless_stopping(reply.head_delay)) return;
        res.status = reply.status;
        if (reply.chunked) {
            // The body is copied into a shared_ptr because the provider runs after this handler
            // has returned, when `reply` no longer exists.
            auto body = std::make_shared<std::string>(reply.body);
            res.set_chunked_content_provider(reply.content_type,
                                             [body](std::size_t offset, httplib::DataSink& sink) {
                                                 if (offset >= body->size()) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 // At most 64 KiB goes out per chunk: a 150 KiB body
                                                 // is sent as 64, 64 and 22 KiB, and then done() ends
                                                 // the stream.
                                                 const std::size_t n = std::min<std::size_t>(body->size() - offset, 1 << 16);
                                                 return sink.write(body->data() + offset, n);
                                             });
            return;
        }
        if (reply.body_delay.count() == 0) {
            res.set_content(reply.body, reply.content_type);
            return;
        }
        auto body = std::make_shared<std::string>(reply.body);
        const auto delay = reply.body_delay;
        res.set_content_provider(body->size(), reply.content_type,
                                 [this, body, delay](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     // The sleep runs only on the call at offset 0, so the head
                                     // with its Content-Length goes out first and the body waits
                                     // body_delay; returning false during shutdown abandons the
                                     // write.
                                     if (offset == 0 && !sleep_unless_stopping(delay)) return false;
                                     return sink.write(body->data() + offset, length);
                                 });
    });
    // Binding before the thread starts makes port_ known as soon as the constructor returns, and
    // the wait below ensures connections are accepted before any test sends one.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeAiServer::~FakeAiServer() {
    // stopping_ is set before stop() so that handlers sleeping through a delay give up within
    // about 5 ms, and the join does not wait out the full delay.
    stopping_ = true;
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeAiServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

void FakeAiServer::reply_with(CannedReply reply) {
    // The reply is copied into the lambda, so every later request receives an identical reply.
    reply_with([reply](const RecordedRequest&) { return reply; });
}

void FakeAiServer::reply_with(std::function<CannedReply(const RecordedRequest&)> handler) {
    std::lock_guard<std::mutex> l(mu_);
    handler_ = std::move(handler);
}

void FakeAiServer::handle(const RecordedRequest& req, CannedReply& out) {
    std::function<CannedReply(const RecordedRequest&)> handler;
    {
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(req);
        // The handler is copied under the lock and run outside it, so a slow handler does not
        // block recording or reply_with, and a handler can call requests() without deadlocking.
        handler = handler_;
        cv_.notify_all();
    }
    out = handler(req);
}

bool FakeAiServer::sleep_unless_stopping(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
        if (stopping_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A zero delay skips the loop entirely and returns true unless stopping has already begun.
    return !stopping_;
}

std::vector<RecordedRequest> FakeAiServer::requests() {
    std::lock_guard<std::mutex> l(mu_);
    // Returns a copy, so the caller holds a snapshot that later requests do not change.
    return requests_;
}

bool FakeAiServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(mu_);
    // `n` is a total that includes requests already recorded, not a count of new arrivals; the
    // result is false if the timeout passes with fewer than n.
    return cv_.wait_for(l, timeout, [&] { return requests_.size() >= n; });
}

// Binding to port 0 makes the kernel pick a free port, and getsockname reads it back; the socket
// is closed before returning, so nothing listens there. The result is 0 if bind or getsockname
// fails.
int unused_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

}  // namespace fw::test

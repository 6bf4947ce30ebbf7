// FakeAiServer: an OpenAI-compatible chat-completion service on 127.0.0.1 for
// the AI tests. It records every request (method, request target, headers,
// exact body bytes) and answers with what the test set: a fixed reply, or one
// computed from the request. A reply can be delayed before its head, or send
// its head at once and hold back the body. The server also serves as an HTTP
// proxy: a request sent through it arrives with an absolute URL as target.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace fw::test {

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent: a path, or an absolute URL through a proxy
    std::vector<std::pair<std::string, std::string>> headers;  // every header as sent
    std::string body;

    // The value of a header (names compared without case), or none.
    const std::string* header(const std::string& name) const;
};

struct CannedReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds head_delay{0};  // wait before anything is sent
    std::chrono::milliseconds body_delay{0};  // head at once, body after this
    bool chunked = false;                     // sent without a length, in chunks
};

// {"choices":[{"message":{"content": <content>}}]}
std::string answer_body(const std::string& content);

// A reply 200 with answer_body(content).
CannedReply answer(const std::string& content);

class FakeAiServer {
public:
    FakeAiServer();
    ~FakeAiServer();
    FakeAiServer(const FakeAiServer&) = delete;
    FakeAiServer& operator=(const FakeAiServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>/v1"
    std::string base_url() const;

    void reply_with(CannedReply reply);
    void reply_with(std::function<CannedReply(const RecordedRequest&)> handler);

    std::vector<RecordedRequest> requests();
    // Waits until at least `n` requests have arrived.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout);

private:
    void handle(const RecordedRequest& req, CannedReply& out);
    bool sleep_unless_stopping(std::chrono::milliseconds d);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<RecordedRequest> requests_;
    std::function<CannedReply(const RecordedRequest&)> handler_;
};

// A loopback port on which nothing listens (bound once, then released).
int unused_loopback_port();

}  // namespace fw::test

// RawServer: a TCP server on 127.0.0.1 that speaks no protocol of its own.
// Each accepted connection is handed to the test's function, which reads and
// writes bytes as it likes (a reply head cut off half-way, a proxy that
// refuses or breaks a tunnel); the connection closes when the function ends.
// Connections are served one after another on one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace fw::test {

class RawConnection {
public:
    explicit RawConnection(int fd) : fd_(fd) {}

    // The request head up to its empty line, and the body that its
    // Content-Length announces (read and dropped). Empty when the peer
    // closed or nothing came within `timeout`.
    std::string read_request(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Whatever bytes arrive next (at most 64 KiB); empty at the end or after `timeout`.
    std::string read_some(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    void send(std::string_view bytes);

private:
    int fd_;
    std::string pending_;
};

class RawServer {
public:
    explicit RawServer(std::function<void(RawConnection&)> serve);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string url() const;
    int connections() const { return connections_.load(); }

private:
    void run();

    std::function<void(RawConnection&)> serve_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

}  // namespace fw::test

/*
 * Serves raw TCP on loopback for tests that need control over every byte. RawServer accepts
 * connections one at a time on its own thread and hands each one to the test's function as a
 * RawConnection. RawConnection reads with poll timeouts. read_request separates a request head
 * from its body using Content-Length, and keeps any bytes past that body in pending_ so the next
 * read returns them first. After the test's function returns, the server half-closes the socket,
 * drains what the client still sends, and closes it.
 */
#include "ai/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace fw::test {

namespace {

// The Content-Length of a request head (names compared without case), or 0.
std::size_t content_length(const std::string& head) {
    // Only text after a CRLF is checked, so the request line is never taken for a header, and the
    // name must start its line exactly. Example: "\r\nContent-Length: 12" gives 12, because
    // strtoul skips the space after the colon.
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        static constexpr std::string_view kName = "content-length:";
        // Stops when fewer bytes remain than the name has, as at the final empty line.
        if (head.size() - at < kName.size()) break;
        bool same = true;
        for (std::size_t i = 0; i < kName.size() && same; ++i) {
            char c = head[at + i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == kName[i];
        }
        if (same) return std::strtoul(head.c_str() + at + kName.size(), nullptr, 10);
    }
    return 0;
}

}  // namespace

std::string RawConnection::read_some(std::chrono::milliseconds timeout) {
    // Bytes left over by read_request are returned whole before the socket is read again, without
    // waiting.
    if (!pending_.empty()) return std::exchange(pending_, std::string());
    pollfd pfd{fd_, POLLIN, 0};
    // A timeout, a poll error and a closed peer (recv giving 0) all produce an empty string.
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return {};
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string RawConnection::read_request(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto left = [&] {
        const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return d.count() > 0 ? d : std::chrono::milliseconds(0);
    };
    std::string data;
    std::size_t end = std::string::npos;
    // Every read waits only for what is left of a single deadline, so `timeout` bounds the whole
    // request, not each individual read.
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        const std::string more = read_some(left());
        // Empty means the peer closed or time ran out; any partial data is dropped and an empty
        // head is returned.
        if (more.empty()) return {};
        data += more;
    }
    std::string head = data.substr(0, end + 4);
    std::string body = data.substr(end + 4);
    const std::size_t want = content_length(head);
    while (body.size() < want) {
        const std::string more = read_some(left());
        if (more.empty()) return {};
        body += more;
    }
    // Example: with Content-Length 5 and a body holding "helloGET /", the text "GET /" is kept for
    // the next read, and only the head is returned.
    pending_ = body.substr(want);
    return head;
}

void RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; on any error
        // the remaining bytes are dropped.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

RawServer::RawServer(std::function<void(RawConnection&)> serve) : serve_(std::move(serve)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
    }
    // The kernel chose the port because sin_port was 0; getsockname above read it back.
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
}

RawServer::~RawServer() {
    // run() checks stopping_ at least every 50 ms, so the join waits that long plus the time to
    // finish any connection being served.
    stopping_ = true;
    thread_.join();
    ::close(listen_fd_);
}

std::string RawServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RawServer::run() {
    while (!stopping_) {
        pollfd pfd{listen_fd_, POLLIN, 0};
        // The 50 ms poll lets the loop notice stopping_ even when no connection arrives.
        if (::poll(&pfd, 1, 50) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // The count rises before serving, so connections() already includes the connection in
        // progress.
        ++connections_;
        RawConnection conn(fd);
        serve_(conn);
        ::shutdown(fd, SHUT_WR);
        // Let the client see the end before the socket goes, so that what it
        // still sends cannot turn the close into a reset.
        while (!conn.read_some(std::chrono::milliseconds(200)).empty()) {
        }
        ::close(fd);
    }
}

}  // namespace fw::test

#include "support/http_connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

namespace fw {

namespace {

using Clock = std::chrono::steady_clock;

// How long a refused connection may go on sending (its body, say) after its
// reply before it is closed: closing with unread input would reset the
// connection and could take the reply with it.
constexpr std::chrono::milliseconds kLingerTime{1000};

thread_local bool t_close_after = false;

// Runs each task at once on the calling thread: the accept loop's only task
// is to put a new connection into the waiting room.
class InlineQueue : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

int to_ms(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

bool wait_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

void address_of(int fd, bool remote, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int rc = remote ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                          : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        port = ntohs(a->sin6_port);
    }
    ip = text;
}

// One request's stream: first the bytes the waiting room has read already
// (the head, perhaps the start of the body), then the socket, each wait
// bounded by the server's read and write time-outs. The library reads exactly
// what the request announces, so what is left over belongs to the next one.
class RequestStream : public httplib::Stream {
public:
    RequestStream(int fd, std::string buffered, int read_ms, int write_ms)
        : fd_(fd),
          buf_(std::move(buffered)),
          read_ms_(read_ms),
          write_ms_(write_ms),
          read_deadline_(Clock::now() + kBodyDeadline) {}

    bool is_readable() const override { return pos_ < buf_.size() || wait_for(fd_, POLLIN, read_wait_ms()); }
    bool is_writable() const override { return wait_for(fd_, POLLOUT, write_ms_); }

    ssize_t read(char* ptr, size_t size) override {
        if (pos_ < buf_.size()) {
            const std::size_t n = std::min(size, buf_.size() - pos_);
            std::memcpy(ptr, buf_.data() + pos_, n);
            pos_ += n;
            return static_cast<ssize_t>(n);
        }
        for (;;) {
            // Each wait bounded by the read time-out, and all of them by the
            // request's deadline: a body sent a byte at a time must not hold
            // the worker for longer than that.
            if (!wait_for(fd_, POLLIN, read_wait_ms())) return -1;
            const ssize_t n = ::recv(fd_, ptr, size, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            return n;
        }
    }

    ssize_t write(const char* ptr, size_t size) override {
        for (;;) {
            if (!wait_for(fd_, POLLOUT, write_ms_)) return -1;
            const ssize_t n = ::send(fd_, ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            return n;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
    socket_t socket() const override { return fd_; }

    std::string rest() const { return buf_.substr(pos_); }

private:
    int read_wait_ms() const {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(read_deadline_ - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, read_ms_));
    }

    int fd_;
    std::string buf_;
    std::size_t pos_ = 0;
    int read_ms_, write_ms_;
    Clock::time_point read_deadline_;
};

// Where the request head in `buf` ends (after its empty line), or npos
// while it is not whole.
std::size_t head_end(const std::string& buf) {
    const std::size_t crlf = buf.find("\r\n\r\n");
    const std::size_t lf = buf.find("\n\n");
    if (crlf == std::string::npos && lf == std::string::npos) return std::string::npos;
    return crlf < lf ? crlf + 4 : lf + 2;
}

// What the room has learnt of a request's body.
struct BodyProgress {
    bool framed = false;     // the head is whole and its body's framing known
    std::size_t body_at = 0; // where the body begins in the buffer
    bool chunked = false;
    std::size_t length = 0;  // the announced length of a body that is not chunked
    std::size_t chunk_at = 0;  // where the next chunk's size line begins
    std::size_t decoded = 0;   // chunk data so far
};

enum class Assessed { kWaiting, kWhole, kTooLarge };

// The value of the header `name` (lower case, with its colon) in the lower
// case `head`, trimmed; none without it.
std::optional<std::string> header_value(const std::string& head, const char* name) {
    const std::size_t at = head.find(std::string("\n") + name);
    if (at == std::string::npos) return std::nullopt;
    std::size_t i = at + 1 + std::strlen(name);
    std::size_t end = head.find('\n', i);
    if (end == std::string::npos) end = head.size();
    while (i < end && (head[i] == ' ' || head[i] == '\t')) ++i;
    while (end > i && (head[end - 1] == '\r' || head[end - 1] == ' ' || head[end - 1] == '\t')) --end;
    return head.substr(i, end - i);
}

}  // namespace

struct GuardedServer::Waiting {
    int fd;
    std::string buf;
    Clock::time_point deadline;
    bool draining;  // a refused connection: its input is read and dropped
    BodyProgress body{};
};

namespace {

// Whether the waiting request `w` is whole as far as the room takes it: its
// head, and the body it may send. A request without a body, one that may
// send none (the handler refuses it on its head), one whose length is over
// the limit or that the library will refuse as malformed is whole with its
// head. A chunked body is followed chunk by chunk, and is too large as soon
// as its data goes past the limit.
Assessed assess(GuardedServer::Waiting& w, const std::function<bool(const std::string&)>& body_check,
                std::size_t limit) {
    BodyProgress& p = w.body;
    if (!p.framed) {
        const std::size_t end = head_end(w.buf);
        if (end == std::string::npos) return Assessed::kWaiting;
        p.framed = true;
        p.body_at = p.chunk_at = end;
        const std::string raw_head = w.buf.substr(0, end);
        std::string head = raw_head;
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
        const auto te = header_value(head, "transfer-encoding:");
        const auto cl = header_value(head, "content-length:");
        if (te) {
            if (te->find("chunked") == std::string::npos) return Assessed::kWhole;
            p.chunked = true;
        } else if (cl) {
            if (cl->empty() || cl->size() > 19 ||
                !std::all_of(cl->begin(), cl->end(), [](unsigned char c) { return std::isdigit(c); })) {
                return Assessed::kWhole;
            }
            p.length = static_cast<std::size_t>(std::stoull(*cl));
            if (p.length > limit) return Assessed::kWhole;
        } else {
            return Assessed::kWhole;
        }
        if (body_check && !body_check(raw_head)) return Assessed::kWhole;
        // A large or chunked body has longer to come, all of it in the room.
        if (p.chunked || p.length > kMaxQuickBodyBytes) w.deadline = Clock::now() + kBodyDeadline;
    }
    if (!p.chunked) return w.buf.size() - p.body_at >= p.length ? Assessed::kWhole : Assessed::kWaiting;
    for (;;) {
        const std::size_t line_end = w.buf.find("\r\n", p.chunk_at);
        if (line_end == std::string::npos) {
            // A size line without end: the library refuses it.
            return w.buf.size() - p.chunk_at > 1024 ? Assessed::kWhole : Assessed::kWaiting;
        }
        std::size_t size = 0;
        std::size_t i = p.chunk_at;
        for (; i < line_end && std::isxdigit(static_cast<unsigned char>(w.buf[i])); ++i) {
            if (i - p.chunk_at >= 15) return Assessed::kTooLarge;
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(w.buf[i])));
            size = size * 16 + static_cast<std::size_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        if (i == p.chunk_at) return Assessed::kWhole;  // malformed: the library's to refuse
        if (size == 0) {
            // The last chunk; the trailer lines end with an empty line.
            return w.buf.find("\r\n\r\n", line_end) != std::string::npos ? Assessed::kWhole : Assessed::kWaiting;
        }
        if (p.decoded + size > limit) return Assessed::kTooLarge;
        const std::size_t data_end = line_end + 2 + size;
        if (w.buf.size() < data_end + 2) return Assessed::kWaiting;
        if (w.buf.compare(data_end, 2, "\r\n") != 0) return Assessed::kWhole;
        p.decoded += size;
        p.chunk_at = data_end + 2;
    }
}

}  // namespace

void close_after_reply() { t_close_after = true; }

GuardedServer::GuardedServer(std::size_t workers) {
    new_task_queue = [] { return new InlineQueue; };
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    room_thread_ = std::thread([this] { wait_for_heads(); });
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

GuardedServer::~GuardedServer() {
    shut_down();
    for (int fd : wake_) {
        if (fd >= 0) ::close(fd);
    }
}

void GuardedServer::shut_down() {
    {
        std::lock_guard<std::mutex> l(mu_);
        if (stopping_ && !room_thread_.joinable()) return;
        stopping_ = true;
    }
    ready_cv_.notify_all();
    const char byte = 0;
    if (wake_[1] >= 0) (void)!::write(wake_[1], &byte, 1);
    if (room_thread_.joinable()) room_thread_.join();
    for (auto& t : workers_) {
        if (t.joinable()) t.join();
    }
    std::lock_guard<std::mutex> l(mu_);
    for (auto& a : arriving_) close_fd(a.fd);
    for (auto& [fd, buf] : ready_) close_fd(fd);
    arriving_.clear();
    ready_.clear();
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    const int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    enter_room(sock, std::string(), false);
    return true;
}

void GuardedServer::close_fd(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

void GuardedServer::enter_room(int fd, std::string buffered, bool draining) {
    {
        std::lock_guard<std::mutex> l(mu_);
        if (stopping_) {
            close_fd(fd);
            return;
        }
        arriving_.push_back({fd, std::move(buffered), draining});
    }
    const char byte = 0;
    if (wake_[1] >= 0) (void)!::write(wake_[1], &byte, 1);
}

void GuardedServer::wait_for_heads() {
    std::vector<Waiting> room;  // oldest first
    std::vector<pollfd> fds;
    char chunk[16384];

    const auto hand_over = [this](Waiting& w) {
        {
            std::lock_guard<std::mutex> l(mu_);
            ready_.emplace_back(w.fd, std::move(w.buf));
        }
        ready_cv_.notify_one();
        w.fd = -1;
    };
    std::size_t held = 0;  // bytes in the room's buffers
    const auto drop = [this, &held](Waiting& w) {
        close_fd(w.fd);
        w.fd = -1;
        held -= w.buf.size();
        std::string().swap(w.buf);
    };
    // Answers a request whose body is past the limit, and drops the rest of
    // what its client sends for a while, so that the reply is not reset.
    const auto refuse = [this, &held](Waiting& w) {
        (void)!::send(w.fd, body_refusal_.data(), body_refusal_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        ::shutdown(w.fd, SHUT_WR);
        held -= w.buf.size();
        std::string().swap(w.buf);
        w.draining = true;
        w.deadline = Clock::now() + kLingerTime;
    };
    // Takes the next step for a request that may be whole now.
    const auto step = [&](Waiting& w) {
        switch (assess(w, body_check_, body_limit_)) {
            case Assessed::kWhole:
                held -= w.buf.size();
                hand_over(w);
                break;
            case Assessed::kTooLarge: refuse(w); break;
            case Assessed::kWaiting:
                if (!w.body.framed && w.buf.size() > kMaxHeadBytes) drop(w);
                break;
        }
    };

    for (;;) {
        fds.clear();
        fds.push_back({wake_[0], POLLIN, 0});
        auto soonest = Clock::time_point::max();
        for (const auto& w : room) {
            fds.push_back({w.fd, POLLIN, 0});
            soonest = std::min(soonest, w.deadline);
        }
        int timeout = -1;
        if (!room.empty()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(soonest - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;

        // Input first, for the connections polled above.
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            Waiting& w = room[i - 1];
            const ssize_t n = ::recv(w.fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) {
                drop(w);
            } else if (!w.draining) {
                if (held + static_cast<std::size_t>(n) > kMaxRoomBytes) {
                    drop(w);
                    continue;
                }
                w.buf.append(chunk, static_cast<std::size_t>(n));
                held += static_cast<std::size_t>(n);
                step(w);
            }
        }

        // Then the newcomers, and the deadlines.
        if (fds[0].revents) {
            while (::read(wake_[0], chunk, sizeof chunk) > 0) {
            }
        }
        std::vector<Arrival> arrived;
        {
            std::lock_guard<std::mutex> l(mu_);
            if (stopping_) break;
            arrived.swap(arriving_);
        }
        const auto now = Clock::now();
        for (auto& a : arrived) {
            // A connection closed after its reply arrives with its sending
            // side shut; it only waits for the client to stop sending.
            Waiting w{a.fd, std::move(a.buf), now + (a.draining ? kLingerTime : kHeadDeadline), a.draining};
            held += w.buf.size();
            // Pipelined: the next request may have come whole with the last.
            if (!w.draining) step(w);
            if (w.fd >= 0) room.push_back(std::move(w));
        }
        for (auto& w : room) {
            if (w.fd >= 0 && w.deadline <= now) drop(w);
        }
        room.erase(std::remove_if(room.begin(), room.end(), [](const Waiting& w) { return w.fd < 0; }), room.end());
        // Too many waiting: the oldest go, so that a newcomer always gets its turn.
        if (room.size() > kMaxWaitingHeads) {
            const std::size_t excess = room.size() - kMaxWaitingHeads;
            for (std::size_t i = 0; i < excess; ++i) drop(room[i]);
            room.erase(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(excess));
        }
    }
    for (auto& w : room) {
        if (w.fd >= 0) close_fd(w.fd);
    }
}

void GuardedServer::work() {
    for (;;) {
        std::pair<int, std::string> next;
        {
            std::unique_lock<std::mutex> l(mu_);
            ready_cv_.wait(l, [this] { return stopping_ || !ready_.empty(); });
            if (stopping_) return;
            next = std::move(ready_.front());
            ready_.pop_front();
        }
        serve_one(next.first, std::move(next.second));
    }
}

void GuardedServer::serve_one(int fd, std::string buffered) {
    RequestStream stream(fd, std::move(buffered), to_ms(read_timeout_sec_, read_timeout_usec_),
                         to_ms(write_timeout_sec_, write_timeout_usec_));
    bool stopping;
    {
        std::lock_guard<std::mutex> l(mu_);
        stopping = stopping_;
    }
    t_close_after = false;
    bool closed = false;
    const bool ok = process_request(stream, stopping, closed, nullptr);
    if (ok && t_close_after) {
        ::shutdown(fd, SHUT_WR);
        enter_room(fd, std::string(), true);
    } else if (!ok || closed || stopping) {
        close_fd(fd);
    } else {
        enter_room(fd, stream.rest(), false);
    }
}

}  // namespace fw

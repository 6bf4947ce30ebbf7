// The connection handling of the harness's HTTP server. cpp-httplib gives
// every accepted connection a thread of its pool and reads the request head
// on it, restarting its read time-out with every byte: a few dozen clients
// that send their heads one byte at a time hold every thread, and no page or
// command call gets an answer while they go on.
//
// GuardedServer keeps the library's request handling (routing, handlers,
// replies) and replaces what happens around it. A connection waits without a
// thread until its request head has arrived whole; a head that is not whole
// within kHeadDeadline of the connection's opening (or of the end of its
// previous reply) closes the connection, and when too many heads are waiting
// the oldest goes first. Only a connection with a whole head is handed to a
// worker, which answers that one request and gives a kept-alive connection
// back to the waiting room for the next. A client that is slow with its head
// holds a file descriptor for a few seconds, never a worker. The same holds
// for its body: the request waits in the room until its body is whole too, a
// body of up to kMaxQuickBodyBytes within the head's deadline, a larger or
// chunked one within kBodyDeadline of the head's arrival, however steadily
// its bytes come. A request the server may take a body from at all
// (set_body_check) waits for it; any other is handed on with its head alone,
// to be refused before anything of its body is read, and so is one whose
// announced length is over the body limit. A chunked body that goes past the
// limit is refused by the room itself (set_body_limit) as soon as it does.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fw {

// A request's head, and a body small enough to wait in the room with it,
// must be whole within this of the connection's opening (or of the end of
// its previous reply).
inline constexpr std::chrono::milliseconds kHeadDeadline{5000};
// The largest body that must arrive within the head's deadline.
inline constexpr std::size_t kMaxQuickBodyBytes = 1 << 20;
// A larger body must be whole within this of its head's arrival.
inline constexpr std::chrono::milliseconds kBodyDeadline{30000};
// What the waiting room holds of all its requests together; a request that
// would take it further closes.
inline constexpr std::size_t kMaxRoomBytes = std::size_t{512} << 20;
// Heads that may wait at once; a new connection beyond this closes the oldest.
inline constexpr std::size_t kMaxWaitingHeads = 256;
// A head longer than this closes its connection.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;

// Closes the connection after the reply that the current request gets, for
// a handler that answers without reading the body that the client may still
// be sending. Only meaningful on a worker of a GuardedServer.
void close_after_reply();

class GuardedServer : public httplib::Server {
public:
    explicit GuardedServer(std::size_t workers);
    ~GuardedServer() override;

    // Whether a request with this head (request line and header lines,
    // up to its empty line) may send a body; set before listening. Without
    // it every request may.
    void set_body_check(std::function<bool(const std::string& head)> check) { body_check_ = std::move(check); }
    // The largest body taken, and the whole reply (status line to body)
    // that a chunked body past it gets; set before listening.
    void set_body_limit(std::size_t max, std::string refusal) {
        body_limit_ = max;
        body_refusal_ = std::move(refusal);
    }

    // Ends the waiting room and the workers and closes every connection they
    // hold; call after stop() and after the listening thread has ended. Work
    // in progress (a command call, an event stream that was told to end)
    // finishes first.
    void shut_down();

    // A connection in the waiting room.
    struct Waiting;

private:
    struct Arrival {
        int fd;
        std::string buf;  // bytes of the next request read already
        bool draining;    // closed after its reply: the client's input is dropped
    };

    // Called by the library's accept loop for each new connection (through an
    // inline task queue, so on the accept thread): it only joins the room.
    bool process_and_close_socket(socket_t sock) override;

    void wait_for_heads();
    void work();
    void serve_one(int fd, std::string buffered);
    void enter_room(int fd, std::string buffered, bool draining);
    void close_fd(int fd);

    std::function<bool(const std::string&)> body_check_;
    std::size_t body_limit_ = static_cast<std::size_t>(-1);
    std::string body_refusal_;

    int wake_[2] = {-1, -1};
    std::thread room_thread_;
    std::vector<std::thread> workers_;

    std::mutex mu_;
    std::condition_variable ready_cv_;
    bool stopping_ = false;
    std::vector<Arrival> arriving_;                      // to the room
    std::deque<std::pair<int, std::string>> ready_;      // to the workers
};

}  // namespace fw

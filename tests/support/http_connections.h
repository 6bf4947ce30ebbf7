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
// for a body of up to kMaxRoomBodyBytes: the request waits in the room until
// it is whole, within the same deadline. A larger (or chunked) body is read
// by the worker, and must be whole within kBodyDeadline of the worker taking
// the request, however steadily its bytes come.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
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
// The largest body that waits in the room with its head.
inline constexpr std::size_t kMaxRoomBodyBytes = 1 << 20;
// What a worker still reads of a request must arrive within this.
inline constexpr std::chrono::milliseconds kBodyDeadline{30000};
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

    // Ends the waiting room and the workers and closes every connection they
    // hold; call after stop() and after the listening thread has ended. Work
    // in progress (a command call, an event stream that was told to end)
    // finishes first.
    void shut_down();

private:
    struct Waiting;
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

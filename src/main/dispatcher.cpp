/*
 * Routes the commands that pages call to the runners of command_table and answers each call
 * through its ReplyFn. dispatch_command runs caller and in-order commands on the calling thread
 * and task commands on a detached thread of their own. OrderedDispatcher instead queues each
 * window's calls, hands in-order commands to one worker thread, and holds that window's later
 * calls until the reply has been posted back. Call reads typed arguments out of the JSON object,
 * and each reader's error text is what the runners pass on. A count of running tasks and worker
 * jobs lets wait_for_tasks hold up shutdown, and drop_task_replies stops late replies from
 * reaching the event loop.
 */
#include "main/dispatcher.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "util/text.h"

namespace fw {

namespace {

// Guards g_tasks_running and is the mutex that wait_for_tasks waits on.
std::mutex g_tasks_mu;
std::condition_variable g_tasks_cv;
// Counts task threads plus ordered-worker jobs, whether queued or running; wait_for_tasks returns
// once it is 0.
int g_tasks_running = 0;

// Whether the replies of tasks and in-order commands are dropped (shutdown
// has begun); a reply is sent under the shared lock, the switch taken under
// the exclusive one, so no reply is on its way once drop_task_replies returns.
std::shared_mutex g_replies_mu;
// Set once by drop_task_replies; no shown code clears it again.
bool g_replies_dropped = false;

// A dropped reply is kept here, never destroyed: what it holds (the page's
// pending reply) belongs to the event loop, which may be gone by then.
std::mutex g_dropped_mu;
// Allocated with new and never deleted, so the replies kept here are not destroyed even at exit.
std::vector<ReplyFn>* g_dropped = new std::vector<ReplyFn>;

// The reply of a call that runs off the caller's thread.
ReplyFn unless_dropped(ReplyFn reply) {
    // The reply is held through a shared_ptr, so every copy of the wrapper shares one reply. The
    // shared lock stays held while the reply runs, which makes drop_task_replies wait for a reply
    // that is already under way.
    auto held = std::make_shared<ReplyFn>(std::move(reply));
    return [held](bool ok, SharedText json) {
        std::shared_lock<std::shared_mutex> l(g_replies_mu);
        if (!g_replies_dropped) {
            (*held)(ok, std::move(json));
            return;
        }
        // After shutdown has begun, the reply is moved into g_dropped without being called, so it
        // is never run and never destroyed.
        std::lock_guard<std::mutex> d(g_dropped_mu);
        g_dropped->push_back(std::move(*held));
    };
}

// A linear scan of command_table, with the first row whose name matches taken; nullptr means an
// unknown command.
const CommandRow* find_row(std::string_view name) {
    for (const auto& row : command_table()) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

// Calls reply exactly once, whether the runner returns or throws. If list_assets throws
// std::runtime_error("boom"), the reply is (false, the JSON string "command list_assets failed:
// boom"); a throw of a non-exception type gives just "command list_assets failed". out starts as a
// placeholder error that every path overwrites.
void run_row(const CommandRow& row, Call& call, const ReplyFn& reply) {
    Result<SharedText> out = err("");
    try {
        out = row.run(call);
    } catch (const std::exception& e) {
        out = err(command_failed_text(call.name(), e.what()));
    } catch (...) {
        out = err(command_failed_text(call.name(), nullptr));
    }
    if (out.ok()) reply(true, std::move(out).value());
    else reply(false, reply_text(out.error()));
}

}  // namespace

// With what null the text ends at "failed" and gets no colon.
std::string command_failed_text(std::string_view command, const char* what) {
    std::string text = "command " + std::string(command) + " failed";
    if (what) text += std::string(": ") + what;
    return text;
}

std::string state_not_managed_text(std::string_view command) {
    return "state not managed for field `state` on command `" + std::string(command) + "`";
}

// When args is not a JSON object every key counts as absent, so required readers report a missing
// key and optional ones give an empty value.
const Json* Call::raw(const char* key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    if (it == args_.end()) return nullptr;
    return &*it;
}

std::string Call::invalid_arg_error(const char* key, const std::string& reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + name_ + "`: " + reason;
}

// For a delete_asset call without id this gives "invalid args `id` for command `delete_asset`:
// command delete_asset missing required key id".
std::string Call::missing_key_error(const char* key) const {
    return invalid_arg_error(key, "command " + name_ + " missing required key " + key);
}

namespace {

// Signed integers are returned as they are. Unsigned ones are accepted up to INT64_MAX, so
// 9223372036854775808 gets "invalid value: integer `9223372036854775808`, expected i64". Any other
// type, fractions included, gets the wrong-type text for "i64".
Result<std::int64_t> read_integer(const Call& c, const char* key, const Json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
        return err(c.invalid_arg_error(key, "invalid value: integer `" + std::to_string(u) +
                                                "`, expected i64"));
    }
    return err(c.invalid_arg_error(key, wrong_type_text(describe_json_value(v), "i64")));
}

// Stops at the first non-string item, and the error describes that item rather than the array; an
// empty array gives an empty list.
Result<std::vector<std::string>> read_text_list(const Call& c, const char* key, const Json& v) {
    if (!v.is_array()) {
        return err(c.invalid_arg_error(key, wrong_type_text(describe_json_value(v), "a sequence")));
    }
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        if (!item.is_string()) {
            return err(c.invalid_arg_error(key, wrong_type_text(describe_json_value(item), "a string")));
        }
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace

Result<std::int64_t> Call::integer(const char* key) const {
    const Json* v = raw(key);
    if (!v) return err(missing_key_error(key));
    return read_integer(*this, key, *v);
}

Result<bool> Call::boolean(const char* key) const {
    const Json* v = raw(key);
    if (!v) return err(missing_key_error(key));
    if (v->is_boolean()) return v->get<bool>();
    return err(invalid_arg_error(key, wrong_type_text(describe_json_value(*v), "a boolean")));
}

Result<std::string> Call::text(const char* key) const {
    const Json* v = raw(key);
    if (!v) return err(missing_key_error(key));
    if (v->is_string()) return v->get<std::string>();
    return err(invalid_arg_error(key, wrong_type_text(describe_json_value(*v), "a string")));
}

// Absent and null both give an empty optional; any other value must pass read_integer.
Result<std::optional<std::int64_t>> Call::opt_integer(const char* key) const {
    const Json* v = raw(key);
    if (!v || v->is_null()) return std::optional<std::int64_t>{};
    TRY_ASSIGN(std::int64_t i, read_integer(*this, key, *v));
    return std::optional<std::int64_t>(i);
}

Result<std::optional<std::string>> Call::opt_text(const char* key) const {
    const Json* v = raw(key);
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (v->is_string()) return std::optional<std::string>(v->get<std::string>());
    return err(invalid_arg_error(key, wrong_type_text(describe_json_value(*v), "a string")));
}

Result<std::vector<std::string>> Call::text_list(const char* key) const {
    const Json* v = raw(key);
    if (!v) return err(missing_key_error(key));
    return read_text_list(*this, key, *v);
}

Result<std::optional<std::vector<std::string>>> Call::opt_text_list(const char* key) const {
    const Json* v = raw(key);
    if (!v || v->is_null()) return std::optional<std::vector<std::string>>{};
    TRY_ASSIGN(auto list, read_text_list(*this, key, *v));
    return std::optional<std::vector<std::string>>(std::move(list));
}

// Fails both when no ManagedState was given and when it has no database; the error names the
// command.
Result<DbState*> Call::db_state() const {
    if (!state_ || !state_->db) {
        return err(state_not_managed_text(name_));
    }
    return state_->db;
}

Result<HotkeyState*> Call::hotkey_state() const {
    if (!state_ || !state_->hotkey) {
        return err(state_not_managed_text(name_));
    }
    return state_->hotkey;
}

namespace {

void task_started() {
    std::lock_guard<std::mutex> l(g_tasks_mu);
    ++g_tasks_running;
}

// notify_all only when the count reaches 0, which is the one state that wait_for_tasks waits for.
void task_ended() {
    std::lock_guard<std::mutex> l(g_tasks_mu);
    if (--g_tasks_running == 0) g_tasks_cv.notify_all();
}

// The count is raised before the thread exists, so wait_for_tasks cannot see 0 between dispatch
// and the start of the task. std::thread copies the lambda, so when construction throws, the
// original still holds the call and reply and runs inline on this thread.
void start_task(const CommandRow& row, Call call, ReplyFn reply) {
    task_started();
    auto task = [row = &row, call = std::move(call), reply = unless_dropped(std::move(reply))]() mutable {
        run_row(*row, call, reply);
        task_ended();
    };
    try {
        std::thread(task).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the call still gets its one reply.
        task();
    }
}

// The one thread of the in-order commands: runs its jobs one at a time, in
// the order they were handed over. It lives until the process ends.
class OrderedWorker {
public:
    // Created on first use and leaked on purpose, as the comment on the next line gives.
    static OrderedWorker& get() {
        static auto* worker = new OrderedWorker;  // never destroyed: its thread may still run at exit
        return *worker;
    }

    // The count is raised before queuing, so queued jobs hold up wait_for_tasks too. running_ is
    // set only once a thread has started, so a later push tries again. On failure the job taken
    // from the front runs on the pushing thread after the lock is released.
    void push(std::function<void()> job) {
        task_started();
        std::unique_lock<std::mutex> l(mu_);
        jobs_.push_back(std::move(job));
        if (!running_) {
            try {
                std::thread([this] { run(); }).detach();
                running_ = true;
            } catch (const std::system_error&) {
                // No thread to be had: the job runs here, late but answered.
                auto now = std::move(jobs_.front());
                jobs_.pop_front();
                l.unlock();
                now();
                task_ended();
                return;
            }
        }
        cv_.notify_one();
    }

private:
    // The lock is released while a job runs, so push can queue more jobs meanwhile; each job ends
    // the count it raised in push.
    void run() {
        std::unique_lock<std::mutex> l(mu_);
        for (;;) {
            cv_.wait(l, [this] { return !jobs_.empty(); });
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            l.unlock();
            job();
            task_ended();
            l.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    // Only push sets it, and only after the thread has started.
    bool running_ = false;
};

}  // namespace

// false means an unknown name, and then reply is never called. kCaller and kInOrder rows both run
// right here on the caller's thread, and only kTask rows get a thread. Here the replies of task
// commands go through unless_dropped, but those of in-order commands do not.
bool dispatch_command(std::string name, Json args, ReplyFn reply, AppHandle* app,
                      ManagedState* state) {
    const CommandRow* row = find_row(name);
    if (!row) return false;
    Call call(std::move(name), std::move(args), app, state);
    if (row->runs_on == RunsOn::kTask) start_task(*row, std::move(call), std::move(reply));
    else run_row(*row, call, reply);
    return true;
}

// The calls of one window that wait for their turn.
struct OrderedDispatcher::Window {
    // One queued call: its row, its parsed arguments and the reply it still owes.
    struct Waiting {
        const CommandRow* row;
        Call call;
        ReplyFn reply;
    };
    // Copied from the dispatcher; it takes the closure that resumes this window once its in-order
    // command has replied.
    Post post;
    std::deque<Waiting> waiting;
    bool in_order_running = false;  // the window's in-order command has not replied yet
    bool running = false;           // run_waiting is on the stack (a nested event loop may call in)

    // Runs the waiting calls in order until one goes to the ordered worker;
    // once that has replied, the rest runs on the caller's thread again.
    static void run_waiting(const std::shared_ptr<Window>& w) {
        // A call that arrives while this window is already running its queue is only queued here;
        // the outer loop picks it up.
        if (w->running) return;  // the run further up the stack goes on with it
        w->running = true;
        // Stops while an in-order command is out, so even kCaller calls wait. For A (in order)
        // then B (caller), B runs only after A has replied.
        while (!w->in_order_running && !w->waiting.empty()) {
            Waiting next = std::move(w->waiting.front());
            w->waiting.pop_front();
            switch (next.row->runs_on) {
                case RunsOn::kCaller:
                    run_row(*next.row, next.call, next.reply);
                    break;
                // Started in queue order but not waited on, so its reply may come after those of
                // later calls.
                case RunsOn::kTask:
                    start_task(*next.row, std::move(next.call), std::move(next.reply));
                    break;
                case RunsOn::kInOrder:
                    w->in_order_running = true;
                    // In-order replies come from the worker thread, so after shutdown has begun
                    // they are dropped like task replies.
                    next.reply = unless_dropped(std::move(next.reply));
                    // Waiting is moved into a shared_ptr so the closure can be copied into the
                    // worker's std::function.
                    OrderedWorker::get().push([w, next = std::make_shared<Waiting>(std::move(next))] {
                        run_row(*next->row, next->call, next->reply);
                        // Posted after the reply, which the caller's thread thus sends first.
                        w->post([w] {
                            // Cleared on the caller's thread, so this flag and the queue are only
                            // touched there.
                            w->in_order_running = false;
                            run_waiting(w);
                        });
                    });
                    break;
            }
        }
        // Cleared even when an in-order command is still out; the posted closure restarts the
        // loop.
        w->running = false;
    }
};

// post is copied into each window the dispatcher creates.
OrderedDispatcher::OrderedDispatcher(AppHandle* app, ManagedState* state, Post post)
    : app_(app), state_(state), post_(std::move(post)) {}

OrderedDispatcher::~OrderedDispatcher() = default;

// An unknown name returns false before any window is created. Each window name gets its own queue,
// so calls from different windows never wait on each other.
bool OrderedDispatcher::dispatch(std::string_view window, std::string name, Json args, ReplyFn reply) {
    const CommandRow* row = find_row(name);
    if (!row) return false;
    auto it = windows_.find(window);
    if (it == windows_.end()) {
        auto w = std::make_shared<Window>();
        w->post = post_;
        it = windows_.emplace(std::string(window), std::move(w)).first;
    }
    const std::shared_ptr<Window>& w = it->second;
    w->waiting.push_back({row, Call(std::move(name), std::move(args), app_, state_), std::move(reply)});
    Window::run_waiting(w);
    return true;
}

// Taking the exclusive lock waits for any reply already running under the shared lock to finish.
void drop_task_replies() {
    std::unique_lock<std::shared_mutex> l(g_replies_mu);
    g_replies_dropped = true;
}

// Without a bound it waits until the count reaches 0; with one it returns false when time runs out
// first.
bool wait_for_tasks(std::optional<std::chrono::milliseconds> bound) {
    std::unique_lock<std::mutex> l(g_tasks_mu);
    const auto done = [] { return g_tasks_running == 0; };
    if (!bound) {
        g_tasks_cv.wait(l, done);
        return true;
    }
    return g_tasks_cv.wait_for(l, *bound, done);
}

std::string reply_null() { return "null"; }

std::string reply_text(std::string_view s) { return json_string_lossy(s); }

// An empty optional gives the JSON null; any text, the empty string included, gives a JSON string.
std::string reply_opt_text(const std::optional<std::string>& s) {
    return s ? reply_text(*s) : reply_null();
}

// Gives the JSON literals true and false, without quotes.
std::string reply_bool(bool b) { return b ? "true" : "false"; }

}  // namespace fw

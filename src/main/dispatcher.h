// The command dispatcher: the one entry through which both pages reach the
// back end. It matches a command name exactly against the command table,
// reads the arguments by key and kind, supplies the managed state and the
// application handle, runs the command and sends exactly one reply. The
// command table says where each command runs: on the caller's thread, on the
// one ordered worker (behind which the window's later calls wait), or as a
// task of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "platform/app_handle.h"
#include "main/fragments.h"
#include "main/hotkey_state.h"
#include "util/json_value.h"
#include "util/result.h"
#include "util/shared_text.h"

namespace fw {

using Json = nlohmann::json;

// The managed application state, registered by the set-up step, and the
// replies the commands keep for it.
struct ManagedState {
    ManagedState(DbState* db_state = nullptr, HotkeyState* hotkey_state = nullptr)
        : db(db_state), hotkey(hotkey_state) {}

    DbState* db = nullptr;
    HotkeyState* hotkey = nullptr;
    // The last list_fragments reply (guarded by the lock of `db`).
    KeptListReply kept_list;
};

// Receives the one reply of a call: `ok` with the JSON text of the value, or
// not ok with the JSON text of the error (a JSON string). May be called from a
// worker thread for task commands. The text is shared, not copied: a kept
// reply reaches the page as the very buffer the dispatcher keeps.
using ReplyFn = std::function<void(bool ok, SharedText json)>;

// One command call with its argument readers. Every reader's error text
// names the key and the command and ends with the reason.
class Call {
public:
    Call(std::string name, Json args, AppHandle* app, ManagedState* state)
        : name_(std::move(name)), args_(std::move(args)), app_(app), state_(state) {}

    const std::string& name() const { return name_; }

    Result<std::int64_t> integer(const char* key) const;
    Result<bool> boolean(const char* key) const;
    Result<std::string> text(const char* key) const;
    Result<std::optional<std::int64_t>> opt_integer(const char* key) const;
    Result<std::optional<std::string>> opt_text(const char* key) const;
    Result<std::vector<std::string>> text_list(const char* key) const;
    Result<std::optional<std::vector<std::string>>> opt_text_list(const char* key) const;

    // The framework-supplied arguments.
    Result<DbState*> db_state() const;
    Result<HotkeyState*> hotkey_state() const;
    // The kept list reply of the managed state; only after db_state() succeeded.
    KeptListReply& kept_list_reply() const { return state_->kept_list; }
    AppHandle& app() const { return *app_; }

    // For argument kinds read by their own modules: the value under `key`
    // (null when missing) and the error text builders.
    const Json* raw(const char* key) const;
    std::string missing_key_error(const char* key) const;
    std::string invalid_arg_error(const char* key, const std::string& reason) const;

private:
    std::string name_;
    Json args_;
    AppHandle* app_;
    ManagedState* state_;
};

// A runner's value is the JSON text of the success reply.
using Runner = Result<SharedText> (*)(Call&);

// Where a command of the table runs.
enum class RunsOn {
    // On the thread that hands over the call (the program's event loop), to
    // its end, before the next call is handled.
    kCaller,
    // Off the caller's thread, on the one ordered worker, in the order the
    // calls were sent; the later calls of the same window wait behind it.
    // For the commands that wait on the credential store or on the user (the
    // folder picker, which the event loop shows meanwhile).
    kInOrder,
    // A task of its own on a worker thread, side by side with everything;
    // it starts in the order of the calls and answers when it is done.
    kTask,
};

struct CommandRow {
    std::string_view name;
    RunsOn runs_on;
    Runner run;
};

std::span<const CommandRow> command_table();

// Handles one call, for a caller whose thread may wait: every command but the
// task commands runs on the caller's thread, so the calls are answered in the
// order they come. Returns false (sending nothing) when no command has that
// name; the caller then answers with command_not_found_text(name).
bool dispatch_command(std::string name, Json args, ReplyFn reply, AppHandle* app,
                      ManagedState* state);

// The dispatcher of a caller whose thread must not wait (an event loop). The
// calls of each window are answered as if run one at a time in the order
// they were sent, while the in-order commands run on the ordered worker: a
// call behind one of them waits until it has replied, and then runs (or, for
// a task command, starts) on the caller's thread through `post`. Calls of
// other windows do not wait, and a name that is no command is answered at
// once (false, as dispatch_command). Used on the caller's thread only.
class OrderedDispatcher {
public:
    // Runs a function on the caller's thread later, in the order posted.
    using Post = std::function<void(std::function<void()>)>;

    OrderedDispatcher(AppHandle* app, ManagedState* state, Post post);
    ~OrderedDispatcher();
    OrderedDispatcher(const OrderedDispatcher&) = delete;
    OrderedDispatcher& operator=(const OrderedDispatcher&) = delete;

    // As dispatch_command, for a call sent by `window`.
    bool dispatch(std::string_view window, std::string name, Json args, ReplyFn reply);

    struct Window;

private:
    AppHandle* app_;
    ManagedState* state_;
    Post post_;
    std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
};

// The error of a call whose command needs a managed state that set-up has not
// registered (command_not_found_text, for a name of no command, is in
// platform/app_handle.h).
std::string state_not_managed_text(std::string_view command);

// The error of a command that threw: "command <name> failed", with ": <what>"
// when the exception says what.
std::string command_failed_text(std::string_view command, const char* what);

// The tasks and in-order commands at the program's end. Once
// drop_task_replies has returned, none of them sends its reply any more (one
// on its way has been sent in full): the program's windows, which the
// replies go to, are about to go. wait_for_tasks blocks until every one
// started so far has ended, or until `bound` has passed, and says whether
// they all have; the command harness and the tests wait for them without a
// bound, their replies sent.
void drop_task_replies();
bool wait_for_tasks(std::optional<std::chrono::milliseconds> bound = std::nullopt);

// JSON texts of reply values. A text's ill-formed UTF-8 (file-system paths
// may hold any bytes) becomes U+FFFD: see json_string_lossy.
std::string reply_null();
std::string reply_text(std::string_view s);
std::string reply_opt_text(const std::optional<std::string>& s);
std::string reply_bool(bool b);

}  // namespace fw

// The command dispatcher: the one entry through which both pages reach the
// back end. It matches a command name exactly against the command table,
// reads the arguments by key and kind, supplies the managed state and the
// application handle, runs the command and sends exactly one reply. The three
// AI commands run as tasks on worker threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "platform/app_handle.h"
#include "main/hotkey_state.h"
#include "util/json_value.h"
#include "util/result.h"

namespace fw {

using Json = nlohmann::json;

// The managed application state, registered by the set-up step.
struct ManagedState {
    DbState* db = nullptr;
    HotkeyState* hotkey = nullptr;
};

// Receives the one reply of a call: `ok` with the JSON text of the value, or
// not ok with the JSON text of the error (a JSON string). May be called from a
// worker thread for task commands.
using ReplyFn = std::function<void(bool ok, std::string json)>;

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
using Runner = Result<std::string> (*)(Call&);

struct CommandRow {
    std::string_view name;
    bool task;
    Runner run;
};

std::span<const CommandRow> command_table();

// Handles one call. Returns false (sending nothing) when no command has that
// name; the caller then answers with command_not_found_text(name).
bool dispatch_command(std::string name, Json args, ReplyFn reply, AppHandle* app,
                      ManagedState* state);

// The same, with `worker` set: the command runs on a worker thread like a
// task command even when the table runs it on the caller's thread (for a
// caller whose thread must not wait, such as an event loop). Same reply.
bool dispatch_command_on(std::string name, Json args, ReplyFn reply, AppHandle* app, ManagedState* state,
                         bool worker);

// The error of a call whose command needs a managed state that set-up has not
// registered (command_not_found_text, for a name of no command, is in
// platform/app_handle.h).
std::string state_not_managed_text(std::string_view command);

// Blocks until every task command started so far has sent its reply.
void wait_for_tasks();

// JSON texts of reply values. A text's ill-formed UTF-8 (file-system paths
// may hold any bytes) becomes U+FFFD: see json_string_lossy.
std::string reply_null();
std::string reply_text(std::string_view s);
std::string reply_opt_text(const std::optional<std::string>& s);
std::string reply_bool(bool b);

}  // namespace fw

// The program: run_app assembles the application from the webview layer (its
// dialog and global hotkey services, the set-up step and the command
// dispatcher), builds the compiled-in application context on a thread of its
// own and hands the main thread to the event loop; setup_app chooses the data
// folder, opens the store and registers the quick-capture hotkey.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "db/database.h"
#include "main/dispatcher.h"
#include "main/hotkey_state.h"
#include "pages/page_table.h"
#include "webview/application.h"
#include "webview/context.h"

namespace fw {

inline constexpr const char* kContextThreadFailed = "unable to create thread with 8MiB stack";
inline constexpr const char* kContextBuildFailed =
    "the generated application context failed while it was being created";

// The compiled-in manifest with the page table, its script hashes and the
// window icon. Throws std::runtime_error when the manifest cannot be read,
// which ends the context thread abnormally.
webview::AppContext build_application_context(std::span<const pages::PageEntry> table,
                                              std::span<const std::string_view> script_hashes);

// The shared state of a run. The set-up step publishes it in its order, the
// store behind its lock first, then the hotkey state; `managed`, the
// dispatcher's view of it, names each state once it exists (until then a
// command that needs it is refused with the state-not-managed error).
struct SharedState {
    std::unique_ptr<DbState> db;
    std::unique_ptr<HotkeyState> hotkey;
    ManagedState managed;
};

// The set-up step. A failure before the store is open ends the process with
// exit status 101 and the fixed message with the error text on standard error.
void setup_app(webview::Desktop& app, SharedState& shared);

// Runs the program until its event loop ends; returns the exit status.
int run_app();

// The same with one more service added after the two of the program (the
// end-to-end tests add their page driver this way).
int run_app_with(std::unique_ptr<webview::Service> extra);

}  // namespace fw

#include "main/run_app.h"

#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "db/database.h"
#include "main/dispatcher.h"
#include "main/hotkey.h"
#include "main/hotkey_state.h"
#include "main/startup.h"

extern "C" {
extern const unsigned char fw_manifest_json[];
extern const unsigned char fw_manifest_json_end[];
extern const unsigned char fw_window_icon[];
extern const unsigned long fw_window_icon_width;
extern const unsigned long fw_window_icon_height;
}

namespace fw {

namespace {

[[noreturn]] void fatal(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::_Exit(101);
}

struct ContextJob {
    std::optional<webview::AppContext> context;
};

void* build_context_thread(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = build_application_context(pages::page_table(), pages::script_hashes());
    } catch (...) {
        job->context.reset();
    }
    return nullptr;
}

// How long the program's end waits for the AI tasks and the in-order
// commands still running; a request to an AI service can take minutes.
constexpr std::chrono::seconds kTaskEndWait{2};

// Ends the tasks before the windows go: the desktop destroys its services
// first, while its windows and their pending replies are still there. From
// then on no reply of a task or in-order command is sent, and the end waits
// a little for the running ones (a task that outlasts the wait is left to
// the process's end, its reply dropped).
class TaskEnd : public webview::Service {
public:
    ~TaskEnd() override {
        drop_task_replies();
        (void)wait_for_tasks(kTaskEndWait);
    }
};

}  // namespace

webview::AppContext build_application_context(std::span<const pages::PageEntry> table,
                                              std::span<const std::string_view> script_hashes) {
    const std::string_view manifest(reinterpret_cast<const char*>(fw_manifest_json),
                                    static_cast<std::size_t>(fw_manifest_json_end - fw_manifest_json));
    auto parsed = webview::parse_manifest(manifest);
    if (!parsed) throw std::runtime_error(parsed.error());
    webview::AppContext ctx = std::move(parsed).value();
    ctx.pages = table;
    ctx.script_hashes.assign(script_hashes.begin(), script_hashes.end());
    ctx.window_icon_width = static_cast<int>(fw_window_icon_width);
    ctx.window_icon_height = static_cast<int>(fw_window_icon_height);
    ctx.window_icon_rgba = {fw_window_icon, fw_window_icon_width * fw_window_icon_height * 4};
    return ctx;
}

void setup_app(webview::Desktop& app, SharedState& shared) {
    auto conn = open_store(app);
    if (!conn) fatal(conn.error());
    shared.db = std::make_unique<DbState>(std::move(conn).value());
    shared.managed.db = shared.db.get();
    shared.hotkey = std::make_unique<HotkeyState>(register_startup_hotkey(app));
    shared.managed.hotkey = shared.hotkey.get();
}

int run_app() { return run_app_with(nullptr); }

int run_app_with(std::unique_ptr<webview::Service> extra) {
    // Under a file-size limit a write past it must fail with its own error
    // (and the failing command report it), not end the whole program.
    std::signal(SIGXFSZ, SIG_IGN);
    auto hotkeys = std::make_unique<webview::GlobalHotkeyService>(
        std::vector<std::string>{},
        [](AppHandle& app, std::string_view accel, bool pressed) { on_global_shortcut(app, accel, pressed); });

    webview::Builder builder;
    auto dialogs = std::make_unique<webview::DialogService>();
    builder.add_service(std::move(dialogs));
    builder.add_service(std::move(hotkeys));
    if (extra) builder.add_service(std::move(extra));
    builder.add_service(std::make_unique<TaskEnd>());
    // Outlives the application, and with it every command that the event loop started.
    SharedState shared;
    builder.setup([&shared](webview::Desktop& app) { setup_app(app, shared); });

    // Made at the first call, on the event-loop thread, once the application exists.
    std::unique_ptr<OrderedDispatcher> dispatcher;
    builder.invoke_handler([&shared, &dispatcher](std::string_view window, std::string name, Json args,
                                                  webview::Reply reply, webview::Desktop& app) {
        if (!dispatcher) {
            dispatcher = std::make_unique<OrderedDispatcher>(
                &app, &shared.managed, [&app](std::function<void()> fn) { app.post(std::move(fn)); });
        }
        return dispatcher->dispatch(window, std::move(name), std::move(args), std::move(reply));
    });

    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
    pthread_t thread;
    const int created = pthread_create(&thread, &attr, build_context_thread, &job);
    pthread_attr_destroy(&attr);
    if (created != 0) fatal(kContextThreadFailed);
    pthread_join(thread, nullptr);
    if (!job.context) fatal(kContextBuildFailed);

    auto run = builder.run(std::move(*job.context));
    if (!run) fatal(std::string(kFatalRun) + ": " + run.error());
    return 0;
}

}  // namespace fw

// ferrowyn-harness: drives the real dispatcher from outside the program.
//
//   ferrowyn-harness invoke   JSON command lines on standard input, one reply
//                             line each on standard output (see --help).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "db/database.h"
#include "main/dispatcher.h"
#include "main/hotkey.h"
#include "main/startup.h"
#include "support/harness_modes.h"
#include "support/test_app_handle.h"
#include "util/json_parse.h"
#include "util/text.h"
#ifdef FERROWYN_HARNESS_SECRET_STORE
#include "secret/secret_store.h"
#endif

namespace {

// Usage text, printed to standard output for --help, -h or help, and to standard error with exit
// code 2 when the mode is not recognised.
const char* const kHelp = R"(ferrowyn-harness: drive the Ferrowyn command dispatcher from outside.

Usage:
  ferrowyn-harness invoke
      Chooses the data folder as the program does ($HOME/Ferrowyn unless
      location.txt in $XDG_CONFIG_HOME/com.ferrowyn.dev names an existing
      folder), creates attachments/ and exports/, opens ferrowyn.db, then reads
      one JSON object per line from standard input:
          {"id": <any>, "cmd": "<name>", "args": {...}}
      and writes one line per call to standard output:
          {"id": ..., "ok": true, "value": <reply>}
          {"id": ..., "ok": false, "error": <reply>}
      A missing "id" is the line's 0-based number; missing "args" is {}.
      A line nested deeper than 512 levels of arrays and objects is refused.
      Events that commands send appear as lines
          {"event": "<name>", "target": "<label or *>", "payload": ...}
      The harness exits after the last reply, task commands included.
      Windows, hotkeys, the folder picker, the opener and the credential
      store are simulated in memory; with FERROWYN_HARNESS_SECRETS=secret-service
      in the environment the credential store entry is the real one in the
      Secret Service of the D-Bus session (libsecret), so a key saved by one
      run can be read back by the next.
  ferrowyn-harness --help
      This text.
)";

// Guards standard output so that a reply line and an event line never interleave, whichever thread
// writes them.
std::mutex g_out_mu;

// Writes and flushes one whole line under the lock, so a reader on a pipe sees each reply as soon
// as it is made.
void write_line(const std::string& line) {
    std::lock_guard<std::mutex> l(g_out_mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

#ifdef FERROWYN_HARNESS_SECRET_STORE
// A test handle whose credential store entry is the Secret Service's.
class SecretServiceAppHandle : public fw::TestAppHandle {
public:
    fw::Result<std::optional<std::string>> secret_get() override { return fw::secret_store_read(); }
    fw::Status secret_set(const std::string& value) override { return fw::secret_store_write(value); }
    fw::Status secret_delete() override { return fw::secret_store_delete(); }
};
#endif

// Uses the Secret Service handle only when the build defines FERROWYN_HARNESS_SECRET_STORE and
// FERROWYN_HARNESS_SECRETS is exactly "secret-service"; otherwise the credential store stays in
// memory.
std::unique_ptr<fw::TestAppHandle> make_app_handle() {
#ifdef FERROWYN_HARNESS_SECRET_STORE
    const char* secrets = std::getenv("FERROWYN_HARNESS_SECRETS");
    if (secrets && std::string_view(secrets) == "secret-service") return std::make_unique<SecretServiceAppHandle>();
#endif
    return std::make_unique<fw::TestAppHandle>();
}

int run_invoke() {
    std::unique_ptr<fw::TestAppHandle> app_owner = make_app_handle();
    fw::TestAppHandle& app = *app_owner;
    // The payload is appended as raw JSON text, and an empty payload becomes null so the event
    // line stays valid JSON.
    app.on_event = [](const fw::RecordedEvent& ev) {
        std::string line = "{\"event\":";
        fw::append_json_string(line, ev.event);
        line += ",\"target\":";
        fw::append_json_string(line, ev.target);
        line += ",\"payload\":" + (ev.payload.empty() ? std::string("null") : ev.payload) + "}";
        write_line(line);
    };
    // If the store cannot be opened, the message goes to standard error and the harness exits with
    // 101 before reading any input.
    auto conn = fw::open_store(app);
    if (!conn) {
        std::fprintf(stderr, "%s\n", conn.error().c_str());
        return 101;
    }
    fw::DbState db(std::move(conn).value());
    fw::HotkeyState hotkey(fw::register_startup_hotkey(app));
    // Holds pointers to db and hotkey, so both locals must outlive every command that uses state,
    // including task commands.
    fw::ManagedState state{&db, &hotkey};

    std::string line;
    // Starts at -1 so that the first line becomes 0; blank lines still count, so a missing id on
    // the third line gives id 2.
    long long line_no = -1;
    while (std::getline(std::cin, line)) {
        ++line_no;
        if (fw::trim_unicode(line).empty()) continue;
        auto parsed = fw::parse_json_bounded(line);
        // A line that fails to parse becomes a discarded value, so the id lookup below is skipped
        // and the error reply still carries the line number.
        fw::Json req = parsed ? std::move(*parsed) : fw::Json(fw::Json::value_t::discarded);
        fw::Json id = line_no;
        if (req.is_object()) {
            // Any JSON value is accepted as the id and is echoed back through dump().
            if (auto it = req.find("id"); it != req.end()) id = std::move(*it);
        }
        // Made after the id is known: the reply carries the request's own id.
        auto reply_for = [id](bool ok, const fw::SharedText& json) {
            std::string out = "{\"id\":" + id.dump() + ",\"ok\":" + (ok ? "true" : "false") +
                              (ok ? ",\"value\":" : ",\"error\":");
            out += json.view();
            out += '}';
            write_line(out);
        };
        if (!parsed) {
            reply_for(false, fw::reply_text("invalid request line: " + parsed.error()));
            continue;
        }
        // Catches text that parses but is not an object, such as [1] or "x".
        if (req.is_discarded() || !req.is_object()) {
            reply_for(false, fw::reply_text("invalid request line: not a JSON object"));
            continue;
        }
        auto cmd = req.find("cmd");
        if (cmd == req.end() || !cmd->is_string()) {
            reply_for(false, fw::reply_text("invalid request line: \"cmd\" must be a string"));
            continue;
        }
        fw::Json args = fw::Json::object();
        // The args value is passed on as given, even when it is not an object.
        if (auto it = req.find("args"); it != req.end()) args = std::move(*it);
        const std::string name = cmd->get<std::string>();
        // A false return means the dispatcher knows no command by this name. Replies for known
        // commands come through reply_for, possibly later from a task.
        if (!fw::dispatch_command(name, std::move(args), reply_for, &app, &state)) {
            reply_for(false, fw::reply_text(fw::command_not_found_text(name)));
        }
    }
    // Task commands reply after the loop ends; waiting here keeps db, hotkey and state alive until
    // those replies are written, and lets the harness exit only after the last one.
    fw::wait_for_tasks();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // As in the program: a write past a file-size limit fails with its error
    // instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    // With no argument the mode is empty, so control falls through to the extra modes and then to
    // the help text on standard error.
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--help" || mode == "-h" || mode == "help") {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (mode == "invoke") return run_invoke();
    // A negative result means the extra modes do not handle this argument either.
    if (int rc = fw::run_extra_harness_mode(argc, argv); rc >= 0) return rc;
    std::fputs(kHelp, stderr);
    return 2;
}

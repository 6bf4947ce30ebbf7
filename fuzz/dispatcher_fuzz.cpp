// Fuzz target for the command dispatcher. The input is read as JSON lines,
// each {"cmd": <name>, "args": <value>}, run in order against a fresh store in
// a temporary folder. The sandbox keeps every effect on this machine's
// temporary folder and loopback: data-folder moves go to a folder inside the
// sandbox, and every AI configuration is pointed at a closed loopback port
// without a key.
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "ai/chat_client.h"
#include "db/database.h"
#include "main/dispatcher.h"
#include "support/test_app_handle.h"
#include "util/fs.h"
#include "util/json_parse.h"
#include "util/test_knobs.h"

namespace {

namespace fs = std::filesystem;
using fw::Json;

constexpr const char* kClosedLoopback = "http://127.0.0.1:9/v1";

void sandbox_ai_config(Json& config) {
    if (config.is_object()) {
        config["provider"] = "local";
        config["deepseek_api_key"] = "";
        config["local_base_url"] = kClosedLoopback;
    } else if (config.is_array()) {
        if (config.size() > 1) config[1] = "local";
        if (config.size() > 2) config[2] = "";
        if (config.size() > 4) config[4] = kClosedLoopback;
    }
}

void sandbox_call(const std::string& cmd, Json& args, const fs::path& root) {
    if (!args.is_object()) return;
    if (cmd == "change_location") {
        auto it = args.find("newParent");
        if (it != args.end() && it->is_string()) {
            const std::string v = it->get<std::string>();
            // Keep the empty and blank texts (their refusals are worth reaching),
            // put every other target inside the sandbox.
            if (v.find_first_not_of(" \t\n") != std::string::npos) {
                *it = (root / (v.size() % 2 ? "parent-a" : "parent-b")).string();
            }
        }
    }
    if (cmd == "test_ai" || cmd == "set_ai_config") {
        auto it = args.find("config");
        if (it != args.end()) sandbox_ai_config(*it);
    }
}

struct Sandbox {
    fs::path root;
    Sandbox() {
        std::string tmpl = (fs::temp_directory_path() / "ferrowyn-fuzz-XXXXXX").string();
        if (char* made = ::mkdtemp(tmpl.data())) root = made;
        fs::create_directories(root / "data" / "attachments");
        fs::create_directories(root / "data" / "exports");
        fs::create_directories(root / "config");
        fs::create_directories(root / "parent-a");
        // The stored AI settings point at a closed loopback port, without a key.
        (void)fw::write_file_atomic(root / "config" / "ai.json",
                                    std::string("{\n  \"enabled\": true,\n  \"provider\": \"local\",\n"
                                                "  \"deepseek_api_key\": \"\",\n  \"deepseek_model\": \"m\",\n"
                                                "  \"local_base_url\": \"") +
                                        kClosedLoopback + "\",\n  \"local_model\": \"m\"\n}");
    }
    ~Sandbox() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The cloud endpoint too stays on the closed loopback port, whatever a
    // configuration says.
    static const bool cloud_sandboxed = [] {
        fw::test_knobs::set_cloud_base_url(kClosedLoopback);
        fw::test_knobs::set_chat_timeout(std::chrono::milliseconds(2000));
        return true;
    }();
    (void)cloud_sandboxed;
    Sandbox box;
    if (box.root.empty()) return 0;
    fw::TestAppHandle app(box.root / "config");
    auto conn = fw::open_database(box.root / "data");
    if (!conn) return 0;
    fw::DbState db(std::move(conn).value());
    fw::HotkeyState hotkey(std::string("CmdOrCtrl+Alt+Space"));
    fw::ManagedState state{&db, &hotkey};

    std::string_view input(reinterpret_cast<const char*>(data), size);
    int calls = 0;
    while (!input.empty() && calls < 64) {
        const std::size_t nl = input.find('\n');
        const std::string_view line = input.substr(0, nl);
        input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
        // The harness's own parse: a line nested too deeply is refused there.
        auto parsed = fw::parse_json_bounded(line);
        if (!parsed) continue;
        Json& req = *parsed;
        if (req.is_discarded() || !req.is_object()) continue;
        auto cmd = req.find("cmd");
        if (cmd == req.end() || !cmd->is_string()) continue;
        Json args = req.contains("args") ? req["args"] : Json::object();
        const std::string name = cmd->get<std::string>();
        sandbox_call(name, args, box.root);
        ++calls;
        (void)fw::dispatch_command(name, std::move(args), [](bool, fw::SharedText json) {
            // Every reply must be one valid JSON value.
            if (Json::parse(json.view(), nullptr, false).is_discarded()) std::abort();
        }, &app, &state);
    }
    fw::wait_for_tasks();
    return 0;
}

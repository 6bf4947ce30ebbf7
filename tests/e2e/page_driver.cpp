// ferrowyn-e2e-app: the real program with one more service, a page driver
// for the end-to-end tests. Each line on standard input is
//     {"id": <n>, "window": "<label>", "js": "<body of an async function>"}
// and is run in that window's page; each result comes back on standard output
// as {"id": <n>, "ok": <bool>, "value": <returned value or thrown error>}.
// The line {"started": true} comes when the event loop has begun: the
// windows exist and the set-up step (the store, the global hotkey) is done.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "main/run_app.h"
#include "support/desktop/page_eval.h"

namespace {

std::mutex g_out;

void write_line(const std::string& line) {
    std::lock_guard<std::mutex> l(g_out);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class PageDriver : public fw::webview::Service {
public:
    void start(fw::webview::Desktop& app) override {
        app.post([] { write_line("{\"started\":true}"); });
        std::thread([&app] {
            std::string line;
            while (std::getline(std::cin, line)) {
                auto req = nlohmann::json::parse(line, nullptr, false);
                if (req.is_discarded() || !req.is_object()) continue;
                const auto id = req.value("id", nlohmann::json());
                fw::driver::eval_in_page(app, req.value("window", "main"), req.value("js", ""), [id](bool ok, std::string json) {
                    write_line("{\"id\":" + id.dump() + ",\"ok\":" + (ok ? "true" : "false") + ",\"value\":" +
                               json + "}");
                });
            }
        }).detach();
    }
};

}  // namespace

int main() { return fw::run_app_with(std::make_unique<PageDriver>()); }

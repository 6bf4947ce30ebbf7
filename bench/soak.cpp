// Soak: 100,000 mixed commands through one command-harness process, the way
// the pages send them one at a time. The collection grows to 3,000 fragments
// within the first 10,000 commands and is then held near that size, so the
// resident memory of the harness at 10,000 and at 100,000 commands can be
// compared for the same data. Prints both, the database size at both points
// and the latency percentiles of add_fragment and list_fragments at the end.
//
//   build/bench/soak [commands]     default 100000
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using Json = nlohmann::json;
using fw::testing_support::Subprocess;

// Reads /proc/<pid>/status one token at a time; when the token is "VmRSS:" the next token is the
// resident size in KiB and is returned, and -1 comes back if the file cannot be read or has no
// such key.
long rss_kib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            long v = 0;
            in >> v;
            return v;
        }
        // Drops the rest of the line into key, so the next read starts at the following line's
        // field name.
        std::getline(in, key);
    }
    return -1;
}

// Takes the samples by value so sorting leaves the caller's vector in order; nearest rank with
// rounding, e.g. 200 samples at p 0.99 give index 0.99 * 199 + 0.5 = 197.51, so 197. An empty
// vector gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
    return v[i];
}

}  // namespace

// The fragment count the soak loop steers the collection towards and then holds.
constexpr std::size_t kSteadyFragments = 3000;

int main(int argc, char** argv) {
    const long total = argc > 1 ? std::atol(argv[1]) : 100000;
    fw::TempDir tmp;
    const auto home = tmp.path() / "home";
    std::filesystem::create_directories(home);
    Subprocess child({FERROWYN_HARNESS_PATH, "invoke"},
                     {{"HOME", home.string()},
                      {"XDG_CONFIG_HOME", (tmp.path() / "config").string()},
                      {"XDG_DATA_HOME", (tmp.path() / "data").string()}});
    if (!child.started()) return 1;
    const auto data_dir = home / "Ferrowyn";

    long sent = 0;
    std::map<std::string, std::vector<double>> latency;  // ms, per command
    std::map<std::string, long> failures;
    // Sends one request whose id is the count sent so far and waits up to 60 s per line; lines
    // that are not objects or carry "event" are skipped, so their time still counts in the
    // latency. A missing reply ends the whole run with status 1, and a reply without a true "ok"
    // counts as a failure.
    auto call = [&](const std::string& cmd, Json args) -> Json {
        const auto t0 = std::chrono::steady_clock::now();
        child.write_line(Json{{"id", sent}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
        ++sent;
        for (;;) {
            auto line = child.read_line(std::chrono::seconds(60));
            if (!line) {
                std::fprintf(stderr, "soak: no reply to %s\n", cmd.c_str());
                std::exit(1);
            }
            Json r = Json::parse(*line, nullptr, false);
            if (!r.is_object() || r.contains("event")) continue;
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            latency[cmd].push_back(ms);
            if (!r.value("ok", false)) ++failures[cmd];
            return r;
        }
    };

    std::mt19937 rng(7);
    std::vector<long long> assets, fragments;
    std::vector<std::string> images;
    // These 20 setup calls and the password call below count towards `sent`, so the loop starts at
    // 21 commands.
    for (int i = 0; i < 20; ++i) {
        Json r = call("create_asset", {{"name", "Asset " + std::to_string(i)}});
        assets.push_back(r["value"]["id"].get<long long>());
    }
    // Gives verify_lock one right and one wrong password to try later.
    call("set_lock_password", {{"new", "soak-password"}});
    const std::string png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
    // Callers must not pass an empty vector; assets always holds 20 ids, and fragments is
    // non-empty wherever it is picked from because an empty list forces a capture.
    auto pick = [&](const auto& v) { return v[rng() % v.size()]; };

    // One memory and disk reading, taken after `commands` requests.
    struct Mark {
        long commands;
        long rss;
        long long db_bytes;
    };
    std::vector<Mark> marks;
    while (sent < total) {
        int r = static_cast<int>(rng() % 100);
        // Captures (0-24) and deletions (60-74) hold the collection near a
        // steady size once it is reached, so the two memory readings compare
        // like with like: below it a deletion captures, above it a capture deletes.
        const bool is_capture = r < 25, is_delete = r >= 60 && r < 75;
        // With 1,200 fragments a roll of 65 becomes 0, a capture; with 3,000 fragments a roll of
        // 10 becomes 60, a deletion.
        if (is_delete && fragments.size() < kSteadyFragments) r = 0;
        if (is_capture && fragments.size() >= kSteadyFragments) r = 60;
        // An empty list also forces a capture, which keeps pick(fragments) and the modulo by
        // fragments.size() below from seeing zero elements.
        if (r < 25 || fragments.empty()) {
            Json args = {{"content", "soak fragment " + std::to_string(sent) + " #t" + std::to_string(rng() % 9)},
                         {"tags", {"t" + std::to_string(rng() % 9)}}};
            if (rng() % 2) args["assetId"] = pick(assets);
            Json rep = call("add_fragment", args);
            // Only ids the harness confirmed are kept, so later updates and deletions name
            // fragments that were created.
            if (rep.value("ok", false)) fragments.push_back(rep["value"]["id"].get<long long>());
        } else if (r < 35) {
            const int f = static_cast<int>(rng() % 3);
            call("list_fragments", {{"filter", f == 0 ? "__all" : f == 1 ? "__unfiled" : "asset:" + std::to_string(pick(assets))}});
        } else if (r < 42) {
            call("search_fragments", {{"q", "fragment " + std::to_string(rng() % 1000)}});
        } else if (r < 52) {
            call("update_fragment", {{"id", pick(fragments)}, {"content", "edited " + std::to_string(sent)}, {"tags", {"e"}}});
        } else if (r < 60) {
            call("set_fragment_asset", {{"id", pick(fragments)}, {"assetId", rng() % 3 ? Json(pick(assets)) : Json(nullptr)}});
        } else if (r < 75) {
            // Swaps the last id into the freed slot and pops, so removal costs O(1); order does
            // not matter since picks are random. The id is dropped whether or not the deletion
            // succeeded.
            const std::size_t i = rng() % fragments.size();
            call("delete_fragment", {{"id", fragments[i]}});
            fragments[i] = fragments.back();
            fragments.pop_back();
        } else if (r < 80) {
            call("list_assets", Json::object());
        } else if (r < 85) {
            Json rep = call("save_attachment", {{"data", png}, {"ext", "png"}});
            if (rep.value("ok", false)) images.push_back(rep["value"].get<std::string>());
        } else if (r < 90 && !images.empty()) {
            call("read_attachment", {{"rel", pick(images)}});
        } else if (r < 93) {
            call("verify_lock", {{"pw", rng() % 2 ? "soak-password" : "wrong"}});
        } else if (r < 96) {
            call("set_asset_locked", {{"id", pick(assets)}, {"locked", static_cast<bool>(rng() % 2)}});
        } else if (r < 97) {
            call("lock_has_password", Json::object());
        } else if (r < 98 && sent % 50 == 0) {
            call("export_data", {{"scope", std::to_string(pick(assets))}, {"format", rng() % 2 ? "md" : "json"}});
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(data_dir / "exports", ec)) std::filesystem::remove_all(e.path(), ec);
        } else {
            call("update_asset_summary", {{"id", pick(assets)}, {"summary", "summary " + std::to_string(sent)}});
        }
        // The loop makes exactly one call per pass, so `sent` reaches 10,000 once; with a total of
        // 10,000 or less only one mark is taken.
        if (sent == 10000 || sent >= total) {
            std::error_code ec;
            const auto bytes = static_cast<long long>(std::filesystem::file_size(data_dir / "ferrowyn.db", ec));
            marks.push_back({sent, rss_kib(child.pid()), bytes});
        }
    }
    // Closing the harness's input lets it see end of input and exit, and wait returns its exit
    // status.
    child.close_input();
    const int status = child.wait();

    std::printf("soak: %ld commands, harness exit status %d\n", sent, status);
    for (const auto& m : marks) {
        std::printf("  at %6ld commands: resident %ld KiB, database %lld KiB\n", m.commands, m.rss, m.db_bytes / 1024);
    }
    // Growth is relative to the 10,000-command reading, e.g. 40,000 to 44,000 KiB prints 10.0 %.
    if (marks.size() == 2) {
        const double growth = 100.0 * (marks[1].rss - marks[0].rss) / marks[0].rss;
        const double data_kib = (marks[1].db_bytes - marks[0].db_bytes) / 1024.0;
        std::printf("  resident growth %.1f %% (%ld KiB), database growth %.0f KiB\n", growth,
                    marks[1].rss - marks[0].rss, data_kib);
    }
    for (const char* cmd : {"add_fragment", "list_fragments"}) {
        const auto& v = latency[cmd];
        std::printf("  %-15s n=%zu p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", cmd, v.size(), percentile(v, 0.5),
                    percentile(v, 0.99), v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
    }
    for (const auto& [cmd, n] : failures) std::printf("  failures of %s: %ld\n", cmd.c_str(), n);
    // A non-zero harness exit makes the whole soak fail even if every reply arrived.
    return status == 0 ? 0 : 1;
}

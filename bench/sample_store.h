// The sample collection both benchmarks fill: fragments of about 200
// characters of common words in two languages, 0-3 tags, a link on every
// fifth, spread over 50 assets with about one in six unfiled, captured a few
// minutes apart. The same seed gives the same collection on every run.
#pragma once

#include <cstdio>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "db/records.h"
#include "db/sqlite.h"
#include "util/result.h"
#include "util/text.h"

// Fills an empty store with `fragments` fragments in one transaction.
// `mark(i)` names a word that fragment i carries past its first 80
// characters, or is null for none.
inline fw::Status fill_sample_store(fw::Connection& conn, int fragments,
                                    const std::function<const char*(int)>& mark) {
    static const char* const words[] = {
        "idea", "note", "river", "light", "paper", "garden", "window", "signal", "draft", "music",
        "stone", "cloud", "market", "bridge", "silver", "orange", "engine", "winter", "harbor", "thread",
        "想法", "灵感", "记录", "读书", "城市", "时间", "问题", "方法", "设计", "故事"};
    static const char* const tags[] = {"work", "life", "读书", "design", "travel", "code", "灵感", "todo"};
    std::mt19937 rng(20240501);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

    TRY(conn.execute_batch("BEGIN"));
    for (int a = 1; a <= 50; ++a) {
        auto stmt = conn.prepare(
            "INSERT INTO assets (id, name, summary, created_at, updated_at) VALUES (?1, ?2, '', ?3, ?3)");
        if (!stmt) return fw::err(stmt.error());
        (void)stmt->bind(1, static_cast<std::int64_t>(a));
        (void)stmt->bind(2, "asset " + std::to_string(a));
        (void)stmt->bind(3, std::string_view("2024-01-01T08:00:00.000+08:00"));
        TRY(stmt->run());
    }
    auto stmt = conn.prepare(
        "INSERT INTO fragments (content, source_url, source_type, tags, attachments, asset_id, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, '[]', ?5, ?6, ?6)");
    if (!stmt) return fw::err(stmt.error());
    for (int i = 0; i < fragments; ++i) {
        std::string content;
        const char* word = mark(i);
        while (content.size() < 200) {
            if (!content.empty()) content += ' ';
            if (word && content.size() > 80 && content.find(word) == std::string::npos) content += word;
            else content += words[pick(30)];
        }
        std::vector<std::string> t;
        for (int k = pick(4); k > 0; --k) t.push_back(tags[pick(8)]);
        const int asset = pick(60);  // about one in six stays unfiled
        // Captured one after another, a few minutes apart, as a store grows.
        const std::time_t at = 1704067200 + static_cast<std::time_t>(i) * 317;
        std::tm tm{};
        gmtime_r(&at, &tm);
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%09d+08:00", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                      static_cast<int>(rng() % 1000000000));
        (void)stmt->bind(1, content);
        (void)stmt->bind(2, i % 5 == 0 ? std::string_view("https://example.org/p") : std::string_view());
        (void)stmt->bind(3, std::string_view(i % 5 == 0 ? "article" : "none"));
        (void)stmt->bind(4, fw::json_string_array(t));
        if (asset < 50) (void)stmt->bind(5, static_cast<std::int64_t>(asset + 1));
        else (void)stmt->bind_null(5);
        (void)stmt->bind(6, std::string_view(stamp));
        TRY(stmt->run());
        stmt->reset();
    }
    return conn.execute_batch("COMMIT");
}

// StoreFixture: a fresh data folder and config folder in a temporary folder,
// an open store, and a dispatcher call helper that returns the reply.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/database.h"
#include "main/dispatcher.h"
#include "support/temp_dir.h"
#include "support/test_app_handle.h"
#include "util/app_identity.h"

namespace fw {

// What PRAGMA integrity_check says of the database: "ok" for a sound one,
// else its first finding or the error that stopped it.
inline std::string integrity_check(Connection& conn) {
    auto stmt = conn.prepare("PRAGMA integrity_check");
    if (!stmt) return stmt.error();
    auto row = stmt->step();
    if (!row) return row.error();
    if (!*row) return "no row";
    auto text = stmt->column_text(0);
    return text ? *text : text.error();
}

struct CallReply {
    bool handled = false;
    bool ok = false;
    Json value;        // the parsed reply (value or error)
    std::string raw;   // the reply's JSON text
    SharedText text;   // the same text as the dispatcher sent it

    std::string error_text() const { return value.is_string() ? value.get<std::string>() : raw; }
};

class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        data_dir = tmp.path() / "data";
        config_dir = tmp.path() / "config" / kAppIdentifier;
        std::filesystem::create_directories(data_dir / "attachments");
        std::filesystem::create_directories(data_dir / "exports");
        app = std::make_unique<TestAppHandle>(config_dir);
        auto conn = open_database(data_dir);
        ASSERT_TRUE(conn.ok()) << conn.error();
        db = std::make_unique<DbState>(std::move(conn).value());
        state = ManagedState{db.get(), &hotkey};
    }

    // Sends one call through the dispatcher and waits for its reply (task
    // commands included).
    CallReply call(const std::string& name, Json args = Json::object()) {
        CallReply r;
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        r.handled = dispatch_command(
            name, std::move(args),
            [&](bool ok, SharedText json) {
                std::lock_guard<std::mutex> l(mu);
                r.ok = ok;
                r.raw = json.view();
                r.text = std::move(json);
                done = true;
                cv.notify_all();
            },
            app.get(), &state);
        if (!r.handled) return r;
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return done; });
        r.value = Json::parse(r.raw, nullptr, false);
        return r;
    }

    // A call that must succeed; returns its value.
    Json ok(const std::string& name, Json args = Json::object()) {
        CallReply r = call(name, std::move(args));
        EXPECT_TRUE(r.handled) << name;
        EXPECT_TRUE(r.ok) << name << ": " << r.raw;
        EXPECT_FALSE(r.value.is_discarded()) << r.raw;
        return r.value;
    }

    // A call that must fail; returns its error text.
    std::string fails(const std::string& name, Json args = Json::object()) {
        CallReply r = call(name, std::move(args));
        EXPECT_TRUE(r.handled) << name;
        EXPECT_FALSE(r.ok) << name << " unexpectedly succeeded: " << r.raw;
        return r.error_text();
    }

    TempDir tmp;
    std::filesystem::path data_dir;
    std::filesystem::path config_dir;
    std::unique_ptr<TestAppHandle> app;
    std::unique_ptr<DbState> db;
    HotkeyState hotkey;
    ManagedState state;
};

}  // namespace fw

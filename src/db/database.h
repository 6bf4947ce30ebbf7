// The idea store's database file: opening `ferrowyn.db` in a data folder (with
// the snapshot copy taken before the open, the schema and its two column
// migrations), the snapshot folder `.snapshots`, the shared connection state
// DbState with its poisoning lock, and data_dir_of, from which every command
// learns the data folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "util/result.h"

namespace fw {

inline constexpr const char* kDbFileName = "ferrowyn.db";
inline constexpr const char* kSnapshotDir = ".snapshots";
inline constexpr const char* kPoisonedText = "poisoned lock: another task failed inside";
// data_dir_of: the main database's path has no parent.
inline constexpr const char* kNoDataDirText = "无法定位数据目录";
// open_database: the file holds tables, but none of the store's.
inline constexpr const char* kForeignDatabaseText =
    "数据库中没有 Ferrowyn 的数据表（assets、fragments），却有其他数据表，未作任何改动：";
inline constexpr long long kSnapshotMinAgeSeconds = 72001;
inline constexpr std::size_t kSnapshotsKept = 7;
// A snapshot copy in progress: ".ferrowyn-" + stamp + "-" + pid + ".tmp" in
// .snapshots, a name the snapshot filter never matches.
inline constexpr const char* kSnapshotTempPrefix = ".ferrowyn-";
inline constexpr const char* kSnapshotTempSuffix = ".tmp";

extern const char* const SCHEMA_SQL;

using TimePoint = std::chrono::system_clock::time_point;

// Opens (creating when missing) `folder`/ferrowyn.db; snapshots an existing
// file first. The connection remembers the folder as given (made absolute,
// with no link resolved). Errors are SQLite's texts.
Result<std::unique_ptr<Connection>> open_database(const std::filesystem::path& folder);

// The snapshot files of `folder`, newest first by last-write time (stable).
std::vector<std::filesystem::path> list_snapshots(const std::filesystem::path& folder);

// The entry's path when its name is valid UTF-8, "ferrowyn-" … ".db".
std::optional<std::filesystem::path> is_snapshot_file(const std::filesystem::directory_entry& entry);

// Last-write time of `path`, or the Unix epoch when it cannot be read.
TimePoint snapshot_modified_time(const std::filesystem::path& path);

// The folder of the open connection's main database file, as it was opened:
// the folder given to open_database, never one reached through a link.
Result<std::filesystem::path> data_dir_of(Connection& conn);


// The one open connection behind a mutual-exclusion lock. A holder that ends
// abnormally (an exception escapes while the lock is held) poisons it; every
// later lock() then fails with kPoisonedText.
class DbState {
public:
    explicit DbState(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}

    class Guard {
    public:
        Guard(Guard&& o) noexcept
            : state_(o.state_), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {
            o.state_ = nullptr;
        }
        Guard& operator=(Guard&&) = delete;
        ~Guard();

        Connection& conn() { return *state_->conn_; }
        // Replaces the connection; the old one is closed.
        void replace(std::unique_ptr<Connection> conn) { state_->conn_ = std::move(conn); }
        // Replaces the connection and hands the old one back to the caller.
        std::unique_ptr<Connection> exchange(std::unique_ptr<Connection> conn) {
            std::swap(state_->conn_, conn);
            return conn;
        }
        // Releases the lock before the guard goes out of scope.
        void release();

    private:
        friend class DbState;
        Guard(DbState* s, std::unique_lock<std::mutex> l, int ex)
            : state_(s), lock_(std::move(l)), exceptions_(ex) {}
        DbState* state_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Result<Guard> lock();
    bool poisoned() const;

private:
    std::unique_ptr<Connection> conn_;
    mutable std::mutex mu_;
    bool poisoned_ = false;  // guarded by mu_
};

}  // namespace fw

#include "db/database.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <system_error>

#include "util/fs.h"
#include "util/text.h"

namespace fw {

namespace fs = std::filesystem;

const char* const SCHEMA_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS assets (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    summary TEXT NOT NULL DEFAULT '',
    locked INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS fragments (
    id INTEGER PRIMARY KEY,
    content TEXT NOT NULL,
    source_url TEXT NOT NULL DEFAULT '',
    source_type TEXT NOT NULL DEFAULT 'none',
    tags TEXT NOT NULL DEFAULT '[]',
    attachments TEXT NOT NULL DEFAULT '[]',
    asset_id INTEGER,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY(asset_id) REFERENCES assets(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_frag_asset ON fragments(asset_id);
CREATE INDEX IF NOT EXISTS idx_frag_created ON fragments(created_at);
)SQL";

namespace {

TimePoint system_now() { return std::chrono::system_clock::now(); }
TimePoint (*g_now)() = system_now;

std::string local_stamp(TimePoint t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

void prune_snapshots(const fs::path& dir) {
    const auto snaps = list_snapshots(dir);
    // Files only: a folder that passes the name filter cannot be deleted as a
    // file, and that failure is ignored like any other.
    for (std::size_t i = kSnapshotsKept; i < snaps.size(); ++i) ::unlink(snaps[i].c_str());
}

// Copies the database into .snapshots when the newest snapshot is old enough,
// missing, unreadable or dated in the future. Never fails the open.
void snapshot_step(const fs::path& folder, const fs::path& db_path) {
    const fs::path dir = folder / kSnapshotDir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec)) return;

    const TimePoint now = g_now();
    const auto snaps = list_snapshots(dir);
    bool copy = snaps.empty();
    if (!copy) {
        struct stat st{};
        if (::stat(snaps.front().c_str(), &st) != 0) {
            copy = true;
        } else {
            const TimePoint written = snapshot_modified_time(snaps.front());
            if (written > now) {
                copy = true;
            } else {
                const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - written);
                copy = elapsed.count() >= kSnapshotMinAgeSeconds;
            }
        }
    }
    if (!copy) return;

    const fs::path target = dir / ("ferrowyn-" + local_stamp(now) + ".db");
    (void)copy_file_keep_mtime(db_path, target);  // a failed copy is ignored
    prune_snapshots(dir);
}

}  // namespace

void set_snapshot_clock_for_testing(TimePoint (*now)()) { g_now = now ? now : system_now; }

std::optional<fs::path> is_snapshot_file(const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().native();
    if (!is_valid_utf8(name)) return std::nullopt;
    static const std::string prefix = "ferrowyn-";
    static const std::string suffix = ".db";
    if (name.size() < prefix.size() + suffix.size()) return std::nullopt;
    if (name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return std::nullopt;
    return entry.path();
}

TimePoint snapshot_modified_time(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return TimePoint{};
    return TimePoint{} + std::chrono::duration_cast<TimePoint::duration>(
                             std::chrono::seconds(st.st_mtim.tv_sec) +
                             std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

std::vector<fs::path> list_snapshots(const fs::path& folder) {
    std::vector<std::pair<TimePoint, fs::path>> found;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (auto p = is_snapshot_file(*it)) found.emplace_back(snapshot_modified_time(*p), *p);
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<fs::path> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

Result<std::unique_ptr<Connection>> open_database(const fs::path& folder) {
    const fs::path db_path = folder / kDbFileName;
    struct stat st{};
    if (::stat(db_path.c_str(), &st) == 0) snapshot_step(folder, db_path);

    TRY_ASSIGN(auto conn, Connection::open(db_path.native()));
    TRY(conn->execute_batch("PRAGMA foreign_keys = ON;"));
    TRY(conn->execute_batch(SCHEMA_SQL));

    struct Migration {
        const char* probe;
        const char* alter;
    };
    static const Migration migrations[] = {
        {"SELECT 1 FROM pragma_table_info('fragments') WHERE name = 'attachments'",
         "ALTER TABLE fragments ADD COLUMN attachments TEXT NOT NULL DEFAULT '[]';"},
        {"SELECT 1 FROM pragma_table_info('assets') WHERE name = 'locked'",
         "ALTER TABLE assets ADD COLUMN locked INTEGER NOT NULL DEFAULT 0;"},
    };
    for (const auto& m : migrations) {
        TRY_ASSIGN(auto stmt, conn->prepare(m.probe));
        TRY_ASSIGN(bool has_column, stmt.step());
        if (!has_column) TRY(conn->execute_batch(m.alter));
    }
    return conn;
}

Result<fs::path> data_dir_of(Connection& conn) {
    TRY_ASSIGN(auto stmt, conn.prepare("PRAGMA database_list"));
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) return err(kNoRowsText);
    TRY_ASSIGN(std::string file, stmt.column_text(2));
    const fs::path p(file);
    if (!p.has_parent_path() || !p.has_relative_path()) return err("无法定位数据目录");
    return p.parent_path();
}

DbState::Guard::~Guard() {
    if (state_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
        state_->poisoned_ = true;
    }
}

void DbState::Guard::release() {
    if (lock_.owns_lock()) lock_.unlock();
}

Result<DbState::Guard> DbState::lock() {
    std::unique_lock<std::mutex> l(mu_);
    if (poisoned_) return err(kPoisonedText);
    return Guard(this, std::move(l), std::uncaught_exceptions());
}

bool DbState::poisoned() const {
    std::lock_guard<std::mutex> l(mu_);
    return poisoned_;
}

}  // namespace fw

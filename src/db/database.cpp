#include "db/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>
#include <string_view>
#include <system_error>

#include "db/database_copy.h"
#include "util/fs.h"
#include "util/startup_marks.h"
#include "util/test_knobs.h"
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

// When the database was last written: the database file's last-write time,
// or that of its WAL file when that is later and holds changes, since in
// WAL mode a commit lands there and the main file changes only when the WAL
// is checkpointed. So a snapshot of a WAL database holding changes newer
// than the last checkpoint sorts after the snapshots taken before them.
struct timespec last_write_of_database(const fs::path& db_path, const struct timespec& db_written) {
    struct stat wal{};
    const fs::path wal_path = db_path.native() + "-wal";
    if (::stat(wal_path.c_str(), &wal) != 0 || !S_ISREG(wal.st_mode) || wal.st_size == 0) return db_written;
    const auto later = [](const struct timespec& a, const struct timespec& b) {
        return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
    };
    return later(wal.st_mtim, db_written) ? wal.st_mtim : db_written;
}

// Copies the database into .snapshots when the newest snapshot is old enough,
// missing, unreadable or dated in the future. Never fails the open. `written`
// is the database file's last-write time, which the copy takes over.
void snapshot_step(const fs::path& folder, const fs::path& db_path, const struct timespec& written_at) {
    const fs::path dir = folder / kSnapshotDir;
    if (!create_private_dirs(dir).ok()) return;
    // Copies go only into the folder itself, never where a link put there
    // leads.
    struct stat dir_st{};
    if (::lstat(dir.c_str(), &dir_st) != 0 || !S_ISDIR(dir_st.st_mode)) return;
    // Copies that never finished (their process ended during the copy);
    // a copy another running instance is making stays.
    remove_stale_temp_files(dir);

    const test_knobs::Clock clock = test_knobs::snapshot_clock();
    const TimePoint now = clock ? clock() : std::chrono::system_clock::now();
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

    // The copy goes through SQLite, so that it is the database as of one
    // commit whatever other instances or programs are doing with it, rows
    // still in a WAL included. It is made under a name the snapshot filter
    // never matches and renamed only once it is whole and on the disk: a
    // process killed during the copy leaves no short file that would count
    // as the newest snapshot.
    const std::string stamp = local_stamp(now);
    const fs::path target = dir / ("ferrowyn-" + stamp + ".db");
    const fs::path temp = dir / (std::string(kSnapshotTempPrefix) + stamp + "-" + std::to_string(::getpid()) +
                                 kSnapshotTempSuffix);
    // A failed copy is ignored.
    if (backup_database(db_path, temp, last_write_of_database(db_path, written_at)).ok()) {
        if (::rename(temp.c_str(), target.c_str()) == 0) {
            (void)sync_path(dir);
        } else {
            ::unlink(temp.c_str());
        }
    }
    prune_snapshots(dir);
}

// SQLite makes a new database file 0644 less the umask, and its journal,
// WAL and shared-memory files take the database file's mode. An empty file
// is a new database to SQLite, so one made here first, 0600, keeps all of
// them private. Left to SQLite's open (and its error text) when it fails.
void create_private_database_file(const fs::path& db_path) {
    const int fd = ::open(db_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          kPrivateFileMode);
    if (fd < 0) return;
    if (!make_private(fd, kPrivateFileMode).ok()) {
        // A file that is not private must not be left for SQLite to use.
        ::close(fd);
        ::unlink(db_path.c_str());
        return;
    }
    ::close(fd);
}

// A database that holds tables but neither of the store's is some other
// program's file (or one a journal of another file was played into): the
// store is not created beside them, and nothing in it is changed.
Status refuse_foreign_database(Connection& conn) {
    TRY_ASSIGN(auto stmt, conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"));
    std::string others;
    std::size_t count = 0;
    for (;;) {
        TRY_ASSIGN(bool row, stmt.step());
        if (!row) break;
        const std::string_view name = stmt.column_view(0);
        if (name == "assets" || name == "fragments") return {};
        if (name.substr(0, 7) == "sqlite_") continue;
        if (++count <= 5) others += (others.empty() ? "" : ", ") + std::string(name);
    }
    if (count == 0) return {};
    if (count > 5) others += ", …";
    return err(std::string(kForeignDatabaseText) + others);
}

}  // namespace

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

Result<std::unique_ptr<Connection>> open_database(const fs::path& given) {
    // The folder is kept as it was chosen (made absolute, nothing resolved):
    // it is the data folder for as long as the connection lives.
    std::error_code aec;
    fs::path folder = given.empty() ? fs::current_path(aec) : fs::absolute(given, aec);
    if (aec) folder = given;
    const fs::path db_path = folder / kDbFileName;
    struct stat st{};
    if (::stat(db_path.c_str(), &st) == 0) {
        snapshot_step(folder, db_path, st.st_mtim);
        mark_startup("database: snapshot step done");
    } else if (errno == ENOENT && is_valid_utf8(db_path.native())) {
        create_private_database_file(db_path);
    }

    TRY_ASSIGN(auto conn, Connection::open(db_path.native()));
    TRY(conn->execute_batch("PRAGMA foreign_keys = ON;"));
    // A commit in the rollback journal mode is the journal's deletion; only
    // once the folder is flushed after it does the commit outlast a power
    // loss (with FULL the journal can come back hot and roll it back).
    TRY(conn->execute_batch("PRAGMA synchronous = EXTRA;"));
    mark_startup("database: connection open");
    TRY(refuse_foreign_database(*conn));
    TRY(conn->execute_batch(SCHEMA_SQL));
    mark_startup("database: schema done");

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
    // The file as it was opened, not as SQLite reports it: SQLite resolves
    // links, and a ferrowyn.db that is a link would make the folder it
    // points into pass for the data folder (and the move copy and remove it).
    const fs::path p(conn.opened_path());
    if (!p.has_parent_path() || !p.has_relative_path()) return err(kNoDataDirText);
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

#include "db/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "util/text.h"

namespace fw {

namespace {

// Refuses a commit into a database file that has been removed or renamed
// since it was opened, as it is when another instance has moved the data
// folder: the change would land in a file nobody reads again. SQLite refuses
// such a write by itself in the rollback-journal modes, but not in WAL mode.
int refuse_commit_to_moved_file(void* db) {
    int moved = 0;
    return sqlite3_file_control(static_cast<sqlite3*>(db), "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
           moved != 0;
}

// SQLite's text for an error, with a commit refused above told as what it
// is: the same text SQLite gives a write into a moved rollback-journal file.
std::string error_text(sqlite3* db) {
    if (sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_COMMITHOOK) return sqlite3_errstr(SQLITE_READONLY);
    return sqlite3_errmsg(db);
}

}  // namespace

Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) {
    o.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        if (stmt_) sqlite3_finalize(stmt_);
        db_ = o.db_;
        stmt_ = o.stmt_;
        o.stmt_ = nullptr;
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

static Status check_bind(sqlite3* db, int rc) {
    if (rc == SQLITE_OK) return {};
    return err(sqlite3_errmsg(db));
}

Status Statement::bind(int index, std::int64_t value) {
    return check_bind(db_, sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind(int index, std::string_view text) {
    // A null data pointer would bind SQL NULL; an empty text must stay a text.
    const char* data = text.data() ? text.data() : "";
    return check_bind(db_, sqlite3_bind_text64(stmt_, index, data, text.size(),
                                               SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind(int index, const std::optional<std::int64_t>& value) {
    return value ? bind(index, *value) : bind_null(index);
}

Status Statement::bind_null(int index) { return check_bind(db_, sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return err(error_text(db_));
}

Status Statement::run() {
    for (;;) {
        auto r = step();
        if (!r) return std::move(r).take_error();
        if (!*r) return {};
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

ColumnType Statement::column_type(int col) const {
    switch (sqlite3_column_type(stmt_, col)) {
        case SQLITE_INTEGER: return ColumnType::Integer;
        case SQLITE_FLOAT: return ColumnType::Real;
        case SQLITE_TEXT: return ColumnType::Text;
        case SQLITE_BLOB: return ColumnType::Blob;
        default: return ColumnType::Null;
    }
}

std::int64_t Statement::column_int_unchecked(int col) const {
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

static const char* type_name(int t) {
    switch (t) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

std::string Statement::type_error(int col, const char* wanted) const {
    const char* name = sqlite3_column_name(stmt_, col);
    return std::string("Invalid column type ") + type_name(sqlite3_column_type(stmt_, col)) +
           " at index: " + std::to_string(col) + ", name: " + (name ? name : "") + " (expected " +
           wanted + ")";
}

Result<std::int64_t> Statement::column_int(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return err(type_error(col, "Integer"));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<std::optional<std::int64_t>> Statement::column_opt_int(int col) const {
    if (is_null(col)) return std::optional<std::int64_t>{};
    auto v = column_int(col);
    if (!v) return std::move(v).take_error();
    return std::optional<std::int64_t>(*v);
}

std::string_view Statement::column_view(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    const int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

Result<std::string> Statement::column_text(int col) const {
    const int t = sqlite3_column_type(stmt_, col);
    if (t != SQLITE_TEXT) return err(type_error(col, "Text"));
    std::string_view v = column_view(col);
    if (!is_valid_utf8(v)) {
        return err("Conversion error from type Text at index: " + std::to_string(col) + ", " +
                   utf8_error(v));
    }
    return std::string(v);
}

Result<std::optional<std::string>> Statement::column_opt_text(int col) const {
    if (is_null(col)) return std::optional<std::string>{};
    auto v = column_text(col);
    if (!v) return std::move(v).take_error();
    return std::optional<std::string>(std::move(*v));
}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
    if (!is_valid_utf8(path)) return err("Invalid path: " + utf8_lossy(path));
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                      SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return err(msg);
    }
    sqlite3_extended_result_codes(db, 0);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_commit_hook(db, refuse_commit_to_moved_file, db);
    return std::unique_ptr<Connection>(new Connection(db, path));
}

Connection::Connection(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {
    static std::atomic<std::uint64_t> opened{0};
    serial_ = ++opened;
}

Connection::~Connection() { sqlite3_close(db_); }

Status Connection::execute_batch(const char* sql) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return {};
    std::string text = sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_COMMITHOOK ? error_text(db_)
                       : msg                                                    ? msg
                                                                                : sqlite3_errmsg(db_);
    sqlite3_free(msg);
    return err(text);
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return err(sqlite3_errmsg(db_));
    }
    return Statement(db_, stmt);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

Status Connection::read_main_file(const std::function<Status(std::string_view)>& sink) {
    sqlite3_file* file = nullptr;
    int rc = sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file);
    if (rc != SQLITE_OK) return err(sqlite3_errstr(rc));
    if (!file || !file->pMethods) return err(sqlite3_errstr(SQLITE_CANTOPEN));
    sqlite3_int64 size = 0;
    rc = file->pMethods->xFileSize(file, &size);
    if (rc != SQLITE_OK) return err(sqlite3_errstr(rc));
    std::string buf(1 << 16, '\0');
    for (sqlite3_int64 at = 0; at < size;) {
        const int n = static_cast<int>(std::min<sqlite3_int64>(size - at, static_cast<sqlite3_int64>(buf.size())));
        rc = file->pMethods->xRead(file, buf.data(), n, at);
        if (rc != SQLITE_OK) return err(sqlite3_errstr(rc));
        TRY(sink(std::string_view(buf.data(), static_cast<std::size_t>(n))));
        at += n;
    }
    return {};
}

namespace {

// Attempts of checkpoint and lock before the copy gives up; each checkpoint
// waits up to the busy timeout for readers and writers to finish.
constexpr int kWholeMainFileAttempts = 3;

}  // namespace

Status Connection::begin_exclusive_with_whole_main_file() {
    for (int attempt = 1;; ++attempt) {
        // No effect (and no WAL file made) outside WAL mode. The row says
        // whether it was held up (busy), the frames in the WAL and the frames
        // moved into the main file: TRUNCATE answers 0, 0, 0 when it emptied
        // the WAL.
        bool emptied = false;
        {
            TRY_ASSIGN(auto ckpt, prepare("PRAGMA main.wal_checkpoint(TRUNCATE)"));
            TRY_ASSIGN(bool row, ckpt.step());
            if (row) {
                const std::int64_t busy = ckpt.column_int_unchecked(0);
                const std::int64_t log = ckpt.column_int_unchecked(1);
                const std::int64_t done = ckpt.column_int_unchecked(2);
                emptied = busy == 0 && log == done;
            }
        }
        TRY(execute_batch("BEGIN EXCLUSIVE"));
        // The mode as the file says it, read now that the transaction has
        // read the database header: another program may have switched it.
        bool wal = false;
        {
            auto mode = prepare("PRAGMA main.journal_mode");
            if (!mode) {
                (void)execute_batch("ROLLBACK");
                return std::move(mode).take_error();
            }
            auto row = mode->step();
            wal = row.ok() && *row && mode->column_view(0) == "wal";
        }
        if (!wal) return {};
        // Holding the write lock, nobody can add frames now; an empty (or
        // removed) WAL file means the main file is the whole database.
        if (emptied) {
            const char* wal_name = sqlite3_filename_wal(sqlite3_db_filename(db_, "main"));
            struct stat st{};
            if (wal_name && (::stat(wal_name, &st) == 0 ? st.st_size == 0 : errno == ENOENT)) return {};
        }
        (void)execute_batch("ROLLBACK");
        if (attempt == kWholeMainFileAttempts) return err(sqlite3_errstr(SQLITE_BUSY));
    }
}

Result<Connection::ChangeStamp> Connection::change_stamp() {
    TRY_ASSIGN(auto stmt, prepare("PRAGMA data_version"));
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) return err("PRAGMA data_version returned no row");
    TRY_ASSIGN(std::int64_t version, stmt.column_int(0));
    return ChangeStamp{version, static_cast<std::int64_t>(sqlite3_total_changes64(db_))};
}

}  // namespace fw

// A thin access layer over the SQLite C API: one connection, prepared
// statements with positional parameters, and column reads that fail with a
// text instead of guessing. Error texts are SQLite's own messages; the layer
// adds only "Query returned no rows", "Invalid path: …" and the column-type
// and UTF-8 texts of its readers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace fw {

inline constexpr const char* kNoRowsText = "Query returned no rows";

enum class ColumnType { Integer, Real, Text, Blob, Null };

class Statement {
public:
    Statement() = default;
    Statement(Statement&& o) noexcept;
    Statement& operator=(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    Status bind(int index, std::int64_t value);
    Status bind(int index, std::string_view text);
    Status bind(int index, const std::optional<std::int64_t>& value);
    Status bind_null(int index);

    // Advances to the next row: true when a row is ready, false when done.
    Result<bool> step();
    // Runs the statement to its end, ignoring any rows.
    Status run();
    // Makes the statement ready to run again; its bindings are cleared.
    void reset();

    bool is_null(int col) const;
    ColumnType column_type(int col) const;
    // The integer of a column known to hold one.
    std::int64_t column_int_unchecked(int col) const;
    Result<std::int64_t> column_int(int col) const;
    Result<std::optional<std::int64_t>> column_opt_int(int col) const;
    Result<std::string> column_text(int col) const;
    Result<std::optional<std::string>> column_opt_text(int col) const;
    // The raw bytes of a text column, valid until the next step.
    std::string_view column_view(int col) const;

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    std::string type_error(int col, const char* wanted) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
public:
    // Opens `path` for reading and writing, creating it when missing, with URI
    // names accepted, SQLite's own mutex off and a 5000 ms busy timeout.
    static Result<std::unique_ptr<Connection>> open(const std::string& path);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Status execute_batch(const char* sql);
    Result<Statement> prepare(std::string_view sql);
    std::int64_t last_insert_rowid() const;
    // A number no other connection of this process has had: it tells a
    // connection from one opened later at the same address.
    std::uint64_t serial() const { return serial_; }

    // The path this connection was opened with, exactly as given. SQLite
    // itself reports the main file with every link resolved.
    const std::string& opened_path() const { return path_; }

    // Hands the bytes of the main database file, in order, to `sink`, read
    // through SQLite's own handle of the file. A lock this connection holds
    // (an open exclusive transaction) stays in force, which a copy through a
    // descriptor of our own could not promise: closing any descriptor of a
    // file drops every lock the process holds on it. Stops at the first
    // error, SQLite's text or the sink's.
    Status read_main_file(const std::function<Status(std::string_view)>& sink);
    // Opens an exclusive transaction once the main database file holds every
    // committed change by itself, so that read_main_file copies the whole
    // database. In rollback-journal modes that is what the exclusive lock
    // gives. In WAL mode committed changes can live in the -wal file only,
    // and a checkpoint cannot run inside a transaction: the WAL is
    // checkpointed and truncated first, the transaction begun, and the WAL
    // checked to be still empty (no writer came in between); else the
    // transaction is ended and all of it tried again. Fails with SQLite's
    // text, "database is locked" when readers or writers of other
    // connections keep the WAL from being emptied.
    Status begin_exclusive_with_whole_main_file();
    // Where the database stands: PRAGMA data_version (moves when another
    // connection, in this process or another, commits a change) and this
    // connection's total-change counter (moves with every row it changes).
    // Two equal stamps mean no change in between.
    struct ChangeStamp {
        std::int64_t data_version = -1;
        std::int64_t total_changes = -1;
        bool operator==(const ChangeStamp&) const = default;
    };
    Result<ChangeStamp> change_stamp();

private:
    Connection(sqlite3* db, std::string path);
    sqlite3* db_;
    std::string path_;
    std::uint64_t serial_;
};

}  // namespace fw

// Whole copies of a database file, made through SQLite so that they hold
// every committed change and nothing half written: a snapshot taken by the
// online backup interface beside whatever other programs do with the file,
// and the copy of a main file whose connection holds the database's lock.
// Both write through one hole-keeping file, so zeros of a sparse database
// stay holes, and both leave either a whole, synced copy or no file at all.
#pragma once

#include <time.h>

#include <filesystem>

#include "db/sqlite.h"
#include "util/result.h"

namespace fw {

// Copies the database `from` into the new file `to` through SQLite's online
// backup: one read transaction, so the copy is the database as of one
// commit, rows still in a WAL included, while other connections go on
// reading and writing. The copy gets the last-write time `mtime` and is on
// the disk when this returns. Errors are SQLite's or the file system's
// texts; on any failure `to` is removed.
Status backup_database(const std::filesystem::path& from, const std::filesystem::path& to,
                       const struct timespec& mtime);

// Copies the main file of `conn`, read through SQLite's own handle, into the
// new file `to`, with the last-write time `mtime`, synced. For a connection
// that holds the database's exclusive lock with every change in the main
// file (begin_exclusive_with_whole_main_file); the lock stays held.
Status copy_main_file(Connection& conn, const std::filesystem::path& to, const struct timespec& mtime);

}  // namespace fw

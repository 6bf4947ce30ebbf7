#include "db/database_copy.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "util/fs.h"

namespace fw {

namespace fs = std::filesystem;

namespace {

// The backup writes its copy through a file system of SQLite's (a VFS) that
// hands the main database file to a HoleKeepingFile: SQLite writes every
// page, zero pages included, and the plain file system would store them all.
// Journals and temporary files go to the default file system. The copy is a
// new private file only this connection uses, so locks are not needed, and
// it is synced once, by HoleKeepingFile::finish.
struct CopyFile {
    sqlite3_file base;
    HoleKeepingFile* out;
};

// The file the next open of the copying file system takes as its main file;
// set just before that open, on the same thread.
thread_local HoleKeepingFile* t_next_copy = nullptr;

HoleKeepingFile& target_of(sqlite3_file* f) { return *reinterpret_cast<CopyFile*>(f)->out; }

int copy_close(sqlite3_file*) { return SQLITE_OK; }

int copy_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
    auto got = target_of(f).read(static_cast<off_t>(at), static_cast<char*>(buf), static_cast<std::size_t>(n));
    if (!got) return SQLITE_IOERR_READ;
    if (*got < static_cast<std::size_t>(n)) {
        std::memset(static_cast<char*>(buf) + *got, 0, static_cast<std::size_t>(n) - *got);
        return SQLITE_IOERR_SHORT_READ;
    }
    return SQLITE_OK;
}

int copy_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
    const std::string_view bytes(static_cast<const char*>(buf), static_cast<std::size_t>(n));
    return target_of(f).write(static_cast<off_t>(at), bytes).ok() ? SQLITE_OK : SQLITE_IOERR_WRITE;
}

int copy_truncate(sqlite3_file* f, sqlite3_int64 size) {
    return target_of(f).truncate(static_cast<off_t>(size)).ok() ? SQLITE_OK : SQLITE_IOERR_TRUNCATE;
}

int copy_sync(sqlite3_file*, int) { return SQLITE_OK; }

int copy_size(sqlite3_file* f, sqlite3_int64* size) {
    *size = target_of(f).size();
    return SQLITE_OK;
}

int copy_lock(sqlite3_file*, int) { return SQLITE_OK; }
int copy_check_reserved(sqlite3_file*, int* out) {
    *out = 0;
    return SQLITE_OK;
}
int copy_file_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int copy_sector_size(sqlite3_file*) { return static_cast<int>(HoleKeepingFile::kBlock); }
int copy_device_characteristics(sqlite3_file*) { return 0; }

const sqlite3_io_methods kCopyMethods = {
    1,           copy_close, copy_read, copy_write, copy_truncate, copy_sync,
    copy_size,   copy_lock,  copy_lock, copy_check_reserved, copy_file_control, copy_sector_size,
    copy_device_characteristics,
    nullptr,     nullptr,    nullptr,   nullptr,    nullptr,       nullptr,
};

constexpr const char* kCopyVfsName = "ferrowyn-hole-keeping-copy";
sqlite3_vfs g_copy_vfs;
sqlite3_vfs* g_default_vfs = nullptr;

int copy_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    if ((flags & SQLITE_OPEN_MAIN_DB) && t_next_copy) {
        auto* f = reinterpret_cast<CopyFile*>(file);
        f->base.pMethods = &kCopyMethods;
        f->out = t_next_copy;
        t_next_copy = nullptr;
        if (out_flags) *out_flags = flags;
        return SQLITE_OK;
    }
    return g_default_vfs->xOpen(g_default_vfs, name, file, flags, out_flags);
}

Result<const char*> copy_vfs() {
    static std::once_flag once;
    static int registered = SQLITE_ERROR;
    std::call_once(once, [] {
        g_default_vfs = sqlite3_vfs_find(nullptr);
        if (!g_default_vfs) return;
        // Everything but the opening of files is the default file system's,
        // its own data (pAppData) included.
        g_copy_vfs = *g_default_vfs;
        g_copy_vfs.zName = kCopyVfsName;
        g_copy_vfs.szOsFile = std::max<int>(g_default_vfs->szOsFile, sizeof(CopyFile));
        g_copy_vfs.pNext = nullptr;
        g_copy_vfs.xOpen = copy_open;
        registered = sqlite3_vfs_register(&g_copy_vfs, 0);
    });
    if (registered != SQLITE_OK) return err(sqlite3_errstr(registered));
    return kCopyVfsName;
}

struct Db {
    sqlite3* db = nullptr;
    ~Db() { sqlite3_close(db); }
    std::string error(int rc) const { return db ? sqlite3_errmsg(db) : sqlite3_errstr(rc); }
};

}  // namespace

Status backup_database(const fs::path& from, const fs::path& to, const struct timespec& mtime) {
    TRY_ASSIGN(const char* vfs, copy_vfs());
    TRY_ASSIGN(HoleKeepingFile out, HoleKeepingFile::create(to));
    {
        Db src;
        // The database exists (the caller saw it): never made here. Waits
        // for a writer's commit as every connection of the program does.
        int rc = sqlite3_open_v2(from.c_str(), &src.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) return err(src.error(rc));
        sqlite3_busy_timeout(src.db, 5000);
        // Pages read through a mapping of the file rather than a read each.
        (void)sqlite3_exec(src.db, "PRAGMA mmap_size = 268435456;", nullptr, nullptr, nullptr);

        Db dest;
        t_next_copy = &out;
        rc = sqlite3_open_v2(to.c_str(), &dest.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, vfs);
        const bool taken = t_next_copy == nullptr;
        t_next_copy = nullptr;
        if (rc != SQLITE_OK) return err(dest.error(rc));
        if (!taken) return err(sqlite3_errstr(SQLITE_CANTOPEN));
        // The copy is new and private: no journal, one writer.
        rc = sqlite3_exec(dest.db, "PRAGMA locking_mode = EXCLUSIVE; PRAGMA journal_mode = OFF;", nullptr,
                          nullptr, nullptr);
        if (rc != SQLITE_OK) return err(dest.error(rc));

        sqlite3_backup* backup = sqlite3_backup_init(dest.db, "main", src.db, "main");
        if (!backup) return err(dest.error(SQLITE_ERROR));
        // All pages in one step: one read transaction of the source.
        rc = sqlite3_backup_step(backup, -1);
        sqlite3_backup_finish(backup);
        if (rc != SQLITE_DONE) return err(sqlite3_errstr(rc));
    }
    return out.finish(mtime);
}

Status copy_main_file(Connection& conn, const fs::path& to, const struct timespec& mtime) {
    TRY_ASSIGN(HoleKeepingFile out, HoleKeepingFile::create(to));
    off_t at = 0;
    TRY(conn.read_main_file([&out, &at](std::string_view bytes) {
        const off_t here = at;
        at += static_cast<off_t>(bytes.size());
        return out.write(here, bytes);
    }));
    TRY(out.truncate(at));
    return out.finish(mtime);
}

}  // namespace fw

#include "main/location.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "db/database_copy.h"
#include "main/attachments.h"
#include "util/fs.h"
#include "util/text.h"

namespace fw {

namespace fs = std::filesystem;

namespace {

Error fs_error(const std::error_code& ec) { return err(os_error_text(ec.value())); }

bool is_existing_folder(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether `target` exists, can be listed, and the listing yields an entry.
bool target_has_entries(const fs::path& target) {
    DIR* d = ::opendir(target.c_str());
    if (!d) return false;
    const bool any = dir_has_entries(d);
    ::closedir(d);
    return any;
}

// Whether the folder `inner` really lies inside (or is) `outer` once links
// are followed. The lexical test cannot see a parent reached through a
// symbolic link; copying the data folder into itself and then removing it
// would destroy both.
bool resolved_inside(const fs::path& outer, const fs::path& inner) {
    std::error_code ec;
    const fs::path o = fs::canonical(outer, ec);
    if (ec) return false;
    const fs::path i = fs::weakly_canonical(inner, ec);
    if (ec) return false;
    return lexically_inside(o.native(), i.native()) || lexically_equal(o.native(), i.native());
}

// The database file and the files SQLite may keep beside it: the move copies
// the database through the connection instead, and a journal copied beside
// that copy would be played into it.
constexpr std::string_view kDatabaseFiles[] = {"ferrowyn.db", "ferrowyn.db-journal", "ferrowyn.db-wal",
                                               "ferrowyn.db-shm"};

// Copies the data folder `current` into `target`, the database through
// `conn` (which holds the database's exclusive lock), and puts everything
// on the disk, the target's entry in its parent included, before the caller
// switches location.txt to it.
Status copy_data_folder(Connection& conn, const fs::path& current, const fs::path& target) {
    TRY(create_private_dirs(target));
    // Like every copied file, the database keeps its last-write time and its
    // holes, and is private to the user.
    struct stat st{};
    if (::stat((current / kDbFileName).c_str(), &st) != 0) return err(os_error_text(errno));
    TRY(copy_main_file(conn, target / kDbFileName, st.st_mtim));
    TRY(copy_dir_all(current, target, kDatabaseFiles));
    return sync_path(target.parent_path());
}

}  // namespace

Result<fs::path> location_file_path(AppHandle& app) {
    TRY_ASSIGN(fs::path dir, app.app_config_dir());
    TRY(create_private_dirs(dir));
    return dir / kLocationFileName;
}

Status save_location(AppHandle& app, const fs::path& folder) {
    TRY_ASSIGN(fs::path file, location_file_path(app));
    return write_file_atomic(file, utf8_lossy(folder.native()));
}

bool dir_has_entries(DIR* listing) {
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(listing);
        if (!e) return errno != 0;  // a failed read counts as an entry
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        return true;
    }
}

std::string copy_error_text(std::string_view error) { return "复制数据失败：" + std::string(error); }

Status copy_dir_all(const fs::path& source, const fs::path& target,
                    std::span<const std::string_view> skip_names) {
    // Copied folders and files are private (0700 and 0600) whatever the
    // source's modes; a target folder that is there already keeps its own.
    TRY(create_private_dirs(target));
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    if (ec) return fs_error(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path name = it->path().filename();
        if (std::find(skip_names.begin(), skip_names.end(), std::string_view(name.native())) != skip_names.end()) {
            continue;
        }
        const fs::file_status st = it->symlink_status(ec);
        if (ec) return fs_error(ec);
        const fs::path dest = target / name;
        if (fs::is_directory(st)) {
            TRY(copy_dir_all(it->path(), dest));
        } else {
            TRY(copy_file_keep_mtime(it->path(), dest));
        }
    }
    if (ec) return fs_error(ec);
    // Each file is on the disk already; the folder's entries follow.
    return sync_path(target);
}

std::vector<std::string> lexical_components(std::string_view path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    if (!path.empty() && path[0] == '/') out.emplace_back("/");
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        std::size_t j = i;
        while (j < path.size() && path[j] != '/') ++j;
        if (j > i) {
            const std::string_view part = path.substr(i, j - i);
            if (part != "." || out.empty()) out.emplace_back(part);
        }
        i = j;
    }
    return out;
}

bool lexically_equal(std::string_view a, std::string_view b) {
    return lexical_components(a) == lexical_components(b);
}

bool lexically_inside(std::string_view outer, std::string_view inner) {
    const auto o = lexical_components(outer);
    const auto n = lexical_components(inner);
    if (o.size() > n.size()) return false;
    for (std::size_t k = 0; k < o.size(); ++k) {
        if (o[k] != n[k]) return false;
    }
    return true;
}

Result<std::string> db_location(DbState& state) {
    TRY_ASSIGN(auto guard, state.lock());
    // The file as it was opened, so that it names the same folder as
    // data_dir_of (SQLite's own report resolves links).
    return guard.conn().opened_path();
}

Result<std::optional<std::string>> pick_folder(AppHandle& app) {
    const std::optional<fs::path> chosen = app.pick_folder();
    if (!chosen) return std::optional<std::string>{};
    return std::optional<std::string>(utf8_lossy(chosen->native()));
}

Status open_path(const std::string& path, AppHandle& app, DbState* state) {
    // The opener's command line would end the text at a NUL and open what
    // stands before it.
    if (path.find('\0') != std::string::npos) return err(kIllegalPathText);
    // The snapshot folder comes with the first start that finds a database,
    // so a new data folder has none yet: it is made as the data folder's
    // other folders are, and the opener always gets a folder to show. A
    // failure to make it leaves the rest to the opener.
    if (state) {
        if (auto guard = state->lock()) {
            if (auto dir = data_dir_of(guard->conn());
                dir && lexically_equal(path, utf8_lossy((*dir / kSnapshotDir).native()))) {
                (void)create_dirs_within(*dir, kSnapshotDir);
            }
        }
    }
    return app.open_path(path);
}

Result<std::string> change_location(const std::string& new_parent, AppHandle& app, DbState& state) {
    const std::string trimmed = trim_unicode(new_parent);
    // A NUL would end the path early, so that a folder named by the text
    // before it would be taken instead.
    if (trimmed.empty() || trimmed.find('\0') != std::string::npos || !is_existing_folder(trimmed)) {
        return err(kNotAFolderText);
    }
    // A relative parent is taken from the working folder, and so is kept
    // absolute: location.txt must name the same folder at the next start.
    std::error_code ec;
    fs::path parent = fs::absolute(fs::path(trimmed), ec);
    if (ec) return fs_error(ec);
    const fs::path target = parent / kDataFolderName;

    fs::path current;
    // The old connection, kept open past the switch: its exclusive lock keeps
    // every other process away from the old database until the old folder is
    // gone. A write that waited for it then fails (the file has moved)
    // instead of landing in a file nobody will read again.
    std::unique_ptr<Connection> old;
    {
        TRY_ASSIGN(auto guard, state.lock());
        TRY_ASSIGN(current, data_dir_of(guard.conn()));
        if (lexically_equal(current.native(), target.native())) return utf8_lossy(current.native());
        if (lexically_inside(current.native(), target.native())) return err(kInsideCurrentText);
        if (target_has_entries(target)) return err(kTargetNotEmptyText);
        if (resolved_inside(current, target)) return err(kInsideCurrentText);

        Connection& conn = guard.conn();
        if (auto held = conn.begin_exclusive_with_whole_main_file(); !held) {
            return err(copy_error_text(held.error()));
        }
        // Ends the lock on every way out that keeps the old connection in use.
        struct Release {
            Connection* conn;
            ~Release() {
                if (conn) (void)conn->execute_batch("ROLLBACK");
            }
        } release{&conn};

        if (auto copied = copy_data_folder(conn, current, target); !copied) {
            return err(copy_error_text(copied.error()));
        }
        TRY_ASSIGN(auto fresh, open_database(target));
        release.conn = nullptr;
        old = guard.exchange(std::move(fresh));
        guard.release();
    }

    // The new store is open; only now may the old folder go, and only once
    // the next start will find the new one. A failed write closes the old
    // connection (and so its lock) with the old folder left in place.
    TRY(save_location(app, target));
    fs::remove_all(current, ec);  // whatever cannot be removed stays
    (void)old->execute_batch("ROLLBACK");
    old.reset();
    return utf8_lossy(target.native());
}

}  // namespace fw

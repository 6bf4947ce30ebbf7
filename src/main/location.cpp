#include "main/location.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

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

}  // namespace

Result<fs::path> location_file_path(AppHandle& app) {
    TRY_ASSIGN(fs::path dir, app.app_config_dir());
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fs_error(ec);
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

Status copy_dir_all(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return fs_error(ec);
    fs::directory_iterator it(source, ec);
    if (ec) return fs_error(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::file_status st = it->symlink_status(ec);
        if (ec) return fs_error(ec);
        const fs::path dest = target / it->path().filename();
        if (fs::is_directory(st)) {
            TRY(copy_dir_all(it->path(), dest));
        } else {
            TRY(copy_file_keep_mtime(it->path(), dest));
        }
    }
    if (ec) return fs_error(ec);
    return {};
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
    TRY_ASSIGN(auto stmt, guard.conn().prepare("PRAGMA database_list"));
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) return err(kNoRowsText);
    return stmt.column_text(2);
}

Result<std::optional<std::string>> pick_folder(AppHandle& app) {
    const std::optional<fs::path> chosen = app.pick_folder();
    if (!chosen) return std::optional<std::string>{};
    return std::optional<std::string>(utf8_lossy(chosen->native()));
}

Status open_path(const std::string& path, AppHandle& app) { return app.open_path(path); }

Result<std::string> change_location(const std::string& new_parent, AppHandle& app, DbState& state) {
    const std::string trimmed = trim_unicode(new_parent);
    if (trimmed.empty() || !is_existing_folder(trimmed)) return err(kNotAFolderText);
    // A relative parent is taken from the working folder, and so is kept
    // absolute: location.txt must name the same folder at the next start.
    std::error_code ec;
    fs::path parent = fs::absolute(fs::path(trimmed), ec);
    if (ec) return fs_error(ec);
    const fs::path target = parent / kDataFolderName;

    fs::path current;
    {
        TRY_ASSIGN(auto guard, state.lock());
        TRY_ASSIGN(current, data_dir_of(guard.conn()));
        if (lexically_equal(current.native(), target.native())) return utf8_lossy(current.native());
        if (lexically_inside(current.native(), target.native())) return err(kInsideCurrentText);
        if (target_has_entries(target)) return err(kTargetNotEmptyText);
        if (resolved_inside(current, target)) return err(kInsideCurrentText);

        if (auto copied = copy_dir_all(current, target); !copied) return err(copy_error_text(copied.error()));
        TRY_ASSIGN(auto conn, open_database(target));
        guard.replace(std::move(conn));
        guard.release();
    }

    // The new store is open; only now may the old folder go, and only once
    // the next start will find the new one.
    TRY(save_location(app, target));
    fs::remove_all(current, ec);  // whatever cannot be removed stays
    return utf8_lossy(target.native());
}

}  // namespace fw

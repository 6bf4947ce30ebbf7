#include "main/startup.h"

#include <system_error>

#include "db/database.h"
#include "platform/config_dir.h"
#include "main/location.h"
#include "platform/settings_file.h"
#include "util/fs.h"
#include "util/startup_marks.h"
#include "util/text.h"

namespace fw {

namespace fs = std::filesystem;

Result<fs::path> choose_data_dir(AppHandle& app) {
    if (auto loc = location_file_path(app)) {
        if (auto text = read_settings_text(*loc)) {
            // Only an absolute path names a data folder: a relative one would
            // name another folder from every working folder.
            std::error_code ec;
            const fs::path named(*text);
            if (named.is_absolute() && fs::is_directory(named, ec)) return named;
        }
    }
    TRY_ASSIGN(fs::path home, resolve_home_dir());
    return home / "Ferrowyn";
}

void remove_stale_temp_files_of_store(AppHandle& app, const fs::path& data_dir) {
    if (auto config = app.app_config_dir()) remove_stale_temp_files(*config);
    // Images are written into the month folders, export files into the
    // folders of their exports; the snapshot step clears .snapshots.
    for (const char* sub : {"attachments", "exports"}) {
        const fs::path parent = data_dir / sub;
        std::error_code ec;
        fs::directory_iterator it(parent, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code sec;
            // Folders only, never one reached through a link.
            if (it->symlink_status(sec).type() == fs::file_type::directory) remove_stale_temp_files(it->path());
        }
    }
}

Result<std::unique_ptr<Connection>> open_store(AppHandle& app) {
    mark_startup("set-up: start");
    auto dir = choose_data_dir(app);
    if (!dir) return err(std::string(kFatalDataDir) + ": " + dir.error());
    mark_startup("set-up: data folder chosen");
    // The data folder, the parents it lacks and both sub-folders are made
    // private; folders that are there already are left as they are.
    for (const char* sub : {"attachments", "exports"}) {
        if (auto made = create_private_dirs(*dir / sub); !made) {
            return err(std::string(kFatalDataDir) + ": " + made.error());
        }
    }
    mark_startup("set-up: sub-folders made");
    remove_stale_temp_files_of_store(app, *dir);
    auto conn = open_database(*dir);
    if (!conn) return err(std::string(kFatalOpenDb) + ": " + conn.error());
    mark_startup("set-up: database open");
    return std::move(conn).value();
}

}  // namespace fw

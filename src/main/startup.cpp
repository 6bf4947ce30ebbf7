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
            std::error_code ec;
            if (fs::is_directory(*text, ec)) return fs::path(*text);
        }
    }
    TRY_ASSIGN(fs::path home, resolve_home_dir());
    return home / "Ferrowyn";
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
    auto conn = open_database(*dir);
    if (!conn) return err(std::string(kFatalOpenDb) + ": " + conn.error());
    mark_startup("set-up: database open");
    return std::move(conn).value();
}

}  // namespace fw

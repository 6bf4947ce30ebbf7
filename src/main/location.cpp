#include "main/location.h"

#include <system_error>

#include "util/fs.h"

namespace fw {

namespace fs = std::filesystem;

Result<fs::path> location_file_path(AppHandle& app) {
    TRY_ASSIGN(fs::path dir, app.app_config_dir());
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err(os_error_text(ec.value()));
    return dir / kLocationFileName;
}

}  // namespace fw

// The data folder's location: the settings file `location.txt` in the app
// config folder, and the commands around the data folder (db_location,
// pick_folder, change_location, open_path).
#pragma once

#include <filesystem>

#include "main/app_handle.h"
#include "util/result.h"

namespace fw {

inline constexpr const char* kLocationFileName = "location.txt";

// The app config folder (created with its parents) joined with location.txt.
Result<std::filesystem::path> location_file_path(AppHandle& app);

}  // namespace fw

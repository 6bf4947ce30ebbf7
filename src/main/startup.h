// The GTK-free half of the set-up step: choosing the data folder (from
// location.txt, else $HOME/Ferrowyn), creating its sub-folders and opening
// the store, after clearing the temporary files that killed writers left.
// The program and the command harness share it.
#pragma once

#include <filesystem>
#include <memory>

#include "db/sqlite.h"
#include "platform/app_handle.h"
#include "util/result.h"

namespace fw {

inline constexpr const char* kFatalDataDir = "无法创建 Ferrowyn 数据目录";
inline constexpr const char* kFatalOpenDb = "无法打开数据库";
inline constexpr const char* kFatalRun = "Ferrowyn 运行出错";

// The folder named by location.txt when it names an existing folder by an
// absolute path, else the
// profile folder joined with "Ferrowyn". Fails only when the profile folder
// cannot be resolved (the error text is the resolver's).
Result<std::filesystem::path> choose_data_dir(AppHandle& app);

// Removes the temporary files that writers of this program left when they
// ended before renaming them (a kill, a power loss), in the config folder,
// the month folders of `attachments` and the folders of `exports`: only
// names that carry a writer's process id, and only when that process is
// gone (remove_stale_temp_files).
void remove_stale_temp_files_of_store(AppHandle& app, const std::filesystem::path& data_dir);

// Chooses the data folder, creates `attachments` and `exports` and opens the
// database. The error is the whole fatal line: the fixed message, ": " and
// the failing operation's text.
Result<std::unique_ptr<Connection>> open_store(AppHandle& app);

}  // namespace fw

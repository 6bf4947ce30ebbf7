// The GTK-free half of the set-up step: choosing the data folder (from
// location.txt, else $HOME/Ferrowyn), creating its sub-folders and opening
// the store. The program and the command harness share it.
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

// The folder named by location.txt when it names an existing folder, else the
// profile folder joined with "Ferrowyn". Fails only when the profile folder
// cannot be resolved (the error text is the resolver's).
Result<std::filesystem::path> choose_data_dir(AppHandle& app);

// Chooses the data folder, creates `attachments` and `exports` and opens the
// database. The error is the whole fatal line: the fixed message, ": " and
// the failing operation's text.
Result<std::unique_ptr<Connection>> open_store(AppHandle& app);

}  // namespace fw

// The data folder's location: the settings file `location.txt` in the app
// config folder, and the commands around the data folder: db_location (where
// the database file is), pick_folder (the desktop's folder picker),
// change_location (move the whole data folder under another parent and switch
// the open connection to the copy) and open_path (hand a path or link to the
// desktop's opener).
//
// The current data folder is never kept in memory; it is always derived from
// the open connection. change_location is the only operation that replaces
// the connection held in DbState.
#pragma once

#include <dirent.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "platform/app_handle.h"
#include "util/result.h"

namespace fw {

inline constexpr const char* kLocationFileName = "location.txt";
inline constexpr const char* kDataFolderName = "Ferrowyn";
inline constexpr const char* kNotAFolderText = "所选位置不是有效文件夹";
inline constexpr const char* kInsideCurrentText = "不能移动到当前数据文件夹的内部";
inline constexpr const char* kTargetNotEmptyText = "目标位置已存在非空的 Ferrowyn 文件夹";

// The app config folder (created with its parents) joined with location.txt.
Result<std::filesystem::path> location_file_path(AppHandle& app);

// Writes `folder` (as lossy UTF-8, nothing else) as the whole content of
// location.txt, atomically.
Status save_location(AppHandle& app, const std::filesystem::path& folder);

// Copies the folder tree `source` into `target` (created with its parents).
// Folders that are not links are copied recursively; every other entry, links
// included, is copied as one file keeping its last-write time. Entries of
// `source` itself named in `skip_names` are left out. Every copied file and
// folder is flushed to the disk. The first error stops the copy; nothing is
// undone.
Status copy_dir_all(const std::filesystem::path& source, const std::filesystem::path& target,
                    std::span<const std::string_view> skip_names = {});

// Whether the first step of an opened folder listing yields an entry; an
// entry that cannot be read counts as one.
bool dir_has_entries(DIR* listing);

// "复制数据失败：" followed by the file-system error's text.
std::string copy_error_text(std::string_view error);

// The components of a path for the lexical comparison of change_location:
// "/" separates them, repeated separators, a trailing separator and "."
// components after the first are dropped, ".." is kept as a component, and
// nothing is resolved. A rooted path starts with the component "/".
std::vector<std::string> lexical_components(std::string_view path);

// Lexical equality, and whether `inner` lies below `outer` (outer's
// components are a leading part of inner's).
bool lexically_equal(std::string_view a, std::string_view b);
bool lexically_inside(std::string_view outer, std::string_view inner);

// Commands.
Result<std::string> db_location(DbState& state);
Result<std::optional<std::string>> pick_folder(AppHandle& app);
Result<std::string> change_location(const std::string& new_parent, AppHandle& app, DbState& state);
// With `state`, the data folder's snapshot folder is made (0700) before it is
// handed on when `path` names it and it does not exist yet.
Status open_path(const std::string& path, AppHandle& app, DbState* state = nullptr);

}  // namespace fw

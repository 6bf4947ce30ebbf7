// Export: export_data writes the chosen fragments into a new folder
// exports/export-YYYYmmdd-HHMMSS of the data folder, either as one JSON file
// (ferrowyn.json) or as one text or Markdown file per asset group, and
// replies that folder's path. It only reads the database, and holds the
// DbState lock from reading the data folder to writing the last file.
//
// Group file names come from asset names through safe_file_name, cut to fit
// the file system's name length; groups whose cut names meet share one file,
// as groups whose filtered names meet do. The name never leaves the export
// folder (no separator survives the filter, a file name with a NUL byte is
// refused, and a link in the folder is never written through).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "db/records.h"
#include "util/result.h"

namespace fw {

inline constexpr const char* kInvalidRangeText = "无效的导出范围";
inline constexpr const char* kUnfiledGroupName = "收集箱";
inline constexpr const char* kUnnamedFileName = "未命名";
inline constexpr const char* kEmptyExportText = "Ferrowyn 导出（暂无想法）\n";

// Replaces \ / : * ? " < > | with "_"; every other character stays.
std::string filter_file_name_chars(std::string_view name);

// filter_file_name_chars, then trimmed; "未命名" when nothing is left.
std::string safe_file_name(std::string_view name);

// The longest file name, in bytes, that Linux file systems take.
inline constexpr std::size_t kFileNameLimit = 255;

// `stem` cut to at most `limit` bytes, at the start of a UTF-8 character, so
// that a group file name with its extension fits kFileNameLimit.
std::string fit_file_name(std::string_view stem, std::size_t limit);

// "#tag" for every tag, unchanged otherwise.
std::vector<std::string> format_hashtags(const std::vector<std::string>& tags);

// The heading of a group file, Markdown or text.
std::string export_file_header(std::string_view display_name, std::string_view summary, bool markdown);

// The fragments as the pretty-printed JSON array of export objects.
std::string export_json(const std::vector<Fragment>& fragments);

std::string invalid_range_error();

Result<std::string> export_data(const std::string& scope, const std::string& format, DbState& state);

}  // namespace fw

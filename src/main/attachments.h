// Image attachments: save_attachment stores the Base64-decoded bytes of one
// image as attachments/YYYY-MM/<17-digit stamp>-<n>.<ext> in the data folder
// and replies that path (always with forward slashes); read_attachment turns
// such a path back into a data: URL.
//
// Neither command goes outside the data folder: read_attachment refuses paths
// with "..", a leading separator or a ":", and both follow a symbolic link in
// the data folder only when it leads to a place inside it ("非法路径"
// otherwise). An image file is always created new, never written over.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/database.h"
#include "util/result.h"

namespace fw {

inline constexpr const char* kIllegalPathText = "非法路径";
inline constexpr std::size_t kExtensionLimit = 5;

// Numbers the attachment files of this process; starts at 0.
extern std::atomic<std::uint64_t> ATTACHMENT_COUNTER;

// The first `limit` ASCII letters and digits of `text`, in order; every other
// character is skipped without counting.
std::string sanitize_extension(std::string_view text, std::size_t limit);

// The extension that save_attachment gives a file for `ext`: lower-cased by
// the full Unicode mapping, sanitized with the limit 5, "png" when empty.
std::string attachment_extension(std::string_view ext);

// The MIME type that read_attachment gives a file name, by its extension.
std::string attachment_mime_type(std::string_view file_name);

Result<std::string> save_attachment(const std::string& data, const std::string& ext, DbState& state);
Result<std::string> read_attachment(const std::string& rel, DbState& state);

}  // namespace fw

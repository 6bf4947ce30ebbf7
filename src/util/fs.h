// File helpers: whole-file reads, atomic whole-file writes (a temporary file in
// the same folder renamed over the target) and a copy that keeps the source's
// last-write time. Errors are the operating system's texts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace fw {

// The operating system's description of errno value `e` ("No such file or directory (os error 2)").
std::string os_error_text(int e);

Result<std::string> read_file(const std::filesystem::path& path);

// Reads a regular file of at most `limit` bytes whole. The path is checked
// before it is opened and the descriptor again after (a link is followed to
// what it names); anything else, a named pipe, a device or a folder, is never
// read and fails with EINVAL or EISDIR, a longer file with EFBIG. The file is
// opened non-blocking, so nothing can make the read wait for a writer.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit);

// Reads an open descriptor to its end.
Result<std::string> read_fd(int fd);

// Writes all of `data` to an open descriptor.
Status write_fd(int fd, std::string_view data);

enum class LinkPolicy { kFollow, kRefuse };

// Writes `data` as the whole content of `path` (created, or truncated and
// rewritten; not atomic). With kRefuse a symbolic link in its place fails
// the write instead of being written through.
Status write_file(const std::filesystem::path& path, std::string_view data,
                  LinkPolicy links = LinkPolicy::kFollow);

// Writes `data` to a temporary file beside `path`, flushes it and renames it
// over `path`. The old content stays whole when anything fails.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data);

// Copies one regular file whole, replacing `to`, gives the copy the
// last-write time of `from` and flushes it to the disk before it closes. A
// copy that fails part-way is removed.
Status copy_file_keep_mtime(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a file or a folder (its entries) to the disk.
Status sync_path(const std::filesystem::path& path);

// Creates the folders of the relative path `rel` one by one inside `base`,
// which must exist already: unlike create_directories it never brings a
// missing (for example a removed) `base` back. An existing folder is no
// error.
Status create_dirs_within(const std::filesystem::path& base, const std::filesystem::path& rel);

}  // namespace fw

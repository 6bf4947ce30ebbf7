// File helpers: whole-file reads, atomic whole-file writes (a temporary file in
// the same folder renamed over the target), a copy that keeps the source's
// last-write time and its holes, and folder creation. Everything these
// helpers create is private to the user, whatever the umask: files 0600,
// folders 0700; what exists already keeps its mode. Errors are the operating
// system's texts.
#pragma once

#include <sys/types.h>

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

// Mode of the files and folders the program creates.
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateDirMode = 0700;

// Writes `data` at offset `at` of `fd`, unless it is all zeros: that is left
// unwritten, a hole once the file's size is set past it (ftruncate). For
// copies made in order into a new, empty file.
Status pwrite_keeping_holes(int fd, off_t at, std::string_view data);

// Writes `data` as the whole content of `path` (created, or truncated and
// rewritten; not atomic; mode 0600 either way). With kRefuse a symbolic link in its place fails
// the write instead of being written through.
Status write_file(const std::filesystem::path& path, std::string_view data,
                  LinkPolicy links = LinkPolicy::kFollow);

// Writes `data` to a temporary file beside `path`, flushes it and renames it
// over `path`. The old content stays whole when anything fails.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data);

// Copies one regular file whole, replacing `to` (mode 0600), gives the copy
// the last-write time of `from` and flushes it to the disk before it closes.
// Holes of a sparse `from` stay holes: only its data regions are read and
// written. A copy that fails part-way is removed.
Status copy_file_keep_mtime(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a file or a folder (its entries) to the disk.
Status sync_path(const std::filesystem::path& path);

// Creates `path` with all its missing parents, like create_directories, each
// folder it makes 0700. An existing folder is no error and keeps its mode;
// something else in the way fails with ENOTDIR.
Status create_private_dirs(const std::filesystem::path& path);

// Creates the folders of the relative path `rel` one by one (0700) inside `base`,
// which must exist already: unlike create_directories it never brings a
// missing (for example a removed) `base` back. An existing folder is no
// error.
Status create_dirs_within(const std::filesystem::path& base, const std::filesystem::path& rel);

}  // namespace fw

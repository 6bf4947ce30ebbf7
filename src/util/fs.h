// File helpers: whole-file reads, atomic whole-file writes (a temporary file in
// the same folder renamed over the target), a copy that keeps the source's
// last-write time and its holes, and folder creation. Everything these
// helpers create is private to the user, whatever the umask: files 0600,
// folders 0700; what exists already keeps its mode. Errors are the operating
// system's texts.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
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

// Gives the open file or folder `fd` the private `mode`. A file system that
// keeps no modes (FAT and exFAT refuse with EPERM; others with ENOTSUP,
// EOPNOTSUPP or EROFS, and FUSE file systems without a chmod with ENOSYS)
// leaves it as it is: the mode is this program's addition and must never
// make a folder unusable that works without it. Any other failure is the
// operating system's text.
Status make_private(int fd, unsigned mode);

// Flushes the open file or folder `fd` to the disk. A folder on a file system
// that cannot flush folders (EINVAL, ENOTSUP) is no error: its entries reach
// the disk as that system allows.
Status sync_fd(int fd);

// A new regular file, filled by offset, for copies of files and databases
// that keep their holes: a block of kBlock zero bytes written where the file
// holds nothing yet is left unwritten, a hole once the size is set. The file
// is created new (an entry of that name, a link included, is refused with
// EEXIST) and private; unless finish() succeeds it is removed again, so no
// short copy ever stands under its name.
class HoleKeepingFile {
public:
    static constexpr off_t kBlock = 4096;

    static Result<HoleKeepingFile> create(const std::filesystem::path& path);
    HoleKeepingFile(HoleKeepingFile&& o) noexcept;
    HoleKeepingFile& operator=(HoleKeepingFile&&) = delete;
    ~HoleKeepingFile();

    Status write(off_t at, std::string_view data);
    // Reads up to `n` bytes at `at`; a hole and what lies between the data
    // written and size() read as zeros. The count read, short only at size().
    Result<std::size_t> read(off_t at, char* buf, std::size_t n);
    // Sets the size: the file is cut there, or grows by a hole.
    Status truncate(off_t size);
    off_t size() const { return size_; }
    // Sets the size, gives the file the last-write time `mtime`, flushes it
    // to the disk and closes it; the file stays.
    Status finish(const struct timespec& mtime);

private:
    static constexpr std::size_t kGather = 1 << 20;

    HoleKeepingFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    // Writes what has gathered.
    Status flush();

    std::filesystem::path path_;
    int fd_ = -1;
    off_t stored_ = 0;  // the file's size on the disk, what has gathered included
    off_t size_ = 0;    // its size once finished
    off_t pending_at_ = 0;
    std::string pending_;  // bytes gathered for one write at pending_at_
};

// Writes `data` as the whole content of `path` (created, or truncated and
// rewritten; not atomic; mode 0600 either way). With kRefuse a symbolic link in its place fails
// the write instead of being written through.
Status write_file(const std::filesystem::path& path, std::string_view data,
                  LinkPolicy links = LinkPolicy::kFollow);

// Writes `data` to a temporary file beside `path`, flushes it and renames it
// over `path`. The old content stays whole when anything fails.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data);

// Copies one regular file whole into the new file `to` (mode 0600; an entry
// in the way, a link included, fails with EEXIST), gives the copy the
// last-write time of `from` and flushes it to the disk before it closes.
// Holes of a sparse `from` stay holes: only its data regions are read, and
// zero blocks in them are not written. A copy that fails part-way is removed.
Status copy_file_keep_mtime(const std::filesystem::path& from, const std::filesystem::path& to);

// What a file written into a folder does to an entry of its name.
enum class Existing { kReplace, kKeep };

// Writes `data` as the file `name` of the open folder `dir`: first under a
// temporary name, created new without following links, flushed to the disk,
// then renamed to `name`, and the folder flushed after the rename, so the
// name only ever shows a whole file, also after a power loss, once this
// returns (a write that fails, a full disk, leaves nothing). kKeep fails
// with EEXIST when `name` is taken; kReplace replaces what stands there (a
// link itself, never what it leads to). On any failure nothing of the write
// is left; errors are the operating system's texts.
Status write_file_in(int dir, const std::string& name, std::string_view data, Existing existing);

// Opens the folder `name` of the open folder `dir` without following a link
// (a link there fails with the system's text), making it first (0700) when
// it is missing; a folder made here is flushed into `dir` on the disk.
// `made` is set when it was made here.
Result<int> open_or_make_dir_in(int dir, const std::string& name, bool* made);

// Flushes a file or a folder (its entries) to the disk, as sync_fd.
Status sync_path(const std::filesystem::path& path);

// Temporary files of this program's writers: names that carry the writing
// process's id, as write_file_atomic (".NAME.tmp-PID-N"), write_file_in
// (".fw-PID-N.tmp") and the snapshot copy (".ferrowyn-STAMP-PID.tmp") make
// them. The id, or none for any other name.
std::optional<pid_t> temp_file_writer(std::string_view name);

// Removes from the folder `dir` the regular files that temp_file_writer
// names whose writer process is gone (a kill or a power loss left them);
// those of a running process, links, folders and every other name stay.
// Failures are ignored.
void remove_stale_temp_files(const std::filesystem::path& dir);

// Creates `path` with all its missing parents, like create_directories, each
// folder it makes 0700 and flushed into its parent on the disk. An existing folder is no error and keeps its mode;
// something else in the way fails with ENOTDIR.
Status create_private_dirs(const std::filesystem::path& path);

// Creates the folders of the relative path `rel` one by one (0700, each
// flushed into its parent) inside `base`,
// which must exist already: unlike create_directories it never brings a
// missing (for example a removed) `base` back. An existing folder is no
// error.
Status create_dirs_within(const std::filesystem::path& base, const std::filesystem::path& rel);

}  // namespace fw

#include "util/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

#include "util/test_knobs.h"

namespace fw {

namespace fs = std::filesystem;

std::string os_error_text(int e) {
    return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")";
}

Result<std::string> read_fd(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(os_error_text(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Result<std::string> read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(os_error_text(errno));
    auto out = read_fd(fd);
    ::close(fd);
    return out;
}

namespace {

Status check_regular(const struct stat& st, std::size_t limit) {
    if (S_ISDIR(st.st_mode)) return err(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return err(os_error_text(EINVAL));
    if (static_cast<std::uintmax_t>(st.st_size) > limit) return err(os_error_text(EFBIG));
    return {};
}

}  // namespace

Result<std::string> read_regular_file(const fs::path& path, std::size_t limit) {
    // Checked first so that a device is never opened: opening one can wait or
    // act by itself.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return err(os_error_text(errno));
    TRY(check_regular(st, limit));
    if (auto* hook = test_knobs::read_check_hook()) hook(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return err(os_error_text(errno));
    // The name may have been replaced in between.
    Status kind = ::fstat(fd, &st) == 0 ? check_regular(st, limit) : err(os_error_text(errno));
    if (!kind.ok()) {
        ::close(fd);
        return std::move(kind).take_error();
    }
    // Room for one byte more than measured tells a file that grew since.
    std::string out(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == out.size()) {
            if (got > limit) break;
            out.resize(std::min(limit + 1, got * 2));
        }
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return err(os_error_text(e));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got > limit) return err(os_error_text(EFBIG));
    out.resize(got);
    return out;
}

Status write_fd(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(os_error_text(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

namespace {

// Whether a failed mode call means only that the file system keeps no modes.
bool mode_not_kept(int e) {
    return e == EPERM || e == ENOTSUP || e == EOPNOTSUPP || e == EROFS || e == ENOSYS;
}

}  // namespace

Status make_private(int fd, unsigned mode) {
    const test_knobs::FileCalls* calls = test_knobs::file_calls();
    const int rc = calls ? calls->fchmod(fd, static_cast<mode_t>(mode)) : ::fchmod(fd, static_cast<mode_t>(mode));
    if (rc == 0 || mode_not_kept(errno)) return {};
    return err(os_error_text(errno));
}

Status sync_fd(int fd) {
    const test_knobs::FileCalls* calls = test_knobs::file_calls();
    while ((calls ? calls->fsync(fd) : ::fsync(fd)) != 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        struct stat st{};
        if ((e == EINVAL || e == ENOTSUP || e == EOPNOTSUPP) && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            return {};
        }
        return err(os_error_text(e));
    }
    return {};
}

Status write_file(const fs::path& path, std::string_view data, LinkPolicy links) {
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC |
                      (links == LinkPolicy::kRefuse ? O_NOFOLLOW : 0);
    const int fd = ::open(path.c_str(), flags, kPrivateFileMode);
    if (fd < 0) return err(os_error_text(errno));
    // The umask may have taken bits away, and a file that was there keeps
    // its own mode through O_TRUNC.
    Status st = make_private(fd, kPrivateFileMode);
    if (st.ok()) st = write_fd(fd, data);
    if (::close(fd) != 0 && st.ok()) st = err(os_error_text(errno));
    return st;
}

Status write_file_atomic(const fs::path& path, std::string_view data) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const fs::path tmp = path.parent_path() /
                         ("." + path.filename().native() + ".tmp-" + std::to_string(::getpid()) +
                          "-" + std::to_string(rng() % 1000000000));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0) return err(os_error_text(errno));
    Status st = make_private(fd, kPrivateFileMode);
    if (st.ok()) st = write_fd(fd, data);
    if (st.ok()) st = sync_fd(fd);
    if (::close(fd) != 0 && st.ok()) st = err(os_error_text(errno));
    if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) st = err(os_error_text(errno));
    if (!st.ok()) {
        ::unlink(tmp.c_str());
        return st;
    }
    // The rename lasts only once the folder's entry is on the disk too; a
    // folder that cannot be synced leaves it to the system, as before.
    (void)sync_path(tmp.parent_path().empty() ? fs::path(".") : tmp.parent_path());
    return st;
}

namespace {

// Copies the bytes [from, to) of `in` to the same place in `out`; a read
// that ends early (the file shrank) ends the copy there.
Status copy_range(int in, HoleKeepingFile& out, off_t from, off_t to) {
    std::string buf(1 << 16, '\0');
    while (from < to) {
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(to - from, buf.size()));
        const ssize_t n = ::pread(in, buf.data(), want, from);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(os_error_text(errno));
        }
        if (n == 0) break;
        TRY(out.write(from, std::string_view(buf.data(), static_cast<std::size_t>(n))));
        from += n;
    }
    return {};
}

// Copies the `size` bytes of `in` into the empty `out`, data region by data
// region; the holes between them are left unwritten, and the size is set at
// the end, so a hole at the end stays one too. A file system that cannot
// tell holes gives one data region, the whole file.
Status copy_keeping_holes(int in, HoleKeepingFile& out, off_t size) {
    off_t at = 0;
    while (at < size) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // nothing but a hole from here on
            if (errno != EINVAL && errno != EOPNOTSUPP) return err(os_error_text(errno));
            data = at;
        }
        if (data >= size) break;
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0 || hole > size) hole = size;
        TRY(copy_range(in, out, data, hole));
        at = hole;
    }
    return out.truncate(size);
}

bool all_zero(std::string_view bytes) {
    static const char zeros[HoleKeepingFile::kBlock] = {};
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), sizeof zeros);
        if (std::memcmp(bytes.data(), zeros, n) != 0) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

Status pwrite_all(int fd, std::string_view data, off_t at) {
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(os_error_text(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
        at += n;
    }
    return {};
}

}  // namespace

Result<HoleKeepingFile> HoleKeepingFile::create(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0) return err(os_error_text(errno));
    HoleKeepingFile file(path, fd);
    TRY(make_private(fd, kPrivateFileMode));
    return file;
}

HoleKeepingFile::HoleKeepingFile(HoleKeepingFile&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(o.fd_),
      stored_(o.stored_),
      size_(o.size_),
      pending_at_(o.pending_at_),
      pending_(std::move(o.pending_)) {
    o.fd_ = -1;
}

HoleKeepingFile::~HoleKeepingFile() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(path_.c_str());  // a short copy must not pass for a whole one
}

Status HoleKeepingFile::write(off_t at, std::string_view data) {
    // Block by block, on the file system's block boundaries: a zero block
    // where the file holds nothing yet is left to be a hole. What is to be
    // written gathers while it runs on, so that a copy handed over page by
    // page reaches the disk in large writes.
    while (!data.empty()) {
        const off_t block_end = (at / kBlock + 1) * kBlock;
        const std::size_t n = static_cast<std::size_t>(std::min<off_t>(block_end - at, data.size()));
        const std::string_view piece = data.substr(0, n);
        if (at < stored_ || !all_zero(piece)) {
            if (!pending_.empty() && pending_at_ + static_cast<off_t>(pending_.size()) != at) TRY(flush());
            if (pending_.empty()) pending_at_ = at;
            pending_.append(piece);
            stored_ = std::max(stored_, at + static_cast<off_t>(n));
            if (pending_.size() >= kGather) TRY(flush());
        }
        at += static_cast<off_t>(n);
        size_ = std::max(size_, at);
        data.remove_prefix(n);
    }
    return {};
}

Status HoleKeepingFile::flush() {
    if (pending_.empty()) return {};
    Status st = pwrite_all(fd_, pending_, pending_at_);
    pending_.clear();
    return st;
}

Result<std::size_t> HoleKeepingFile::read(off_t at, char* buf, std::size_t n) {
    TRY(flush());
    const std::size_t want = at >= size_ ? 0 : static_cast<std::size_t>(std::min<off_t>(n, size_ - at));
    std::size_t got = 0;
    while (got < want) {
        const ssize_t r = ::pread(fd_, buf + got, want - got, at + static_cast<off_t>(got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return err(os_error_text(errno));
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    // What the file does not hold yet is a hole to be.
    std::fill(buf + got, buf + want, '\0');
    return want;
}

Status HoleKeepingFile::truncate(off_t size) {
    TRY(flush());
    if (size < stored_) {
        if (::ftruncate(fd_, size) != 0) return err(os_error_text(errno));
        stored_ = size;
    }
    size_ = size;
    return {};
}

Status HoleKeepingFile::finish(const struct timespec& mtime) {
    Status st = flush();
    if (st.ok() && size_ != stored_ && ::ftruncate(fd_, size_) != 0) st = err(os_error_text(errno));
    if (st.ok()) {
        const struct timespec times[2] = {mtime, mtime};
        if (::futimens(fd_, times) != 0) st = err(os_error_text(errno));
    }
    if (st.ok()) st = sync_fd(fd_);
    if (!st.ok()) return st;  // the destructor removes the file
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(path_.c_str());
        return err(os_error_text(e));
    }
    return {};
}

Status copy_file_keep_mtime(const fs::path& from, const fs::path& to) {
    // Non-blocking, so that a named pipe is refused below instead of waited on.
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return err(os_error_text(errno));
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_in{in};
    struct stat st{};
    if (::fstat(in, &st) != 0) return err(os_error_text(errno));
    // Only a regular file is copied: a folder or a pipe opens for reading
    // here, but copying it would leave an empty or endless target.
    if (!S_ISREG(st.st_mode)) return err(os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    TRY_ASSIGN(HoleKeepingFile out, HoleKeepingFile::create(to));
    TRY(copy_keeping_holes(in, out, st.st_size));
    return out.finish(st.st_mtim);
}

Status write_file_in(int dir, const std::string& name, std::string_view data, Existing existing) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string tmp;
    int fd = -1;
    // A name another writer took meanwhile moves on to the next.
    for (int attempt = 0; fd < 0; ++attempt) {
        // Short, whatever the length of `name`, which may be up to the
        // longest a file system allows.
        tmp = ".fw-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000000) + ".tmp";
        fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
        if (fd < 0 && (errno != EEXIST || attempt == 8)) return err(os_error_text(errno));
    }
    Status st = make_private(fd, kPrivateFileMode);
    if (st.ok()) st = write_fd(fd, data);
    // On the disk before it takes its name: a file system that allocates
    // late would otherwise keep the name after a power loss with nothing in
    // it, while the database row that refers to it lasts.
    if (st.ok()) st = sync_fd(fd);
    if (::close(fd) != 0 && st.ok()) st = err(os_error_text(errno));
    if (st.ok()) {
        int renamed = -1;
        if (existing == Existing::kKeep) {
            renamed = ::renameat2(dir, tmp.c_str(), dir, name.c_str(), RENAME_NOREPLACE);
            // A file system without the flag: the name is checked first.
            if (renamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
                struct stat taken{};
                if (::fstatat(dir, name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
                    errno = EEXIST;
                } else if (errno == ENOENT) {
                    renamed = ::renameat(dir, tmp.c_str(), dir, name.c_str());
                }
            }
        } else {
            renamed = ::renameat(dir, tmp.c_str(), dir, name.c_str());
        }
        if (renamed != 0) st = err(os_error_text(errno));
    }
    if (!st.ok()) {
        ::unlinkat(dir, tmp.c_str(), 0);
        return st;
    }
    // The new name lasts only once the folder's entries are on the disk.
    return sync_fd(dir);
}

Result<int> open_or_make_dir_in(int dir, const std::string& name, bool* made) {
    *made = false;
    if (::mkdirat(dir, name.c_str(), kPrivateDirMode) == 0) {
        *made = true;
    } else if (errno != EEXIST) {
        return err(os_error_text(errno));
    }
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return err(os_error_text(errno));
    if (*made) {
        // The umask may have taken bits away; and the folder's entry in its
        // parent must be on the disk before anything in it can last.
        Status st = make_private(fd, kPrivateDirMode);
        if (st.ok()) st = sync_fd(dir);
        if (!st.ok()) {
            ::close(fd);
            return std::move(st).take_error();
        }
    }
    return fd;
}

Status sync_path(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return err(os_error_text(errno));
    Status st = sync_fd(fd);
    ::close(fd);
    return st;
}

std::optional<pid_t> temp_file_writer(std::string_view name) {
    const auto digits = [](std::string_view t) {
        return !t.empty() && t.size() <= 10 &&
               std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const auto pid_of = [](std::string_view t) -> std::optional<pid_t> {
        long long v = 0;
        for (char c : t) v = v * 10 + (c - '0');
        if (v <= 0 || v > 0x7fffffff) return std::nullopt;
        return static_cast<pid_t>(v);
    };
    const auto starts = [&](std::string_view p) { return name.substr(0, p.size()) == p; };
    const auto ends = [&](std::string_view p) {
        return name.size() >= p.size() && name.substr(name.size() - p.size()) == p;
    };
    // ".fw-PID-N.tmp"
    if (starts(".fw-") && ends(".tmp")) {
        const std::string_view mid = name.substr(4, name.size() - 8);
        const std::size_t dash = mid.find('-');
        if (dash == std::string_view::npos || !digits(mid.substr(0, dash)) || !digits(mid.substr(dash + 1))) {
            return std::nullopt;
        }
        return pid_of(mid.substr(0, dash));
    }
    // ".ferrowyn-YYYYMMDD-HHMMSS-PID.tmp"
    if (starts(".ferrowyn-") && ends(".tmp")) {
        const std::string_view mid = name.substr(10, name.size() - 14);
        if (mid.size() < 17 || !digits(mid.substr(0, 8)) || mid[8] != '-' || !digits(mid.substr(9, 6)) ||
            mid[15] != '-' || !digits(mid.substr(16))) {
            return std::nullopt;
        }
        return pid_of(mid.substr(16));
    }
    // ".NAME.tmp-PID-N"
    if (starts(".")) {
        const std::size_t at = name.rfind(".tmp-");
        if (at == std::string_view::npos || at < 2) return std::nullopt;
        const std::string_view tail = name.substr(at + 5);
        const std::size_t dash = tail.find('-');
        if (dash == std::string_view::npos || !digits(tail.substr(0, dash)) || !digits(tail.substr(dash + 1))) {
            return std::nullopt;
        }
        return pid_of(tail.substr(0, dash));
    }
    return std::nullopt;
}

void remove_stale_temp_files(const fs::path& dir) {
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) return;
    const int dfd = ::dirfd(listing);
    while (const dirent* e = ::readdir(listing)) {
        if (e->d_name[0] != '.') continue;
        const auto writer = temp_file_writer(e->d_name);
        if (!writer) continue;
        // A process of that id still running (or one of another user's,
        // EPERM) may be its writer: its file stays.
        if (::kill(*writer, 0) == 0 || errno != ESRCH) continue;
        struct stat st{};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        ::unlinkat(dfd, e->d_name, 0);
    }
    ::closedir(listing);
}

namespace {

// Makes the folder `at` (0700) unless a folder is there already; answers
// the error otherwise. A folder made here is flushed into its parent.
Status make_private_dir(const fs::path& at) {
    if (::mkdir(at.c_str(), kPrivateDirMode) == 0) {
        // The umask may have taken bits away. Through the folder made, never
        // a link put in its place.
        const int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return err(os_error_text(errno));
        Status st = make_private(fd, kPrivateDirMode);
        ::close(fd);
        if (!st.ok()) return st;
        // A parent that cannot be read (write and search rights only) cannot
        // be flushed; its entry is left to the system.
        const fs::path parent = at.has_parent_path() ? at.parent_path() : fs::path(".");
        const int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (pfd < 0) return errno == EACCES ? Status() : Status(err(os_error_text(errno)));
        st = sync_fd(pfd);
        ::close(pfd);
        return st;
    }
    const int e = errno;
    struct stat st{};
    if (::stat(at.c_str(), &st) != 0) return err(os_error_text(e == EEXIST ? errno : e));
    // Something other than a folder in the way reads as create_directories says it.
    if (!S_ISDIR(st.st_mode)) return err(os_error_text(ENOTDIR));
    return {};
}

}  // namespace

Status create_private_dirs(const fs::path& path) {
    // The usual case at every start: all there already.
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    fs::path at;
    for (const fs::path& part : path) {
        at /= part;
        if (part.empty() || part == "." || part == at.root_path()) continue;
        TRY(make_private_dir(at));
    }
    return {};
}

Status create_dirs_within(const fs::path& base, const fs::path& rel) {
    fs::path at = base;
    for (const fs::path& part : rel) {
        at /= part;
        TRY(make_private_dir(at));
    }
    return {};
}

}  // namespace fw

#include "util/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>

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

Status pwrite_keeping_holes(int fd, off_t at, std::string_view data) {
    if (std::all_of(data.begin(), data.end(), [](char c) { return c == '\0'; })) return {};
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

Status write_file(const fs::path& path, std::string_view data, LinkPolicy links) {
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC |
                      (links == LinkPolicy::kRefuse ? O_NOFOLLOW : 0);
    const int fd = ::open(path.c_str(), flags, kPrivateFileMode);
    if (fd < 0) return err(os_error_text(errno));
    // The umask may have taken bits away, and a file that was there keeps
    // its own mode through O_TRUNC.
    Status st = ::fchmod(fd, kPrivateFileMode) == 0 ? Status{} : err(os_error_text(errno));
    if (st.ok()) st = write_fd(fd, data);
    if (::close(fd) != 0 && st.ok()) st = err(os_error_text(errno));
    return st;
}

Status write_file_atomic(const fs::path& path, std::string_view data) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const fs::path tmp = path.parent_path() /
                         ("." + path.filename().native() + ".tmp-" + std::to_string(::getpid()) +
                          "-" + std::to_string(rng() % 1000000000));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0) return err(os_error_text(errno));
    Status st = ::fchmod(fd, kPrivateFileMode) == 0 ? Status{} : err(os_error_text(errno));
    if (st.ok()) st = write_fd(fd, data);
    if (st.ok() && ::fsync(fd) != 0) st = err(os_error_text(errno));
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
Status copy_range(int in, int out, off_t from, off_t to) {
    char buf[1 << 16];
    while (from < to) {
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(to - from, sizeof buf));
        const ssize_t n = ::pread(in, buf, want, from);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(os_error_text(errno));
        }
        if (n == 0) break;
        for (std::size_t done = 0; done < static_cast<std::size_t>(n);) {
            const ssize_t w = ::pwrite(out, buf + done, static_cast<std::size_t>(n) - done,
                                       from + static_cast<off_t>(done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return err(os_error_text(errno));
            }
            done += static_cast<std::size_t>(w);
        }
        from += n;
    }
    return {};
}

// Copies the `size` bytes of `in` into the empty `out`, data region by data
// region; the holes between them are left unwritten, and the size is set at
// the end, so a hole at the end stays one too. A file system that cannot
// tell holes gives one data region, the whole file.
Status copy_keeping_holes(int in, int out, off_t size) {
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
    if (::ftruncate(out, size) != 0) return err(os_error_text(errno));
    return {};
}

}  // namespace

Status copy_file_keep_mtime(const fs::path& from, const fs::path& to) {
    // Non-blocking, so that a named pipe is refused below instead of waited on.
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return err(os_error_text(errno));
    struct stat st{};
    if (::fstat(in, &st) != 0) {
        const int e = errno;
        ::close(in);
        return err(os_error_text(e));
    }
    // Only a regular file is copied: a folder or a pipe opens for reading
    // here, but copying it would leave an empty or endless target.
    if (!S_ISREG(st.st_mode)) {
        ::close(in);
        return err(os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    }
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        return err(os_error_text(e));
    }
    Status result = ::fchmod(out, kPrivateFileMode) == 0 ? Status{} : err(os_error_text(errno));
    if (result.ok()) result = copy_keeping_holes(in, out, st.st_size);
    if (result.ok()) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(out, times) != 0) result = err(os_error_text(errno));
    }
    if (result.ok() && ::fsync(out) != 0) result = err(os_error_text(errno));
    if (::close(out) != 0 && result.ok()) result = err(os_error_text(errno));
    ::close(in);
    // A half-written copy must not pass for a whole one.
    if (!result.ok()) ::unlink(to.c_str());
    return result;
}

Status sync_path(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return err(os_error_text(errno));
    Status st;
    if (::fsync(fd) != 0) st = err(os_error_text(errno));
    ::close(fd);
    return st;
}

namespace {

// Makes the folder `at` (0700) unless a folder is there already; answers
// the error otherwise.
Status make_private_dir(const fs::path& at) {
    if (::mkdir(at.c_str(), kPrivateDirMode) == 0) {
        // The umask may have taken bits away.
        if (::chmod(at.c_str(), kPrivateDirMode) != 0) return err(os_error_text(errno));
        return {};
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

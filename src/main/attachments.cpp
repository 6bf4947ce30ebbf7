#include "main/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>

#include "util/base64.h"
#include "util/fs.h"
#include "util/text.h"
#include "util/unicode_lower.h"

namespace fw {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> ATTACHMENT_COUNTER{0};

namespace {

struct LocalNow {
    std::tm tm{};
    long millis = 0;
};

LocalNow local_now() {
    struct timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    LocalNow n;
    localtime_r(&ts.tv_sec, &n.tm);
    n.millis = ts.tv_nsec / 1000000;  // cut, not rounded
    return n;
}

std::string month_text(const LocalNow& n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d", n.tm.tm_year + 1900, n.tm.tm_mon + 1);
    return buf;
}

std::string stamp_text(const LocalNow& n) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03ld", n.tm.tm_year + 1900, n.tm.tm_mon + 1,
                  n.tm.tm_mday, n.tm.tm_hour, n.tm.tm_min, n.tm.tm_sec, n.millis);
    return buf;
}

Result<fs::path> data_folder(DbState& state) {
    TRY_ASSIGN(auto guard, state.lock());
    return data_dir_of(guard.conn());
}

// The data folder with every link in its path resolved, held open.
class Root {
public:
    static Result<Root> open(const fs::path& data_dir) {
        char* resolved = ::realpath(data_dir.c_str(), nullptr);
        if (!resolved) return err(os_error_text(errno));
        Root root;
        root.path_ = resolved;
        std::free(resolved);
        root.fd_ = ::open(root.path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (root.fd_ < 0) return err(os_error_text(errno));
        return root;
    }
    Root(Root&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }
    Root& operator=(Root&&) = delete;
    ~Root() {
        if (fd_ >= 0) ::close(fd_);
    }

    const std::string& path() const { return path_; }
    int fd() const { return fd_; }

    // Where `path` leads once every link on it is resolved, relative to the
    // data folder ("" for the folder itself); "非法路径" when that is outside.
    // When `path` does not resolve, its nearest ancestor that does decides
    // between "非法路径" and the file system's text.
    Result<std::string> resolve(const fs::path& path) const {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (!resolved) {
            const int e = errno;
            for (fs::path up = path.parent_path(); !up.empty() && up != up.parent_path(); up = up.parent_path()) {
                char* ancestor = ::realpath(up.c_str(), nullptr);
                if (!ancestor) continue;
                const bool inside = relative(ancestor).has_value();
                std::free(ancestor);
                if (!inside) return err(kIllegalPathText);
                break;
            }
            return err(os_error_text(e));
        }
        auto rel = relative(resolved);
        std::free(resolved);
        if (!rel) return err(kIllegalPathText);
        return *rel;
    }

private:
    Root() = default;

    std::optional<std::string> relative(std::string_view resolved) const {
        if (resolved == path_) return std::string();
        const std::string prefix = path_.back() == '/' ? path_ : path_ + "/";
        if (resolved.substr(0, prefix.size()) != prefix) return std::nullopt;
        return std::string(resolved.substr(prefix.size()));
    }

    std::string path_;
    int fd_ = -1;
};

// Opens `rel` below the folder `root_fd` one component at a time without
// following any link. `rel` comes resolved, so a link found on the way was
// put there meanwhile and is refused as an illegal path. `last_flags` are
// added for the last component ("" opens the folder itself).
Result<int> open_beneath(int root_fd, std::string_view rel, int last_flags) {
    int dir = ::dup(root_fd);
    if (dir < 0) return err(os_error_text(errno));
    std::size_t i = 0;
    for (;;) {
        while (i < rel.size() && rel[i] == '/') ++i;
        if (i >= rel.size()) {
            // Nothing left to name: the path named the folder itself.
            if (last_flags & O_DIRECTORY) return dir;
            ::close(dir);
            return err(os_error_text(EISDIR));
        }
        std::size_t j = i;
        while (j < rel.size() && rel[j] != '/') ++j;
        std::size_t next = j;
        while (next < rel.size() && rel[next] == '/') ++next;
        const bool last = next >= rel.size();
        const std::string name(rel.substr(i, j - i));
        const int flags = last ? (O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | last_flags)
                               : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int fd = ::openat(dir, name.c_str(), flags);
        const int e = errno;
        if (fd < 0) {
            struct stat st{};
            const bool is_link = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                 S_ISLNK(st.st_mode);
            ::close(dir);
            if (is_link) return err(kIllegalPathText);
            return err(os_error_text(e));
        }
        ::close(dir);
        if (last) return fd;
        dir = fd;
        i = next;
    }
}

// Creates the folder `name` in the folder `parent` (both relative to the
// data folder, `parent` resolved) unless an entry of that name is there, and
// answers where the name leads, which must be inside the data folder.
Result<std::string> make_folder_inside(const Root& root, const std::string& parent, const std::string& name) {
    TRY_ASSIGN(int parent_fd, open_beneath(root.fd(), parent, O_DIRECTORY));
    const int made = ::mkdirat(parent_fd, name.c_str(), kPrivateDirMode);
    int e = errno;
    if (made == 0) {
        // A folder made here is private whatever the umask, and its entry
        // is on the disk before an image in it can be.
        const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        Status st = fd >= 0 ? make_private(fd, kPrivateDirMode) : Status(err(os_error_text(errno)));
        if (fd >= 0) ::close(fd);
        if (st.ok()) st = sync_fd(parent_fd);
        if (!st.ok()) {
            ::close(parent_fd);
            return std::move(st).take_error();
        }
    }
    ::close(parent_fd);
    // An entry of that name, a link included, is taken as it is.
    if (made != 0 && e != EEXIST) return err(os_error_text(e));
    return root.resolve(fs::path(root.path()) / parent / name);
}

struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
};

}  // namespace

std::string sanitize_extension(std::string_view text, std::size_t limit) {
    std::string out;
    for (char c : text) {
        if (out.size() >= limit) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
    }
    return out;
}

std::string attachment_extension(std::string_view ext) {
    std::string out = sanitize_extension(to_lower_unicode(ext), kExtensionLimit);
    if (out.empty()) return "png";
    return out;
}

std::string attachment_mime_type(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "image/png";
    const std::string_view raw = file_name.substr(dot + 1);
    if (!is_valid_utf8(raw)) return "image/png";
    const std::string ext = to_lower_unicode(raw);
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "bmp") return "image/bmp";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "webp") return "image/webp";
    return "application/octet-stream";
}

Result<std::string> save_attachment(const std::string& data, const std::string& ext, DbState& state) {
    TRY_ASSIGN(fs::path data_dir, data_folder(state));
    TRY_ASSIGN(std::string bytes, base64_decode(data));
    const std::string extension = attachment_extension(ext);

    const std::string month = month_text(local_now());
    // Written only where read_attachment reads: the folders may be links, as
    // long as they lead to a place inside the data folder.
    TRY_ASSIGN(Root root, Root::open(data_dir));
    TRY_ASSIGN(std::string attachments, make_folder_inside(root, "", "attachments"));
    TRY_ASSIGN(std::string month_folder, make_folder_inside(root, attachments, month));
    TRY_ASSIGN(int folder_fd, open_beneath(root.fd(), month_folder, O_DIRECTORY));
    const Fd folder{folder_fd};

    // The file is created, never replaced: another instance of the program
    // counts from 0 too, and a name it took in the same millisecond moves
    // this save on to the next value of the counter. It is written under a
    // temporary name and takes its own only once whole, so a save that
    // fails (a full disk) leaves no short image behind.
    const std::string stamp = stamp_text(local_now());
    for (;;) {
        const std::uint64_t n = ATTACHMENT_COUNTER.fetch_add(1);
        const std::string name = stamp + "-" + std::to_string(n) + "." + extension;
        Status written = write_file_in(folder.fd, name, bytes, Existing::kKeep);
        if (!written.ok() && written.error() == os_error_text(EEXIST)) continue;
        TRY(written);
        return "attachments/" + month + "/" + name;
    }
}

Result<std::string> read_attachment(const std::string& rel, DbState& state) {
    if (rel.find("..") != std::string::npos || rel.find(':') != std::string::npos ||
        (!rel.empty() && (rel[0] == '/' || rel[0] == '\\'))) {
        return err(kIllegalPathText);
    }
    TRY_ASSIGN(fs::path data_dir, data_folder(state));

    std::string path = rel;
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    if (path.find('\0') != std::string::npos) return err(os_error_text(EINVAL));

    // Read wherever the path leads inside the data folder, links included;
    // never outside it. A separator at the end asks for a folder, as it does
    // of the file system.
    TRY_ASSIGN(Root root, Root::open(data_dir));
    TRY_ASSIGN(std::string resolved, root.resolve(data_dir / path));
    const bool folder_asked = !path.empty() && path.back() == '/';
    TRY_ASSIGN(int fd, open_beneath(root.fd(), resolved, folder_asked ? O_DIRECTORY : 0));
    const Fd file{fd};
    struct stat st{};
    if (::fstat(file.fd, &st) != 0) return err(os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return err(os_error_text(EISDIR));
    // A pipe or a device could stream without end.
    if (!S_ISREG(st.st_mode)) return err(os_error_text(EINVAL));
    TRY_ASSIGN(std::string content, read_fd(file.fd));

    const std::size_t slash = path.rfind('/');
    const std::string_view last = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    return "data:" + attachment_mime_type(last) + ";base64," + base64_encode(content);
}

}  // namespace fw

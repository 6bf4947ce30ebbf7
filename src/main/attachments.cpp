#include "main/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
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

// Opens `rel` below the folder `root_fd` one component at a time without
// following any link, so neither a link nor a link to a folder can lead the
// read outside. A link anywhere on the way is refused as an illegal path.
Result<int> open_beneath(int root_fd, std::string_view rel) {
    int dir = ::dup(root_fd);
    if (dir < 0) return err(os_error_text(errno));
    std::size_t i = 0;
    for (;;) {
        while (i < rel.size() && rel[i] == '/') ++i;
        std::size_t j = i;
        while (j < rel.size() && rel[j] != '/') ++j;
        std::size_t next = j;
        while (next < rel.size() && rel[next] == '/') ++next;
        const bool last = next >= rel.size();
        if (j == i) {
            // Nothing left to name: the path named a folder.
            ::close(dir);
            return err(os_error_text(EISDIR));
        }
        const std::string name(rel.substr(i, j - i));
        const int flags = last ? (O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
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
    TRY_ASSIGN(fs::path root, data_folder(state));
    TRY_ASSIGN(std::string bytes, base64_decode(data));
    const std::string extension = attachment_extension(ext);

    const std::string month = month_text(local_now());
    const fs::path folder = root / "attachments" / month;
    // Never the data folder itself: one that has gone (moved by another
    // instance) must not come back.
    TRY(create_dirs_within(root, fs::path("attachments") / month));

    const std::string stamp = stamp_text(local_now());
    const std::uint64_t n = ATTACHMENT_COUNTER.fetch_add(1);
    const std::string name = stamp + "-" + std::to_string(n) + "." + extension;
    TRY(write_file(folder / name, bytes));
    return "attachments/" + month + "/" + name;
}

Result<std::string> read_attachment(const std::string& rel, DbState& state) {
    if (rel.find("..") != std::string::npos || rel.find(':') != std::string::npos ||
        (!rel.empty() && (rel[0] == '/' || rel[0] == '\\'))) {
        return err(kIllegalPathText);
    }
    TRY_ASSIGN(fs::path root, data_folder(state));

    std::string path = rel;
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    if (path.find('\0') != std::string::npos) return err(os_error_text(EINVAL));

    const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) return err(os_error_text(errno));
    auto opened = open_beneath(root_fd, path);
    ::close(root_fd);
    if (!opened) return std::move(opened).take_error();
    auto content = read_fd(*opened);
    ::close(*opened);
    if (!content) return std::move(content).take_error();

    const std::size_t slash = path.rfind('/');
    const std::string_view last = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    return "data:" + attachment_mime_type(last) + ";base64," + base64_encode(*content);
}

}  // namespace fw

#include "webview/file_drop_reader.h"

#include <sys/stat.h>

#include <cstdint>

#include "util/fs.h"

namespace fw::webview {

namespace {

bool is_image(const DropEntry& e) { return e.type.rfind("image/", 0) == 0; }

}  // namespace

DropContents read_drop(const std::vector<DropEntry>& entries, const DropLimits& limits) {
    DropContents out;
    std::size_t images = 0, others = 0, bytes = 0;
    for (const DropEntry& e : entries) {
        // stat opens nothing: a pipe or a device cannot make it wait.
        struct stat st {};
        if (!is_image(e)) {
            if (others >= limits.images || ::stat(e.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            ++others;
            out.files.push_back({e.name, e.type, {}});
            continue;
        }
        if (::stat(e.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const std::size_t room = limits.bytes - bytes;
        if (images >= limits.images || static_cast<std::uintmax_t>(st.st_size) > room) {
            ++out.left_out;
            continue;
        }
        // Whatever stands at the path now is read only when it is a regular
        // file, and never past what the drop has room for.
        Result<std::string> content = read_regular_file(e.path, room);
        if (!content.ok()) continue;
        ++images;
        bytes += content.value().size();
        out.files.push_back({e.name, e.type, std::move(content).value()});
    }
    return out;
}

}  // namespace fw::webview

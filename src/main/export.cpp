/*
 * Writes an export as files in a new folder named for the local time, under the data folder's
 * exports directory. export_data holds the DbState lock throughout. It finds the data folder,
 * opens the export folder through ExportFolder, reads every asset's name and summary, and selects
 * the scope's fragments oldest first. JSON goes to one file through export_json. Text or Markdown
 * gets one file per asset group, named through safe_file_name and fit_file_name and built from
 * export_file_header and append_entry. The reply is the folder's path.
 */
#include "main/export.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "main/fragments.h"
#include "util/fs.h"
#include "util/text.h"

namespace fw {

namespace fs = std::filesystem;

namespace {

// Local time as YYYYmmdd-HHMMSS, fifteen characters, so the 32-byte buffer always holds it; two
// exports in the same second get the same folder name.
std::string local_export_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

// The export folder being written, made inside `exports` without following
// any link. Each file is written whole under a temporary name and then takes
// its own, so a write that fails (a full disk) leaves no short or empty file;
// the folder and the files written before the failure stay.
class ExportFolder {
public:
    // Each directory is opened through the descriptor of its parent, and each parent descriptor is
    // closed as soon as the child has opened or failed, so no failing step leaves one open.
    static Result<ExportFolder> open(const fs::path& data_dir, const std::string& name) {
        // The data folder as chosen (it may be reached through a link);
        // never made here: one that has gone (moved by another instance)
        // must not come back.
        const int data_fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (data_fd < 0) return err(os_error_text(errno));
        bool made = false;
        auto exports = open_or_make_dir_in(data_fd, "exports", &made);
        ::close(data_fd);
        if (!exports) return std::move(exports).take_error();
        auto folder = open_or_make_dir_in(*exports, name, &made);
        ::close(*exports);
        if (!folder) return std::move(folder).take_error();
        return ExportFolder(*folder);
    }
    // The moved-from object keeps -1, so only one destructor closes the descriptor.
    ExportFolder(ExportFolder&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    ExportFolder& operator=(ExportFolder&&) = delete;
    ~ExportFolder() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Writes `data` as the file `file_name`, replacing one of that name (an
    // export of the same second); a link there is replaced, not followed.
    Status write(const std::string& file_name, std::string_view data) {
        // The OS reads a path only up to its first NUL byte, so a name holding one is refused with
        // EINVAL rather than written under a shorter name.
        if (file_name.find('\0') != std::string::npos) return err(os_error_text(EINVAL));
        return write_file_in(fd_, file_name, data, Existing::kReplace);
    }

private:
    explicit ExportFolder(int fd) : fd_(fd) {}
    int fd_ = -1;
};

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void append_member(std::string& out, const char* key, int level) {
    indent(out, level);
    append_json_string(out, key);
    out += ": ";
}

// Members come in key order. `level` is the object's own depth: its members go one level deeper
// and its tags two. At level 1 the closing brace has 2 spaces of indent, the members 4 and the
// tags 6. An empty tag list stays on one line as [], and a fragment without an asset name has
// asset null.
void fragment_to_export_json(std::string& out, const Fragment& f, int level) {
    out += "{\n";
    append_member(out, "asset", level + 1);
    if (f.asset_name) {
        append_json_string(out, *f.asset_name);
    } else {
        out += "null";
    }
    out += ",\n";
    append_member(out, "content", level + 1);
    append_json_string(out, f.content);
    out += ",\n";
    append_member(out, "created_at", level + 1);
    append_json_string(out, f.created_at);
    out += ",\n";
    append_member(out, "source_type", level + 1);
    append_json_string(out, f.source_type);
    out += ",\n";
    append_member(out, "source_url", level + 1);
    append_json_string(out, f.source_url);
    out += ",\n";
    append_member(out, "tags", level + 1);
    if (f.tags.empty()) {
        out += "[]";
    } else {
        out += "[\n";
        for (std::size_t i = 0; i < f.tags.size(); ++i) {
            indent(out, level + 2);
            append_json_string(out, f.tags[i]);
            out += i + 1 < f.tags.size() ? ",\n" : "\n";
        }
        indent(out, level + 1);
        out += "]";
    }
    out += ",\n";
    append_member(out, "updated_at", level + 1);
    append_json_string(out, f.updated_at);
    out += "\n";
    indent(out, level);
    out += "}";
}

struct AssetInfo {
    std::string name;
    std::string summary;
};

// Display name and summary of the group a fragment belongs to.
std::pair<std::string, std::string> group_of(const Fragment& f,
                                             const std::map<std::int64_t, AssetInfo>& assets) {
    // A fragment without an asset goes to the unfiled group. One whose asset id is not among the
    // read assets gets a group of its own, such as asset-7, with no summary.
    if (!f.asset_id) return {kUnfiledGroupName, ""};
    if (auto it = assets.find(*f.asset_id); it != assets.end()) return {it->second.name, it->second.summary};
    return {"asset-" + std::to_string(*f.asset_id), ""};
}

// The heading is created_at (## in Markdown, in brackets in text), then the trimmed content. When
// there are tags or a source, one line follows with the space-separated hashtags and the source
// joined by a middle dot, and last a rule.
void append_entry(std::string& out, const Fragment& f, bool markdown) {
    const std::string content = trim_unicode(f.content);
    if (markdown) {
        out += "## " + f.created_at + "\n\n" + content + "\n\n";
    } else {
        out += "[" + f.created_at + "]\n" + content + "\n\n";
    }
    std::vector<std::string> meta;
    if (!f.tags.empty()) {
        std::string tags;
        for (const auto& t : format_hashtags(f.tags)) {
            if (!tags.empty()) tags += ' ';
            tags += t;
        }
        meta.push_back(std::move(tags));
    }
    if (!f.source_url.empty()) meta.push_back("来源: " + f.source_url);
    if (!meta.empty()) {
        for (std::size_t i = 0; i < meta.size(); ++i) {
            if (i > 0) out += " \u00B7 ";
            out += meta[i];
        }
        out += "\n\n";
    }
    out += markdown ? "---\n\n" : "----\n\n";
}

}  // namespace

// Works byte by byte. Every replaced character is ASCII, and each byte of a multi-byte UTF-8
// character is 0x80 or above, so those characters pass unchanged: a/b:c becomes a_b_c.
std::string filter_file_name_chars(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        switch (c) {
            case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
                c = '_';
                break;
            default:
                break;
        }
    }
    return out;
}

// Filtering comes before trimming, so " a/b " becomes "a_b", and a name of only spaces ends empty
// and gets kUnnamedFileName.
std::string safe_file_name(std::string_view name) {
    std::string out = trim_unicode(filter_file_name_chars(name));
    if (out.empty()) return kUnnamedFileName;
    return out;
}

// Here stem.size() > limit, so stem[cut] exists. For limit 4 and "ab" followed by a three-byte
// character (bytes 2 to 4), bytes 4 and 3 are continuation bytes, so cut stops at 2 and gives
// "ab".
std::string fit_file_name(std::string_view stem, std::size_t limit) {
    if (stem.size() <= limit) return std::string(stem);
    std::size_t cut = limit;
    // Back off over continuation bytes to the first byte of a character.
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    return std::string(stem.substr(0, cut));
}

std::vector<std::string> format_hashtags(const std::vector<std::string>& tags) {
    std::vector<std::string> out;
    out.reserve(tags.size());
    for (const auto& t : tags) out.push_back("#" + t);
    return out;
}

// Markdown gets "# name" and the trimmed summary quoted with "> "; text gets the bare lines. A
// blank summary adds nothing.
std::string export_file_header(std::string_view display_name, std::string_view summary, bool markdown) {
    const std::string trimmed = trim_unicode(summary);
    std::string out = markdown ? "# " : "";
    out += display_name;
    out += "\n\n";
    if (!trimmed.empty()) out += (markdown ? "> " : "") + trimmed + "\n\n";
    return out;
}

std::string export_json(const std::vector<Fragment>& fragments) {
    if (fragments.empty()) return "[]";
    std::string out = "[\n";
    for (std::size_t i = 0; i < fragments.size(); ++i) {
        indent(out, 1);
        fragment_to_export_json(out, fragments[i], 1);
        out += i + 1 < fragments.size() ? ",\n" : "\n";
    }
    out += "]";
    return out;
}

std::string invalid_range_error() { return kInvalidRangeText; }

Result<std::string> export_data(const std::string& scope, const std::string& format, DbState& state) {
    TRY_ASSIGN(auto guard, state.lock());
    Connection& conn = guard.conn();
    TRY_ASSIGN(fs::path data_dir, data_dir_of(conn));

    const std::string folder_name = "export-" + local_export_stamp();
    const fs::path folder = data_dir / "exports" / folder_name;
    TRY_ASSIGN(ExportFolder out, ExportFolder::open(data_dir, folder_name));

    // An empty clause, for scope "all", selects every fragment. "unfiled" selects those without an
    // asset. Any other scope must parse as a whole number, the asset id, which is bound to ?1.
    std::string clause;
    std::optional<std::int64_t> asset_id;
    if (scope == "unfiled") {
        clause = "WHERE f.asset_id IS NULL";
    } else if (scope != "all") {
        asset_id = parse_asset_filter_id(scope);
        if (!asset_id) return err(invalid_range_error());
        clause = "WHERE f.asset_id = ?1";
    }

    // Every asset is read whatever the scope, so group_of can name each fragment's group.
    std::map<std::int64_t, AssetInfo> assets;
    {
        TRY_ASSIGN(auto stmt, conn.prepare("SELECT id, name, summary FROM assets"));
        for (;;) {
            TRY_ASSIGN(bool row, stmt.step());
            if (!row) break;
            TRY_ASSIGN(std::int64_t id, stmt.column_int(0));
            AssetInfo info;
            TRY_ASSIGN(info.name, stmt.column_text(1));
            TRY_ASSIGN(info.summary, stmt.column_text(2));
            assets[id] = std::move(info);
        }
    }

    // Oldest first, so each group file lists its entries in time order.
    const std::string sql = std::string(FRAGMENT_SELECT) + " " + clause + " ORDER BY f.created_at ASC";
    TRY_ASSIGN(auto fragments, query_fragments(conn, sql, asset_id, std::nullopt));

    if (format == "json") {
        TRY(out.write("ferrowyn.json", export_json(fragments)));
    } else {
        // Any format but "json" and "md" gives text files.
        const bool markdown = format == "md";
        const std::string ext = markdown ? ".md" : ".txt";
        if (fragments.empty()) {
            // A scope without fragments still yields one file.
            TRY(out.write("README" + ext, kEmptyExportText));
        } else {
            // Keyed by the file name without extension: std::map orders the
            // UTF-8 bytes as unsigned values, which is the writing order.
            std::map<std::string, std::string> files;
            for (const Fragment& f : fragments) {
                const auto [name, summary] = group_of(f, assets);
                // Names are cut to 255 bytes less the extension, 252 for .md. Groups whose
                // filtered, cut names coincide share one map entry and so one file. Its heading
                // comes only from the first fragment to reach it, with that group's name and
                // summary.
                std::string& content =
                    files[fit_file_name(safe_file_name(name), kFileNameLimit - ext.size())];
                if (content.empty()) content = export_file_header(name, summary, markdown);
                append_entry(content, f, markdown);
            }
            for (const auto& [file, content] : files) {
                TRY(out.write(file + ext, content));
            }
        }
    }

    guard.release();
    // The reply is the new folder's path, put through utf8_lossy.
    return utf8_lossy(folder.native());
}

}  // namespace fw

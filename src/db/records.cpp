/*
 * Maps fragment rows to records and records to JSON, and stores new fragments. FRAGMENT_SELECT
 * fixes the column positions that both row_to_fragment and RowFields read, and a small strict
 * reader handles the JSON string arrays kept in the tags and attachments columns. insert_fragment
 * writes under the DbState lock and reads the row back through get_fragment. Fragment JSON has one
 * writer, write_fragment_object, fed either from a statement row in place (RowFields, whose text
 * writer can refuse a value) or from a Fragment in memory (RecordFields, whose text writer never
 * fails). Asset JSON and the list forms are plain concatenations.
 */
#include "db/records.h"

#include <ctime>

#include "util/text.h"

namespace fw {

// Positions 0 to 9 are id, content, source_url, source_type, tags, asset_id, asset name,
// created_at, updated_at, attachments; the readers index by them, so a change here must change
// both. The LEFT JOIN gives a NULL name when a fragment has no matching asset. Callers append
// their own WHERE or ORDER BY.
const char* const FRAGMENT_SELECT =
    "\nSELECT f.id, f.content, f.source_url, f.source_type, f.tags, f.asset_id, a.name,"
    " f.created_at, f.updated_at, f.attachments\n"
    "FROM fragments f\n"
    "LEFT JOIN assets a ON a.id = f.asset_id";

// The fraction uses the shortest of 3, 6 or 9 digits that loses nothing: 120000000 ns gives
// ".120", 5000 ns gives ".000005", and 0 gives no fraction. `gmtoff` is in seconds; any leftover
// seconds are dropped: 19800 gives 330 minutes, "+05:30", and 0 gives "+00:00", never "Z".
std::string format_rfc3339(const struct tm& t, long nanos, long gmtoff) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900,
                          t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::string out(buf, static_cast<std::size_t>(n));
    if (nanos != 0) {
        if (nanos % 1000000 == 0) n = std::snprintf(buf, sizeof buf, ".%03ld", nanos / 1000000);
        else if (nanos % 1000 == 0) n = std::snprintf(buf, sizeof buf, ".%06ld", nanos / 1000);
        else n = std::snprintf(buf, sizeof buf, ".%09ld", nanos);
        out.append(buf, static_cast<std::size_t>(n));
    }
    const char sign = gmtoff < 0 ? '-' : '+';
    const long off = gmtoff < 0 ? -gmtoff : gmtoff;
    const long minutes = off / 60;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, minutes / 60, minutes % 60);
    out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// The wall-clock time in the local zone, with the nanoseconds of the same reading and the offset
// that localtime_r fills in.
std::string now_rfc3339() {
    struct timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm local{};
    localtime_r(&ts.tv_sec, &local);
    return format_rfc3339(local, ts.tv_nsec, local.tm_gmtoff);
}

namespace {

bool is_json_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly four hex digits, in either case; `i` moves past them only on success.
bool read_hex4(std::string_view s, std::size_t& i, unsigned& v) {
    if (i + 4 > s.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
        const int h = hex_value(s[i + k]);
        if (h < 0) return false;
        v = v * 16 + static_cast<unsigned>(h);
    }
    i += 4;
    return true;
}

// Reads one JSON string starting at the opening quote s[i].
bool read_json_string(std::string_view s, std::size_t& i, std::string& out) {
    // The caller guarantees that s[i] is the opening quote.
    ++i;
    for (;;) {
        if (i >= s.size()) return false;
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            ++i;
            return true;
        }
        // Raw control bytes may not appear inside a JSON string.
        if (c < 0x20) return false;
        if (c != '\\') {
            // Plain bytes are copied one run at a time. A run stops only at ASCII bytes, so it
            // never splits a multibyte sequence, and checking each run as UTF-8 checks the whole
            // string.
            const std::size_t start = i;
            while (i < s.size() && s[i] != '"' && s[i] != '\\' &&
                   static_cast<unsigned char>(s[i]) >= 0x20)
                ++i;
            const std::string_view run = s.substr(start, i - start);
            if (!is_valid_utf8(run)) return false;
            out.append(run);
            continue;
        }
        ++i;
        if (i >= s.size()) return false;
        const char e = s[i++];
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned v;
                if (!read_hex4(s, i, v)) return false;
                char32_t cp = v;
                if (v >= 0xD800 && v <= 0xDBFF) {
                    unsigned lo;
                    if (i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
                        i += 2;
                        if (!read_hex4(s, i, lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
                        cp = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
                    } else {
                        return false;
                    }
                } else if (v >= 0xDC00 && v <= 0xDFFF) {
                    return false;
                }
                append_utf8(out, cp);
                break;
            }
            // Any other escape letter makes the whole string invalid.
            default: return false;
        }
    }
}

}  // namespace

namespace {

// Walks a JSON array of strings, handing each decoded item to `on_item`
// (the same buffer each time). False when the text is anything else.
template <class OnItem>
bool walk_string_array(std::string_view s, OnItem&& on_item) {
    // Accepts "[]" and arrays of strings only, with the four JSON whitespace bytes between tokens.
    // A trailing comma fails because a quote must follow each comma.
    std::size_t i = 0;
    auto skip = [&] {
        while (i < s.size() && is_json_ws(s[i])) ++i;
    };
    skip();
    if (i >= s.size() || s[i] != '[') return false;
    ++i;
    skip();
    if (i < s.size() && s[i] == ']') {
        ++i;
    } else {
        std::string item;
        for (;;) {
            skip();
            if (i >= s.size() || s[i] != '"') return false;
            // One buffer is reused for every item, so `on_item` must copy whatever it keeps.
            item.clear();
            if (!read_json_string(s, i, item)) return false;
            on_item(item);
            skip();
            if (i >= s.size()) return false;
            if (s[i] == ',') {
                ++i;
                continue;
            }
            if (s[i] == ']') {
                ++i;
                break;
            }
            return false;
        }
    }
    skip();
    // Anything after the closing bracket other than whitespace fails the whole text.
    return i == s.size();
}

}  // namespace

// "[]" gives an empty list; text that is not an array of strings gives nullopt, so callers can
// tell the two apart.
std::optional<std::vector<std::string>> parse_string_array(std::string_view s) {
    std::vector<std::string> out;
    if (!walk_string_array(s, [&](const std::string& item) { out.push_back(item); })) return std::nullopt;
    return out;
}

// When the stored text is malformed, items already written are dropped and "[]" is left:
// "[\"a\",1]" writes [ and "a", then fails at 1, out is cut back to "[" and then closed.
void append_string_array_json(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    out += '[';
    bool first = true;
    const bool ok = walk_string_array(text, [&](const std::string& item) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, item);
    });
    if (!ok) out.resize(start + 1);
    out += ']';
}

// Malformed tags or attachments text becomes an empty list rather than an error; only a failure to
// read a column fails the row.
Result<Fragment> row_to_fragment(const Statement& row) {
    Fragment f;
    TRY_ASSIGN(std::string tags, row.column_text(4));
    if (auto list = parse_string_array(tags)) f.tags = std::move(*list);
    TRY_ASSIGN(std::string atts, row.column_text(9));
    if (auto list = parse_string_array(atts)) f.attachments = std::move(*list);
    TRY_ASSIGN(f.id, row.column_int(0));
    TRY_ASSIGN(f.content, row.column_text(1));
    TRY_ASSIGN(f.source_url, row.column_text(2));
    TRY_ASSIGN(f.source_type, row.column_text(3));
    TRY_ASSIGN(f.asset_id, row.column_opt_int(5));
    TRY_ASSIGN(f.asset_name, row.column_opt_text(6));
    TRY_ASSIGN(f.created_at, row.column_text(7));
    TRY_ASSIGN(f.updated_at, row.column_text(8));
    return f;
}

// A missing id fails with kNoRowsText.
Result<Fragment> get_fragment(Connection& conn, std::int64_t id) {
    TRY_ASSIGN(auto stmt, conn.prepare(std::string(FRAGMENT_SELECT) + " WHERE f.id = ?1"));
    TRY(stmt.bind(1, id));
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) return err(kNoRowsText);
    return row_to_fragment(stmt);
}

// The lock is held through the insert, the asset touch and the read-back, so last_insert_rowid
// belongs to this insert. Both timestamps take the single bound ?7, so a new fragment starts with
// created_at equal to updated_at.
Result<Fragment> insert_fragment(const NewFragment& f, DbState& state) {
    TRY_ASSIGN(auto guard, state.lock());
    Connection& conn = guard.conn();
    const std::string now = now_rfc3339();
    const std::string tags = json_string_array(f.tags);
    const std::string atts = f.attachments ? json_string_array(*f.attachments) : "[]";
    {
        TRY_ASSIGN(auto stmt,
                   conn.prepare("INSERT INTO fragments (content, source_url, source_type, tags, "
                                "attachments, asset_id, created_at, updated_at) VALUES (?1, ?2, "
                                "?3, ?4, ?5, ?6, ?7, ?7)"));
        TRY(stmt.bind(1, f.content));
        // An absent source URL is stored as the empty text and an absent source type as "none",
        // the same values the schema defaults give.
        TRY(stmt.bind(2, f.source_url ? std::string_view(*f.source_url) : std::string_view()));
        TRY(stmt.bind(3, f.source_type ? std::string_view(*f.source_type) : std::string_view("none")));
        TRY(stmt.bind(4, tags));
        TRY(stmt.bind(5, atts));
        TRY(stmt.bind(6, f.asset_id));
        TRY(stmt.bind(7, now));
        TRY(stmt.run());
    }
    const std::int64_t id = conn.last_insert_rowid();
    if (f.asset_id) {
        // Touching the asset is best effort: the fragment is stored either way.
        if (auto stmt = conn.prepare("UPDATE assets SET updated_at = ?1 WHERE id = ?2")) {
            if (stmt->bind(1, now).ok() && stmt->bind(2, *f.asset_id).ok()) (void)stmt->run();
        }
    }
    // The record is read back, not built from the input, so it carries the joined asset name and
    // the stored values.
    return get_fragment(conn, id);
}

namespace {

void write_asset_id_field(std::string& out, const std::optional<std::int64_t>& asset_id) {
    out += "\"asset_id\":";
    if (asset_id) out += std::to_string(*asset_id);
    else out += "null";
}

// Where the values of a fragment's JSON object come from: a row of
// FRAGMENT_SELECT, read in place, or a Fragment. Each gives the values in the
// writer's terms; the writer below is the one place that knows the keys,
// their order and the form of each value.
struct RowFields {
    // Reads the values as views into the current row, without copying them into a Fragment.
    const Statement& row;
    // Only what row_to_fragment maps without an error is written from a row;
    // for any other the caller asks row_to_fragment for its error text.
    bool readable() const {
        // Mirrors what row_to_fragment accepts: tags and attachments must be UTF-8 text, the id an
        // integer, asset_id an integer or NULL, the asset name text or NULL, and the rest text.
        const auto text_ok = [&](int col) {
            return row.column_type(col) == ColumnType::Text && is_valid_utf8(row.column_view(col));
        };
        const ColumnType id_type = row.column_type(5), name_type = row.column_type(6);
        if (!text_ok(4) || !text_ok(9) || row.column_type(0) != ColumnType::Integer) return false;
        if (id_type != ColumnType::Integer && id_type != ColumnType::Null) return false;
        if (name_type != ColumnType::Null && name_type != ColumnType::Text) return false;
        for (int col : {1, 2, 3, 7, 8}) {
            if (row.column_type(col) != ColumnType::Text) return false;
        }
        return true;
    }
    std::int64_t id() const { return row.column_int_unchecked(0); }
    std::string_view content() const { return row.column_view(1); }
    std::string_view source_url() const { return row.column_view(2); }
    std::string_view source_type() const { return row.column_view(3); }
    void tags(std::string& out) const { append_string_array_json(out, row.column_view(4)); }
    void attachments(std::string& out) const { append_string_array_json(out, row.column_view(9)); }
    // After readable(), column 5 is either Integer or Null; NULL becomes nullopt.
    std::optional<std::int64_t> asset_id() const {
        if (row.column_type(5) != ColumnType::Integer) return std::nullopt;
        return row.column_int_unchecked(5);
    }
    std::optional<std::string_view> asset_name() const {
        if (row.column_type(6) == ColumnType::Null) return std::nullopt;
        return row.column_view(6);
    }
    std::string_view created_at() const { return row.column_view(7); }
    std::string_view updated_at() const { return row.column_view(8); }
    // This writer can refuse a value, and a refusal drops the whole object.
    static bool text(std::string& out, std::string_view s) { return append_json_string_checked(out, s); }
};

struct RecordFields {
    const Fragment& f;
    bool readable() const { return true; }
    std::int64_t id() const { return f.id; }
    std::string_view content() const { return f.content; }
    std::string_view source_url() const { return f.source_url; }
    std::string_view source_type() const { return f.source_type; }
    void tags(std::string& out) const { append_json_string_array(out, f.tags); }
    void attachments(std::string& out) const { append_json_string_array(out, f.attachments); }
    std::optional<std::int64_t> asset_id() const { return f.asset_id; }
    std::optional<std::string_view> asset_name() const {
        if (!f.asset_name) return std::nullopt;
        return std::string_view(*f.asset_name);
    }
    std::string_view created_at() const { return f.created_at; }
    std::string_view updated_at() const { return f.updated_at; }
    // A record made in memory may hold any bytes; JSON carries only UTF-8.
    static bool text(std::string& out, std::string_view s) {
        append_json_string_lossy(out, s);
        return true;
    }
};

// The one writer of a fragment's JSON object. False, with `out` as it was,
// when a value cannot be written.
template <class Fields>
bool write_fragment_object(std::string& out, const Fields& from) {
    // An unreadable row leaves `out` untouched.
    if (!from.readable()) return false;
    // `start` lets a failure partway through cut `out` back to exactly its old length.
    const std::size_t start = out.size();
    const auto text = [&](const char* key, std::string_view value) {
        out += key;
        return Fields::text(out, value);
    };
    out += "{\"id\":";
    out += std::to_string(from.id());
    bool ok = text(",\"content\":", from.content()) && text(",\"source_url\":", from.source_url()) &&
              text(",\"source_type\":", from.source_type());
    if (ok) {
        out += ",\"tags\":";
        from.tags(out);
        out += ",\"attachments\":";
        from.attachments(out);
        out += ',';
        write_asset_id_field(out, from.asset_id());
        // The asset name can be null while asset_id is set, and the reverse; each is written as it
        // stands.
        if (const auto name = from.asset_name()) ok = text(",\"asset_name\":", *name);
        else out += ",\"asset_name\":null";
    }
    // When an earlier field failed, the two stamps are not written; the resize below removes
    // everything written so far.
    ok = ok && text(",\"created_at\":", from.created_at()) && text(",\"updated_at\":", from.updated_at());
    if (!ok) {
        out.resize(start);
        return false;
    }
    out += '}';
    return true;
}

}  // namespace

bool append_fragment_row_json(const Statement& row, std::string& out) {
    return write_fragment_object(out, RowFields{row});
}

// The bool result is ignored because RecordFields is always readable and its text writer always
// succeeds, so the object is always written.
void write_fragment_json(std::string& out, const Fragment& f) { write_fragment_object(out, RecordFields{f}); }

// Keys come in a fixed order; count is written as a number and locked as a JSON boolean.
void write_asset_json(std::string& out, const Asset& a) {
    out += "{\"id\":";
    out += std::to_string(a.id);
    out += ",\"name\":";
    append_json_string(out, a.name);
    out += ",\"summary\":";
    append_json_string(out, a.summary);
    out += ",\"count\":";
    out += std::to_string(a.count);
    out += ",\"updated_at\":";
    append_json_string(out, a.updated_at);
    out += ",\"locked\":";
    out += a.locked ? "true" : "false";
    out += '}';
}

std::string fragment_json(const Fragment& f) {
    std::string out;
    write_fragment_json(out, f);
    return out;
}

std::string asset_json(const Asset& a) {
    std::string out;
    write_asset_json(out, a);
    return out;
}

std::string fragment_list_json(const std::vector<Fragment>& list) {
    std::string out;
    // 320 bytes per fragment is only a capacity guess; the string grows past it as needed.
    out.reserve(list.size() * 320 + 2);
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        write_fragment_json(out, list[i]);
    }
    out += ']';
    return out;
}

std::string asset_list_json(const std::vector<Asset>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        write_asset_json(out, list[i]);
    }
    out += ']';
    return out;
}

}  // namespace fw

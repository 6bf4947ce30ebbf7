/*
 * Reads and changes the fragments and assets of the database, and each function holds the DbState
 * lock for its whole run. Lists and searches are read either as Fragment values through
 * query_fragments or straight into reply JSON through query_fragments_json. list_fragments_json
 * keeps its last reply in a KeptListReply along with the connection's change stamp. An unchanged
 * stamp returns the kept buffer itself, and a stamp that shows a single insert lets extend_kept
 * put the new row on top of the kept text. Any other change reads the list again.
 */
#include "main/fragments.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <sys/mman.h>

#include "util/text.h"

namespace fw {

// Takes an optional sign, then decimal digits only: "+12" gives 12 and "-3" gives -3, while "",
// "-", " 12" and "1e3" give none. The sign is stripped first because std::from_chars takes no '+'.
// A value beyond the int64 range fails from_chars and also gives none.
std::optional<std::int64_t> parse_asset_filter_id(std::string_view rest) {
    std::string_view digits = rest;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parse with the sign so that the most negative value fits.
    std::string text = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// Either parameter, when given, is bound to ?1. Each row maps through row_to_fragment, and the
// first row that fails to map fails the whole call.
Result<std::vector<Fragment>> query_fragments(Connection& conn, const std::string& sql,
                                              const std::optional<std::int64_t>& int_param,
                                              const std::optional<std::string>& text_param) {
    TRY_ASSIGN(auto stmt, conn.prepare(sql));
    if (int_param) TRY(stmt.bind(1, *int_param));
    if (text_param) TRY(stmt.bind(1, std::string_view(*text_param)));
    std::vector<Fragment> out;
    for (;;) {
        TRY_ASSIGN(bool row, stmt.step());
        if (!row) break;
        TRY_ASSIGN(Fragment f, row_to_fragment(stmt));
        out.push_back(std::move(f));
    }
    return out;
}

Result<std::vector<Asset>> list_assets(DbState& state) {
    TRY_ASSIGN(auto guard, state.lock());
    // The LEFT JOIN keeps assets without fragments; COUNT(f.id) counts only non-null ids, so such
    // an asset has 0. The most recently updated asset comes first.
    TRY_ASSIGN(auto stmt, guard.conn().prepare(
                              "SELECT a.id, a.name, a.summary, COUNT(f.id), a.updated_at, a.locked\n"
                              "FROM assets a\n"
                              "LEFT JOIN fragments f ON f.asset_id = a.id\n"
                              "GROUP BY a.id\n"
                              "ORDER BY a.updated_at DESC"));
    std::vector<Asset> out;
    for (;;) {
        TRY_ASSIGN(bool row, stmt.step());
        if (!row) break;
        Asset a;
        TRY_ASSIGN(a.id, stmt.column_int(0));
        TRY_ASSIGN(a.name, stmt.column_text(1));
        TRY_ASSIGN(a.summary, stmt.column_text(2));
        TRY_ASSIGN(a.count, stmt.column_int(3));
        TRY_ASSIGN(a.updated_at, stmt.column_text(4));
        TRY_ASSIGN(std::int64_t locked, stmt.column_int(5));
        a.locked = locked != 0;
        out.push_back(std::move(a));
    }
    return out;
}

namespace {

// The statement of a view and its parameter (for "asset:" only).
struct FragmentView {
    enum class Kind { kAll, kUnfiled, kAsset } kind = Kind::kAll;
    std::string sql;
    std::optional<std::int64_t> asset_id;
};

// "asset:<id>" selects that asset's fragments and fails with kInvalidAssetIdText when the id is
// not a whole number. "__unfiled" selects fragments without an asset. Any other filter, empty
// included, selects all. Every view is newest first.
Result<FragmentView> fragment_view(const std::string& filter) {
    FragmentView v;
    std::string clause;
    static constexpr std::string_view kAssetPrefix = "asset:";
    if (filter.compare(0, kAssetPrefix.size(), kAssetPrefix) == 0) {
        v.asset_id = parse_asset_filter_id(std::string_view(filter).substr(kAssetPrefix.size()));
        if (!v.asset_id) return err(kInvalidAssetIdText);
        v.kind = FragmentView::Kind::kAsset;
        clause = "WHERE f.asset_id = ?1";
    } else if (filter == "__unfiled") {
        v.kind = FragmentView::Kind::kUnfiled;
        clause = "WHERE f.asset_id IS NULL";
    }
    v.sql = std::string(FRAGMENT_SELECT) + " " + clause + " ORDER BY f.created_at DESC";
    return v;
}

std::string search_sql() {
    return std::string(FRAGMENT_SELECT) +
           " WHERE f.content LIKE ?1 OR f.tags LIKE ?1 ORDER BY f.created_at DESC";
}

}  // namespace

namespace {

// The reply is sized from the rows as they are read (or from the last reply
// of the same view), never from the database file: a file can be large with
// free pages and still hold few rows. Without a size to go by it grows by
// doubling, well before a row could fill it. A large buffer is offered huge
// pages, which cuts the page faults of filling it a few hundredfold.
constexpr std::size_t kReplyStep = std::size_t{64} << 10;

// The huge-page advice covers only the whole 2 MiB blocks inside the buffer: the start is rounded
// up and the end down to a 2 MiB boundary. A buffer spanning 1 MiB to 6 MiB gets 2 to 6 MiB
// advised. The madvise result is ignored, so a failure leaves the buffer on normal pages.
void reserve_reply(std::string& out, std::size_t want) {
    if (want <= out.capacity()) return;
    out.reserve(want);
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
    const std::uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t to = (begin + out.capacity()) & ~(kHuge - 1);
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// Keeps at least kReplyStep (64 KiB) free before each row. With 64 KiB of capacity and 10 KiB
// used, only 54 KiB are free, so the capacity becomes max(128, 74) = 128 KiB.
void grow_reply(std::string& out) {
    if (out.capacity() - out.size() >= kReplyStep) return;
    reserve_reply(out, std::max(out.capacity() * 2, out.size() + kReplyStep));
}

}  // namespace

Result<std::string> query_fragments_json(Connection& conn, const std::string& sql,
                                         const std::optional<std::int64_t>& int_param,
                                         const std::optional<std::string>& text_param,
                                         std::size_t expected, ListedRows* rows) {
    TRY_ASSIGN(auto stmt, conn.prepare(sql));
    if (int_param) TRY(stmt.bind(1, *int_param));
    if (text_param) TRY(stmt.bind(1, std::string_view(*text_param)));
    std::string out;
    // Room for a few more rows than last time, so that a new fragment or two
    // still fit.
    if (expected) reserve_reply(out, expected + expected / 64 + kReplyStep);
    // Expected size 640 KiB reserves 640 + 10 + 64 = 714 KiB. A comma goes before every row but
    // the first, so no rows give [].
    out += '[';
    for (bool first = true;; first = false) {
        TRY_ASSIGN(bool row, stmt.step());
        if (!row) break;
        grow_reply(out);
        if (!first) out += ',';
        if (!append_fragment_row_json(stmt, out)) {
            // The mapping's own error text; should it map after all, write what it made.
            TRY_ASSIGN(Fragment f, row_to_fragment(stmt));
            write_fragment_json(out, f);
        }
        if (rows) {
            // The row is written, so its id is an integer and its time a text.
            rows->max_id = std::max(rows->max_id, stmt.column_int_unchecked(0));
            // In a newest-first list the first row has the newest created_at, the top that
            // extend_kept compares against; max_id runs over all rows.
            if (first) rows->top_created_at = std::string(stmt.column_view(7));
        }
    }
    out += ']';
    // A reply that uses under half its buffer, as after a generous expected size, gives the rest
    // back.
    if (out.size() < out.capacity() / 2) out.shrink_to_fit();
    return out;
}

Result<std::vector<Fragment>> list_fragments(const std::string& filter, DbState& state) {
    TRY_ASSIGN(auto guard, state.lock());
    TRY_ASSIGN(auto view, fragment_view(filter));
    return query_fragments(guard.conn(), view.sql, view.asset_id, std::nullopt);
}

namespace {

// The kept list with the one row inserted since on top, when that insert is
// the only change since the list was kept: the same connection changed one
// row (data_version unchanged, the change count up by one), that change made
// a new row id above every id of the list, the row of that id is a fragment
// in the view, and it is newer than the kept top (so a full read, newest
// first, puts it first). None in every other case, and the list is read whole.
struct Extended {
    std::string text;
    std::int64_t id = 0;
    std::string created_at;
};

Result<std::optional<Extended>> extend_kept(Connection& conn, const FragmentView& view, const KeptListReply& kept,
                                            const Connection::ChangeStamp& now) {
    const std::optional<Extended> none;
    // A write by another connection changes data_version, and two or more changes on this one
    // raise total_changes by more than one. Either way the kept list is not extended.
    if (now.data_version != kept.stamp.data_version || now.total_changes != kept.stamp.total_changes + 1) return none;
    const std::int64_t id = conn.last_insert_rowid();
    // An unchanged last insert rowid means the one change was no new insert. A new id not above
    // the kept max_id would not belong on top.
    if (id == kept.last_rowid || id <= kept.max_id) return none;
    TRY_ASSIGN(auto stmt, conn.prepare(std::string(FRAGMENT_SELECT) + " WHERE f.id = ?1"));
    TRY(stmt.bind(1, id));
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) return none;  // the insert was no fragment's
    // Column 5 holds the asset id and column 7 created_at, the same columns read in
    // query_fragments_json.
    const ColumnType asset = stmt.column_type(5);
    switch (view.kind) {
        case FragmentView::Kind::kAll: break;
        case FragmentView::Kind::kUnfiled:
            if (asset != ColumnType::Null) return none;
            break;
        case FragmentView::Kind::kAsset:
            if (asset != ColumnType::Integer || stmt.column_int_unchecked(5) != *view.asset_id) return none;
            break;
    }
    if (stmt.column_type(7) != ColumnType::Text) return none;
    const std::string_view created = stmt.column_view(7);
    const std::string_view kept_text = kept.text.view();
    const bool empty = kept_text == "[]";
    // An empty kept list takes any matching row. Otherwise the row must be strictly newer than the
    // kept top, compared as text, and a kept list without a recorded top is never extended.
    if (!empty && (kept.top_created_at.empty() || !(created > std::string_view(kept.top_created_at)))) return none;
    if (kept_text.size() < 2 || kept_text.front() != '[') return none;
    std::string out;
    reserve_reply(out, kept_text.size() + 4096);
    out += '[';
    if (!append_fragment_row_json(stmt, out)) return none;
    if (!empty) out += ',';
    // The kept text's leading [ is dropped and the rest appended, so "[a,b]" becomes "[n,a,b]" and
    // "[]" becomes "[n]".
    out.append(kept_text.substr(1));
    return std::optional<Extended>(Extended{std::move(out), id, std::string(created)});
}

}  // namespace

Result<SharedText> list_fragments_json(const std::string& filter, DbState& state, KeptListReply& kept) {
    TRY_ASSIGN(auto guard, state.lock());
    TRY_ASSIGN(auto view, fragment_view(filter));
    Connection& conn = guard.conn();
    // A kept reply stands for this call only if it came from the same connection and the same
    // filter.
    const bool same_view = kept.connection == conn.serial() && kept.filter == filter;
    auto stamp = conn.change_stamp();
    // An unchanged stamp means nothing was written since the reply was kept, so the kept buffer
    // itself is the reply.
    if (stamp && same_view && kept.stamp == *stamp) {
        kept.made = KeptListReply::Made::kRepeated;
        return kept.text;
    }
    if (stamp && same_view && kept.text.buffer()) {
        TRY_ASSIGN(auto extended, extend_kept(conn, view, kept, *stamp));
        if (extended) {
            SharedText text(std::move(extended->text));
            // last_rowid and max_id both become the new id. With no further change, the next call
            // repeats this reply, and a later single insert must have a higher id.
            kept = {conn.serial(), filter,      *stamp, text, extended->id, extended->id, std::move(extended->created_at),
                    KeptListReply::Made::kExtended};
            return text;
        }
    }
    // The last reply of the same view sizes the new one; a different view starts empty and grows.
    const std::size_t expected = same_view ? kept.text.size() : 0;
    ListedRows rows;
    TRY_ASSIGN(std::string json, query_fragments_json(conn, view.sql, view.asset_id, std::nullopt, expected, &rows));
    SharedText text(std::move(json));
    // Kept only when nothing changed while the rows were read.
    auto after = stamp ? conn.change_stamp() : stamp;
    if (stamp && after && *after == *stamp) {
        kept = {conn.serial(), filter, *stamp, text, conn.last_insert_rowid(), rows.max_id,
                std::move(rows.top_created_at), KeptListReply::Made::kRead};
    } else {
        // Otherwise, or when there is no stamp, nothing is kept, and the next call reads the list
        // whole.
        kept = {};
    }
    return text;
}

Result<std::vector<Fragment>> search_fragments(const std::string& q, DbState& state) {
    TRY_ASSIGN(auto guard, state.lock());
    // q is wrapped in %, so it matches anywhere in the content or the tags text.
    return query_fragments(guard.conn(), search_sql(), std::nullopt, "%" + q + "%");
}

Result<SharedText> search_fragments_json(const std::string& q, DbState& state) {
    TRY_ASSIGN(auto guard, state.lock());
    TRY_ASSIGN(std::string json, query_fragments_json(guard.conn(), search_sql(), std::nullopt, "%" + q + "%"));
    return SharedText(std::move(json));
}

Result<Fragment> add_fragment(const NewFragment& f, DbState& state) {
    return insert_fragment(f, state);
}

Result<Fragment> set_fragment_asset(std::int64_t id, std::optional<std::int64_t> asset_id,
                                    DbState& state) {
    TRY_ASSIGN(auto guard, state.lock());
    Connection& conn = guard.conn();
    const std::string now = now_rfc3339();
    {
        TRY_ASSIGN(auto stmt,
                   conn.prepare("UPDATE fragments SET asset_id = ?1, updated_at = ?2 WHERE id = ?3"));
        TRY(stmt.bind(1, asset_id));
        TRY(stmt.bind(2, now));
        TRY(stmt.bind(3, id));
        TRY(stmt.run());
    }
    // Raising the asset's updated_at is best effort: a failed prepare, bind or run does not fail
    // the call, since the fragment's update has already run.
    if (asset_id) {
        if (auto stmt = conn.prepare("UPDATE assets SET updated_at = ?1 WHERE id = ?2")) {
            if (stmt->bind(1, now).ok() && stmt->bind(2, *asset_id).ok()) (void)stmt->run();
        }
    }
    // The fragment is read back, so the reply carries the new updated_at.
    return get_fragment(conn, id);
}

Result<Asset> create_asset(const std::string& name, DbState& state) {
    TRY_ASSIGN(auto guard, state.lock());
    Connection& conn = guard.conn();
    const std::string now = now_rfc3339();
    {
        // OR IGNORE skips an insert that breaks a constraint instead of failing. The row is then
        // read back by name, whether just made or already there.
        TRY_ASSIGN(auto stmt, conn.prepare("INSERT OR IGNORE INTO assets (name, summary, created_at, updated_at)\n"
                                           "VALUES (?1, '', ?2, ?2)"));
        TRY(stmt.bind(1, name));
        TRY(stmt.bind(2, now));
        TRY(stmt.run());
    }
    TRY_ASSIGN(auto stmt, conn.prepare("SELECT id, summary, updated_at FROM assets WHERE name = ?1"));
    TRY(stmt.bind(1, name));
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) return err(kNoRowsText);
    Asset a;
    TRY_ASSIGN(a.id, stmt.column_int(0));
    a.name = name;
    TRY_ASSIGN(a.summary, stmt.column_text(1));
    TRY_ASSIGN(a.updated_at, stmt.column_text(2));
    return a;
}

Status update_asset_summary(std::int64_t id, const std::string& summary, DbState& state) {
    TRY_ASSIGN(auto guard, state.lock());
    const std::string now = now_rfc3339();
    TRY_ASSIGN(auto stmt, guard.conn().prepare("UPDATE assets SET summary = ?1, updated_at = ?2 WHERE id = ?3"));
    TRY(stmt.bind(1, summary));
    TRY(stmt.bind(2, now));
    TRY(stmt.bind(3, id));
    return stmt.run();
}

Status rename_asset(std::int64_t id, const std::string& name, DbState& state) {
    // Trimming comes before the checks, so "  a " is stored as "a", and a blank name is refused
    // before the lock is taken.
    const std::string trimmed = trim_unicode(name);
    if (trimmed.empty()) return err(kEmptyNameText);
    TRY_ASSIGN(auto guard, state.lock());
    Connection& conn = guard.conn();
    {
        // The rename is refused when another asset holds the name. The asset's own row does not
        // count, so renaming to its current name goes through.
        TRY_ASSIGN(auto stmt, conn.prepare("SELECT 1 FROM assets WHERE name = ?1 AND id != ?2"));
        TRY(stmt.bind(1, trimmed));
        TRY(stmt.bind(2, id));
        TRY_ASSIGN(bool taken, stmt.step());
        if (taken) return err(kNameTakenText);
    }
    const std::string now = now_rfc3339();
    TRY_ASSIGN(auto stmt, conn.prepare("UPDATE assets SET name = ?1, updated_at = ?2 WHERE id = ?3"));
    TRY(stmt.bind(1, trimmed));
    TRY(stmt.bind(2, now));
    TRY(stmt.bind(3, id));
    return stmt.run();
}

Status delete_asset(std::int64_t id, DbState& state) {
    TRY_ASSIGN(auto guard, state.lock());
    TRY_ASSIGN(auto stmt, guard.conn().prepare("DELETE FROM assets WHERE id = ?1"));
    TRY(stmt.bind(1, id));
    return stmt.run();
}

Status delete_fragment(std::int64_t id, DbState& state) {
    TRY_ASSIGN(auto guard, state.lock());
    TRY_ASSIGN(auto stmt, guard.conn().prepare("DELETE FROM fragments WHERE id = ?1"));
    TRY(stmt.bind(1, id));
    return stmt.run();
}

Result<Fragment> update_fragment(std::int64_t id, const std::string& content,
                                 const std::vector<std::string>& tags, DbState& state) {
    TRY_ASSIGN(auto guard, state.lock());
    Connection& conn = guard.conn();
    // Tags are stored as the text of a JSON string array.
    const std::string tag_text = json_string_array(tags);
    const std::string now = now_rfc3339();
    {
        TRY_ASSIGN(auto stmt, conn.prepare(
                                  "UPDATE fragments SET content = ?1, tags = ?2, updated_at = ?3 WHERE id = ?4"));
        TRY(stmt.bind(1, content));
        TRY(stmt.bind(2, tag_text));
        TRY(stmt.bind(3, now));
        TRY(stmt.bind(4, id));
        TRY(stmt.run());
    }
    return get_fragment(conn, id);
}

Result<std::string> data_root(DbState& state) {
    TRY_ASSIGN(auto guard, state.lock());
    TRY_ASSIGN(auto dir, data_dir_of(guard.conn()));
    return utf8_lossy(dir.native());
}

}  // namespace fw

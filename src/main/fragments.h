// The everyday commands of the idea store: listing, searching, capturing,
// editing, filing and deleting fragments; creating, renaming, summarising and
// deleting assets; the data folder path and the version text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/records.h"
#include "util/result.h"
#include "util/shared_text.h"

namespace fw {

inline constexpr const char* kInvalidAssetIdText = "无效的资产 id";
inline constexpr const char* kEmptyNameText = "名称不能为空";
inline constexpr const char* kNameTakenText = "已有同名想法资产";

Result<std::vector<Asset>> list_assets(DbState& state);
Result<std::vector<Fragment>> list_fragments(const std::string& filter, DbState& state);
Result<std::vector<Fragment>> search_fragments(const std::string& q, DbState& state);

// The last list reply, kept for its view: the page lists the same view twice
// in a row (the counts, then the list), and a repeat on an unchanged database
// answers with this text, shared, not read or copied again. When the one
// change since is a row this connection inserted, newer than the kept top
// and in the view, the reply is the kept text with that row put on top,
// written by the same row writer: the text a full read would give. Its owner
// is the dispatcher's managed state; it is read and written only under the
// DbState lock. It names the connection it was read from, so a connection
// opened in its place (the data folder moved) never answers from it.
struct KeptListReply {
    std::uint64_t connection = 0;  // Connection::serial(); 0 for none
    std::string filter;
    Connection::ChangeStamp stamp;
    SharedText text;
    std::int64_t last_rowid = 0;  // the connection's last inserted row id then
    std::int64_t max_id = 0;      // the highest fragment id in the text (0 for none)
    std::string top_created_at;   // of the first fragment in the text ("" for none)
    // How the last list_fragments_json reply came about.
    enum class Made { kRead, kRepeated, kExtended } made = Made::kRead;
};

// The same two commands with their reply written as JSON straight from the
// rows (the text that fragment_list_json makes of the lists above).
Result<SharedText> list_fragments_json(const std::string& filter, DbState& state, KeptListReply& kept);
Result<SharedText> search_fragments_json(const std::string& q, DbState& state);
Result<Fragment> add_fragment(const NewFragment& f, DbState& state);
Result<Fragment> set_fragment_asset(std::int64_t id, std::optional<std::int64_t> asset_id,
                                    DbState& state);
Result<Asset> create_asset(const std::string& name, DbState& state);
Status update_asset_summary(std::int64_t id, const std::string& summary, DbState& state);
Status rename_asset(std::int64_t id, const std::string& name, DbState& state);
Status delete_asset(std::int64_t id, DbState& state);
Status delete_fragment(std::int64_t id, DbState& state);
Result<Fragment> update_fragment(std::int64_t id, const std::string& content,
                                 const std::vector<std::string>& tags, DbState& state);
Result<std::string> data_root(DbState& state);

// Parses the id of an "asset:" filter: a decimal signed 64-bit integer with at
// most one leading sign and nothing else.
std::optional<std::int64_t> parse_asset_filter_id(std::string_view rest);

// Runs a fragment query and writes every row as a JSON array of Fragments.
// `expected`: the size the text will likely have (the last reply of the same
// view), set aside at once so that the text is written into one buffer; 0
// when unknown.
// `rows`, when given, learns the highest id and the first row's created_at.
struct ListedRows {
    std::int64_t max_id = 0;
    std::string top_created_at;
};
Result<std::string> query_fragments_json(Connection& conn, const std::string& sql,
                                         const std::optional<std::int64_t>& int_param,
                                         const std::optional<std::string>& text_param,
                                         std::size_t expected = 0, ListedRows* rows = nullptr);

// Runs a fragment query and maps every row.
Result<std::vector<Fragment>> query_fragments(Connection& conn, const std::string& sql,
                                              const std::optional<std::int64_t>& int_param,
                                              const std::optional<std::string>& text_param);

}  // namespace fw

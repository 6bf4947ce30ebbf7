// The records the store hands to the pages (Fragment, Asset) with their JSON
// writers, the timestamp text, the shared fragment query and its row mapping,
// and the two operations every capture path shares: get_fragment and
// insert_fragment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/sqlite.h"
#include "util/result.h"

namespace fw {

struct Fragment {
    std::int64_t id = 0;
    std::string content;
    std::string source_url;
    std::string source_type;
    std::vector<std::string> tags;
    std::vector<std::string> attachments;
    std::optional<std::int64_t> asset_id;
    std::optional<std::string> asset_name;
    std::string created_at;
    std::string updated_at;
};

struct Asset {
    std::int64_t id = 0;
    std::string name;
    std::string summary;
    std::int64_t count = 0;
    std::string updated_at;
    bool locked = false;
};

struct NewFragment {
    std::string content;
    std::optional<std::string> source_url;
    std::optional<std::string> source_type;
    std::vector<std::string> tags;
    std::optional<std::vector<std::string>> attachments;
    std::optional<std::int64_t> asset_id;
};

// The shared SELECT over fragments; callers append clauses that begin with a blank.
extern const char* const FRAGMENT_SELECT;

// Local time as RFC 3339 text with a +hh:mm offset and a 0/3/6/9-digit fraction.
std::string now_rfc3339();

// Formats a given moment; `gmtoff` in seconds east of UTC.
std::string format_rfc3339(const struct tm& local, long nanos, long gmtoff);

// Parses a JSON array of strings; none when the text is anything else.
std::optional<std::vector<std::string>> parse_string_array(std::string_view text);

// Appends the compact JSON form of a tag or attachment list text: the array
// as parse_string_array reads it, "[]" when it does not parse.
void append_string_array_json(std::string& out, std::string_view text);

Result<Fragment> row_to_fragment(const Statement& row);

// Appends the JSON object of the Fragment that row_to_fragment would make of
// `row`, straight from the row's columns. Returns false, leaving `out` as it
// was, when row_to_fragment would fail; it then gives the error text. It and
// write_fragment_json are one writer (records.cpp), so a field is added to
// the JSON in one place.
bool append_fragment_row_json(const Statement& row, std::string& out);
Result<Fragment> get_fragment(Connection& conn, std::int64_t id);
Result<Fragment> insert_fragment(const NewFragment& f, DbState& state);

void write_fragment_json(std::string& out, const Fragment& f);
void write_asset_json(std::string& out, const Asset& a);
std::string fragment_json(const Fragment& f);
std::string asset_json(const Asset& a);
std::string fragment_list_json(const std::vector<Fragment>& list);
std::string asset_list_json(const std::vector<Asset>& list);

}  // namespace fw

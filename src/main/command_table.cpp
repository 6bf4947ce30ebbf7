// The command table: one row per command the pages may call, with the
// arguments read in the order the dispatcher must read them. Each runner reads
// its arguments (the first failure refuses the call), runs the command and
// returns the JSON text of its reply.
#include "db/records.h"
#include "main/dispatcher.h"
#include "main/fragments.h"
#include "main/hotkey.h"
#include "main/quick_capture.h"

namespace fw {

namespace {

Result<std::string> run_list_assets(Call& c) {
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY_ASSIGN(auto list, list_assets(*st));
    return asset_list_json(list);
}

Result<std::string> run_list_fragments(Call& c) {
    TRY_ASSIGN(auto filter, c.text("filter"));
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY_ASSIGN(auto list, list_fragments(filter, *st));
    return fragment_list_json(list);
}

Result<std::string> run_search_fragments(Call& c) {
    TRY_ASSIGN(auto q, c.text("q"));
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY_ASSIGN(auto list, search_fragments(q, *st));
    return fragment_list_json(list);
}

Result<std::string> run_add_fragment(Call& c) {
    NewFragment f;
    TRY_ASSIGN(f.content, c.text("content"));
    TRY_ASSIGN(f.source_url, c.opt_text("sourceUrl"));
    TRY_ASSIGN(f.source_type, c.opt_text("sourceType"));
    TRY_ASSIGN(f.tags, c.text_list("tags"));
    TRY_ASSIGN(f.attachments, c.opt_text_list("attachments"));
    TRY_ASSIGN(f.asset_id, c.opt_integer("assetId"));
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY_ASSIGN(auto frag, add_fragment(f, *st));
    return fragment_json(frag);
}

Result<std::string> run_set_fragment_asset(Call& c) {
    TRY_ASSIGN(auto id, c.integer("id"));
    TRY_ASSIGN(auto asset_id, c.opt_integer("assetId"));
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY_ASSIGN(auto frag, set_fragment_asset(id, asset_id, *st));
    return fragment_json(frag);
}

Result<std::string> run_create_asset(Call& c) {
    TRY_ASSIGN(auto name, c.text("name"));
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY_ASSIGN(auto asset, create_asset(name, *st));
    return asset_json(asset);
}

Result<std::string> run_update_asset_summary(Call& c) {
    TRY_ASSIGN(auto id, c.integer("id"));
    TRY_ASSIGN(auto summary, c.text("summary"));
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY(update_asset_summary(id, summary, *st));
    return reply_null();
}

Result<std::string> run_rename_asset(Call& c) {
    TRY_ASSIGN(auto id, c.integer("id"));
    TRY_ASSIGN(auto name, c.text("name"));
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY(rename_asset(id, name, *st));
    return reply_null();
}

Result<std::string> run_delete_asset(Call& c) {
    TRY_ASSIGN(auto id, c.integer("id"));
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY(delete_asset(id, *st));
    return reply_null();
}

Result<std::string> run_delete_fragment(Call& c) {
    TRY_ASSIGN(auto id, c.integer("id"));
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY(delete_fragment(id, *st));
    return reply_null();
}

Result<std::string> run_update_fragment(Call& c) {
    TRY_ASSIGN(auto id, c.integer("id"));
    TRY_ASSIGN(auto content, c.text("content"));
    TRY_ASSIGN(auto tags, c.text_list("tags"));
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY_ASSIGN(auto frag, update_fragment(id, content, tags, *st));
    return fragment_json(frag);
}

Result<std::string> run_data_root(Call& c) {
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY_ASSIGN(auto path, data_root(*st));
    return reply_text(path);
}

Result<std::string> run_app_version(Call&) { return reply_text(kAppVersion); }

Result<std::string> run_quick_capture(Call& c) {
    TRY_ASSIGN(auto content, c.text("content"));
    TRY_ASSIGN(auto tags, c.text_list("tags"));
    TRY_ASSIGN(auto attachments, c.opt_text_list("attachments"));
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY(quick_capture(content, tags, attachments, c.app(), *st));
    return reply_null();
}

Result<std::string> run_hide_quick(Call& c) {
    hide_quick(c.app());
    return reply_null();
}

Result<std::string> run_active_hotkey(Call& c) {
    TRY_ASSIGN(HotkeyState * st, c.hotkey_state());
    return reply_opt_text(active_hotkey(*st));
}

Result<std::string> run_set_hotkey(Call& c) {
    TRY_ASSIGN(auto accel, c.text("accel"));
    TRY_ASSIGN(HotkeyState * st, c.hotkey_state());
    TRY(set_hotkey(accel, c.app(), *st));
    return reply_null();
}

constexpr bool kSync = false;
[[maybe_unused]] constexpr bool kTask = true;

const CommandRow kCommands[] = {
    // Fragments and assets
    {"list_assets", kSync, run_list_assets},
    {"list_fragments", kSync, run_list_fragments},
    {"search_fragments", kSync, run_search_fragments},
    {"add_fragment", kSync, run_add_fragment},
    {"set_fragment_asset", kSync, run_set_fragment_asset},
    {"create_asset", kSync, run_create_asset},
    {"update_asset_summary", kSync, run_update_asset_summary},
    {"rename_asset", kSync, run_rename_asset},
    {"delete_asset", kSync, run_delete_asset},
    {"delete_fragment", kSync, run_delete_fragment},
    {"update_fragment", kSync, run_update_fragment},
    {"data_root", kSync, run_data_root},
    {"app_version", kSync, run_app_version},
    // Data folder, export, attachments
    // Quick capture and hotkey
    {"quick_capture", kSync, run_quick_capture},
    {"hide_quick", kSync, run_hide_quick},
    {"active_hotkey", kSync, run_active_hotkey},
    {"set_hotkey", kSync, run_set_hotkey},
    // AI settings and AI commands
    // Asset lock
};

}  // namespace

std::span<const CommandRow> command_table() { return kCommands; }

}  // namespace fw

// The command table: one row per command the pages may call, with the
// arguments read in the order the dispatcher must read them. Each runner reads
// its arguments (the first failure refuses the call), runs the command and
// returns the JSON text of its reply.
#include "db/records.h"
#include "main/dispatcher.h"
#include "main/fragments.h"
#include "main/attachments.h"
#include "main/export.h"
#include "main/location.h"
#include "main/lock.h"
#include "main/hotkey.h"
#include "main/quick_capture.h"
#include "ai/ai_commands.h"
#include "ai/ai_config.h"
#include "util/app_identity.h"

namespace fw {

namespace {

// Takes no arguments; when no database state is managed, the reply is the state-not-managed text
// from Call::db_state rather than a list.
Result<SharedText> run_list_assets(Call& c) {
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY_ASSIGN(auto list, list_assets(*st));
    return asset_list_json(list);
}

// The filter is read before the state, so a call that lacks both reports the missing filter.
Result<SharedText> run_list_fragments(Call& c) {
    TRY_ASSIGN(auto filter, c.text("filter"));
    TRY_ASSIGN(DbState * st, c.db_state());
    return list_fragments_json(filter, *st, c.kept_list_reply());
}

Result<SharedText> run_search_fragments(Call& c) {
    TRY_ASSIGN(auto q, c.text("q"));
    TRY_ASSIGN(DbState * st, c.db_state());
    return search_fragments_json(q, *st);
}

// content and tags are required; sourceUrl, sourceType, attachments and assetId may be absent or
// null, and the opt_ readers treat both the same way. A tags value that is not an array, or that
// has any non-string item, refuses the whole call.
Result<SharedText> run_add_fragment(Call& c) {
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

// An absent or null assetId reaches set_fragment_asset as an empty optional; id is required.
Result<SharedText> run_set_fragment_asset(Call& c) {
    TRY_ASSIGN(auto id, c.integer("id"));
    TRY_ASSIGN(auto asset_id, c.opt_integer("assetId"));
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY_ASSIGN(auto frag, set_fragment_asset(id, asset_id, *st));
    return fragment_json(frag);
}

// The reply is the created asset as JSON, not null.
Result<SharedText> run_create_asset(Call& c) {
    TRY_ASSIGN(auto name, c.text("name"));
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY_ASSIGN(auto asset, create_asset(name, *st));
    return asset_json(asset);
}

// id goes through read_integer: signed integers and unsigned ones up to INT64_MAX are accepted,
// while fractions and strings are refused.
Result<SharedText> run_update_asset_summary(Call& c) {
    TRY_ASSIGN(auto id, c.integer("id"));
    TRY_ASSIGN(auto summary, c.text("summary"));
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY(update_asset_summary(id, summary, *st));
    return reply_null();
}

Result<SharedText> run_rename_asset(Call& c) {
    TRY_ASSIGN(auto id, c.integer("id"));
    TRY_ASSIGN(auto name, c.text("name"));
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY(rename_asset(id, name, *st));
    return reply_null();
}

// The runner replies null on success; whatever delete_asset refuses comes back as its error text.
Result<SharedText> run_delete_asset(Call& c) {
    TRY_ASSIGN(auto id, c.integer("id"));
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY(delete_asset(id, *st));
    return reply_null();
}

Result<SharedText> run_delete_fragment(Call& c) {
    TRY_ASSIGN(auto id, c.integer("id"));
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY(delete_fragment(id, *st));
    return reply_null();
}

// All three arguments are required here, whereas add_fragment leaves its source and attachment
// fields optional.
Result<SharedText> run_update_fragment(Call& c) {
    TRY_ASSIGN(auto id, c.integer("id"));
    TRY_ASSIGN(auto content, c.text("content"));
    TRY_ASSIGN(auto tags, c.text_list("tags"));
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY_ASSIGN(auto frag, update_fragment(id, content, tags, *st));
    return fragment_json(frag);
}

Result<SharedText> run_data_root(Call& c) {
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY_ASSIGN(auto path, data_root(*st));
    return reply_text(path);
}

// Takes no arguments and needs no state, so it cannot fail; the reply is kAppVersion as a JSON
// string.
Result<SharedText> run_app_version(Call&) { return reply_text(kAppVersion); }

// attachments may be absent or null; the app handle is passed along with the database state.
Result<SharedText> run_quick_capture(Call& c) {
    TRY_ASSIGN(auto content, c.text("content"));
    TRY_ASSIGN(auto tags, c.text_list("tags"));
    TRY_ASSIGN(auto attachments, c.opt_text_list("attachments"));
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY(quick_capture(content, tags, attachments, c.app(), *st));
    return reply_null();
}

// Neither arguments nor state are checked, so this always replies null.
Result<SharedText> run_hide_quick(Call& c) {
    hide_quick(c.app());
    return reply_null();
}

// The reply is null when active_hotkey gives no text, otherwise a JSON string.
Result<SharedText> run_active_hotkey(Call& c) {
    TRY_ASSIGN(HotkeyState * st, c.hotkey_state());
    return reply_opt_text(active_hotkey(*st));
}

Result<SharedText> run_set_hotkey(Call& c) {
    TRY_ASSIGN(auto accel, c.text("accel"));
    TRY_ASSIGN(HotkeyState * st, c.hotkey_state());
    TRY(set_hotkey(accel, c.app(), *st));
    return reply_null();
}

// --- Data folder, export, attachments ---

Result<SharedText> run_db_location(Call& c) {
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY_ASSIGN(auto path, db_location(*st));
    return reply_text(path);
}

// Unlike the other runners, a failed db_state does not refuse this call: open_path then gets
// nullptr in place of the state.
Result<SharedText> run_open_path(Call& c) {
    TRY_ASSIGN(auto path, c.text("path"));
    auto st = c.db_state();
    TRY(open_path(path, c.app(), st ? *st : nullptr));
    return reply_null();
}

Result<SharedText> run_export_data(Call& c) {
    TRY_ASSIGN(auto scope, c.text("scope"));
    TRY_ASSIGN(auto format, c.text("format"));
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY_ASSIGN(auto folder, export_data(scope, format, *st));
    return reply_text(folder);
}

// ext must be present and a string but may be empty; save_attachment then falls back to "png". The
// reply is the relative path under attachments/ as a JSON string.
Result<SharedText> run_save_attachment(Call& c) {
    TRY_ASSIGN(auto data, c.text("data"));
    TRY_ASSIGN(auto ext, c.text("ext"));
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY_ASSIGN(auto rel, save_attachment(data, ext, *st));
    return reply_text(rel);
}

// The reply is the data: URL that read_attachment builds, sent as a JSON string.
Result<SharedText> run_read_attachment(Call& c) {
    TRY_ASSIGN(auto rel, c.text("rel"));
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY_ASSIGN(auto url, read_attachment(rel, *st));
    return reply_text(url);
}

// A kInOrder row: the reply is null when pick_folder gives no folder, otherwise its path as a JSON
// string.
Result<SharedText> run_pick_folder(Call& c) {
    TRY_ASSIGN(auto chosen, pick_folder(c.app()));
    return reply_opt_text(chosen);
}

Result<SharedText> run_change_location(Call& c) {
    TRY_ASSIGN(auto new_parent, c.text("newParent"));
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY_ASSIGN(auto folder, change_location(new_parent, c.app(), *st));
    return reply_text(folder);
}

// --- AI settings and AI commands ---

// The `config` argument: an AiConfig read from its JSON value, its reading
// error wrapped as the dispatcher's argument error.
Result<AiConfig> ai_config_arg(const Call& c, const char* key) {
    // Reads the raw JSON value instead of a typed reader. Only a missing key gives the missing-key
    // text; a null value still goes to ai_config_from_json, and that function's error is wrapped
    // as "invalid args `config` …".
    const Json* v = c.raw(key);
    if (!v) return err(c.missing_key_error(key));
    auto config = ai_config_from_json(*v);
    if (!config.ok()) return err(c.invalid_arg_error(key, config.error()));
    return config;
}

// Needs no database state, only the app handle.
Result<SharedText> run_get_ai_config(Call& c) {
    TRY_ASSIGN(auto config, load_ai_config(c.app()));
    return ai_config_json(config);
}

Result<SharedText> run_set_ai_config(Call& c) {
    TRY_ASSIGN(auto config, ai_config_arg(c, "config"));
    TRY(save_ai_config(c.app(), config));
    return reply_null();
}

Result<SharedText> run_test_ai(Call& c) {
    TRY_ASSIGN(auto config, ai_config_arg(c, "config"));
    TRY_ASSIGN(auto answer, test_ai(config));
    return reply_text(answer);
}

// Needs no database state; the asset names arrive as a list of strings and the reply is written by
// write_suggestion_json.
Result<SharedText> run_ai_suggest(Call& c) {
    TRY_ASSIGN(auto content, c.text("content"));
    TRY_ASSIGN(auto assets, c.text_list("assets"));
    TRY_ASSIGN(auto suggestion, ai_suggest(c.app(), content, assets));
    return write_suggestion_json(suggestion);
}

// assetId is required here, unlike in add_fragment; a non-integer value refuses the call before
// any AI work starts.
Result<SharedText> run_ai_summary(Call& c) {
    TRY_ASSIGN(auto asset_id, c.integer("assetId"));
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY_ASSIGN(auto summary, ai_summary(c.app(), *st, asset_id));
    return reply_text(summary);
}

// --- Asset lock ---

Result<SharedText> run_set_asset_locked(Call& c) {
    // Only JSON true or false passes Call::boolean; 0, 1 and strings are refused.
    TRY_ASSIGN(auto id, c.integer("id"));
    TRY_ASSIGN(auto locked, c.boolean("locked"));
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY(set_asset_locked(id, locked, *st));
    return reply_null();
}

Result<SharedText> run_lock_has_password(Call& c) { return reply_bool(lock_has_password(c.app())); }

// A password that does not match is an ordinary false reply, not an error; only a missing or
// non-string pw fails the call.
Result<SharedText> run_verify_lock(Call& c) {
    TRY_ASSIGN(auto pw, c.text("pw"));
    return reply_bool(verify_lock(pw, c.app()));
}

// The new password is read from the key "new"; current may be absent or null.
Result<SharedText> run_set_lock_password(Call& c) {
    TRY_ASSIGN(auto fresh, c.text("new"));
    TRY_ASSIGN(auto current, c.opt_text("current"));
    TRY(set_lock_password(fresh, current, c.app()));
    return reply_null();
}

Result<SharedText> run_reset_lock(Call& c) {
    TRY_ASSIGN(DbState * st, c.db_state());
    TRY(reset_lock(c.app(), *st));
    return reply_null();
}

// kCaller rows run inside run_row on whichever thread dispatched the call, before dispatch
// returns.
constexpr RunsOn kSync = RunsOn::kCaller;
// The AI settings wait on the Secret Service for the key: off the event loop, in call order.
constexpr RunsOn kInOrder = RunsOn::kInOrder;
// Each kTask call runs on a detached thread of its own, so its reply may arrive after the replies
// of later calls.
constexpr RunsOn kTask = RunsOn::kTask;

// find_row scans this array from the top and takes the first match, so with a duplicated name only
// the earlier row is ever run; the order of rows matters for nothing else.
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
    {"db_location", kSync, run_db_location},
    {"open_path", kSync, run_open_path},
    {"export_data", kSync, run_export_data},
    {"save_attachment", kSync, run_save_attachment},
    {"read_attachment", kSync, run_read_attachment},
    {"pick_folder", kInOrder, run_pick_folder},
    {"change_location", kSync, run_change_location},
    // Quick capture and hotkey
    {"quick_capture", kSync, run_quick_capture},
    {"hide_quick", kSync, run_hide_quick},
    {"active_hotkey", kSync, run_active_hotkey},
    {"set_hotkey", kSync, run_set_hotkey},
    // AI settings and AI commands
    {"get_ai_config", kInOrder, run_get_ai_config},
    {"set_ai_config", kInOrder, run_set_ai_config},
    {"test_ai", kTask, run_test_ai},
    {"ai_suggest", kTask, run_ai_suggest},
    {"ai_summary", kTask, run_ai_summary},
    // Asset lock
    {"set_asset_locked", kSync, run_set_asset_locked},
    {"lock_has_password", kSync, run_lock_has_password},
    {"verify_lock", kSync, run_verify_lock},
    {"set_lock_password", kSync, run_set_lock_password},
    {"reset_lock", kSync, run_reset_lock},
};

}  // namespace

// The span covers a static array and stays valid for the whole run of the program.
std::span<const CommandRow> command_table() { return kCommands; }

}  // namespace fw

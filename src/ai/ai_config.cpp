/*
 * Reads and writes AiConfig in three forms: the settings file text, a JSON value from a command
 * argument, and compact reply text. The file text goes through ConfigReader, a SAX handler that
 * assigns fields as the parser reaches them and stops at the first problem, with the position
 * taken from the count that the counting iterators advance. ai_config_from_json applies the same
 * field rules to a value already parsed. Both map keys through field_index and store values
 * through assign_field, with field 0 the boolean and fields 1 to 5 the strings in kFieldNames
 * order. load_ai_config lays the credential store key over the file, and save_ai_config writes the
 * key to the store before it writes the file without it.
 */
#include "ai/ai_config.h"

#include <array>
#include <cstddef>
#include <optional>
#include <system_error>

#include "ai/ai_text.h"
#include "platform/settings_file.h"
#include "util/fs.h"
#include "util/json_parse.h"
#include "util/json_value.h"
#include "util/text.h"

namespace fw {

namespace fs = std::filesystem;

namespace {

// The order of kFieldNames must match text_field's positions: the array form, append_fields and
// the duplicate flags all index by it.
constexpr std::size_t kFieldCount = 6;
constexpr std::array<const char*, kFieldCount> kFieldNames = {
    "enabled", "provider", "deepseek_api_key", "deepseek_model", "local_base_url", "local_model"};

// Exact, case-sensitive match; any other key gives nullopt and its value is skipped.
std::optional<std::size_t> field_index(std::string_view key) {
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        if (key == kFieldNames[i]) return i;
    }
    return std::nullopt;
}

const char* expected_kind(std::size_t field) { return field == 0 ? "a boolean" : "a string"; }


// The text field at position `field` (1 to 5) of either constness.
template <class Config>
auto& text_field(Config& c, std::size_t field) {
    // Field 0 is not handled here and every position past 4 lands on local_model, so callers pass
    // only 1 to 5. With a const AiConfig the result is a const string reference.
    switch (field) {
        case 1: return c.provider;
        case 2: return c.deepseek_api_key;
        case 3: return c.deepseek_model;
        case 4: return c.local_base_url;
        default: return c.local_model;
    }
}

// Stores a scalar `v` into field `field`, or describes why it does not fit.
std::optional<std::string> assign_field(AiConfig& c, std::size_t field, const Json& v) {
    // Returns nullopt on success; on a kind mismatch the field is left unchanged and the text
    // names the value found and the kind expected.
    if (field == 0) {
        if (!v.is_boolean()) return wrong_type_text(describe_json_value(v), expected_kind(field));
        c.enabled = v.get<bool>();
        return std::nullopt;
    }
    if (!v.is_string()) return wrong_type_text(describe_json_value(v), expected_kind(field));
    text_field(c, field) = v.get<std::string>();
    return std::nullopt;
}

const char* const kTooManyElements = "invalid length, expected struct AiConfig with at most 6 elements";

// Reads the settings while the JSON reader walks the text, so that the first
// problem in reading order is the one reported: a field of the wrong kind, a
// key given twice, a seventh element, nesting past the bridge's bound, or a
// syntax error after any of them. Nothing is built from a skipped value.
class ConfigReader : public nlohmann::json_sax<Json> {
public:
    // `taken` is the character count that the CountingIterator pair advances as the parser reads;
    // it must outlive the reader, and fail() reads it to place the error.
    ConfigReader(std::string_view text, const std::size_t* taken) : text_(text), taken_(taken) {}

    bool null() override { return scalar(Json(nullptr)); }
    bool boolean(bool v) override { return scalar(Json(v)); }
    bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v)); }
    bool string(string_t& v) override { return scalar(Json(v)); }
    // Binary values never arise from JSON text; they are passed on as null.
    bool binary(binary_t&) override { return scalar(Json(nullptr)); }

    bool start_object(std::size_t) override { return start(true); }
    bool start_array(std::size_t) override { return start(false); }
    bool end_object() override { return end(); }
    bool end_array() override { return end(); }

    bool key(string_t& k) override {
        // Only keys of the top-level object matter; keys inside skipped values are ignored.
        if (depth_ != 1) return true;
        pending_ = field_index(k);
        if (pending_) {
            // Duplicates are caught only for known fields; an unknown key given twice passes.
            if (seen_[*pending_]) return fail(std::string("duplicate field `") + kFieldNames[*pending_] + "`");
            seen_[*pending_] = true;
        }
        return true;
    }

    // Reached only when no handler has failed first, since a false return stops the parse.
    bool parse_error(std::size_t offset, const std::string&, const nlohmann::detail::exception& e) override {
        error_ = json_error_at(e, text_, offset);
        return false;
    }

    const std::optional<std::string>& error() const { return error_; }
    const AiConfig& config() const { return config_; }

private:
    enum class Top { None, Object, Array };

    bool fail(const std::string& reason) {
        error_ = reason + " " + position_text(text_, *taken_);
        return false;
    }

    // The field that the value now arriving at depth 1 belongs to, if any.
    std::optional<std::size_t> target_field() const {
        // In the array form the field is the element's position; in the object form it is the key
        // just read, or nullopt for an unknown key, whose value is then skipped.
        if (top_ == Top::Array) return element_;
        return pending_;
    }

    bool scalar(const Json& v) {
        // A bare scalar as the whole text, such as `true`, is refused as not a struct.
        if (depth_ == 0) return fail(wrong_type_text(describe_json_value(v), "struct AiConfig"));
        // Values inside a skipped container are ignored.
        if (depth_ > 1) return true;
        // element_ reaches 6 at the seventh element, which is refused whatever its kind.
        if (top_ == Top::Array && element_ >= kFieldCount) return fail(kTooManyElements);
        if (auto field = target_field()) {
            if (auto problem = assign_field(config_, *field, v)) return fail(*problem);
        }
        after_value();
        return true;
    }

    bool start(bool object) {
        // The depth bound is checked before anything else, so nesting that is too deep is refused
        // even inside a skipped value.
        if (depth_ >= kMaxJsonDepth) return fail(json_too_deep_text());
        if (depth_ == 0) {
            top_ = object ? Top::Object : Top::Array;
            depth_ = 1;
            return true;
        }
        if (depth_ == 1) {
            // A container as the seventh element is refused the same way as a scalar.
            if (top_ == Top::Array && element_ >= kFieldCount) return fail(kTooManyElements);
            if (auto field = target_field()) {
                // A container given for a known field is refused as a map or sequence.
                return fail(wrong_type_text(object ? "map" : "sequence", expected_kind(*field)));
            }
        }
        ++depth_;  // the value of a skipped key
        return true;
    }

    bool end() {
        --depth_;
        // Closing back to depth 1 ends a skipped container, which counts as one element in the
        // array form.
        if (depth_ == 1) after_value();
        return true;
    }

    void after_value() {
        // pending_ is cleared so that the next value is not taken for the previous key.
        if (top_ == Top::Array) ++element_;
        pending_.reset();
    }

    std::string_view text_;
    const std::size_t* taken_;
    AiConfig config_;
    Top top_ = Top::None;
    std::size_t depth_ = 0;
    std::optional<std::size_t> pending_;
    std::size_t element_ = 0;
    std::array<bool, kFieldCount> seen_{};
    std::optional<std::string> error_;
};

}  // namespace

AiConfig default_ai_config() { return AiConfig{}; }

Result<fs::path> ai_config_path(AppHandle& app) {
    TRY_ASSIGN(fs::path dir, app.app_config_dir());
    // The folder is made before the path is returned, so a later write finds it.
    TRY(create_private_dirs(dir));
    return dir / kAiConfigFileName;
}

Result<AiConfig> parse_ai_config_text(std::string_view text) {
    // The reader would skip a byte-order mark; the file format allows none.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return err("parse error at line 1, column 1: syntax error while parsing value - "
                   "unexpected byte-order mark; expected '[', '{', or literal");
    }
    std::size_t taken = 0;
    ConfigReader reader(text, &taken);
    CountingIterator first(text.data(), &taken);
    CountingIterator last(text.data() + text.size(), &taken);
    // The last argument makes the parse strict, so anything but white space after the value is a
    // syntax error.
    const bool ok = Json::sax_parse(first, last, &reader, nlohmann::json::input_format_t::json, true);
    if (!ok || reader.error()) {
        // The fallback text covers a failed parse that left no reader error.
        return err(reader.error() ? *reader.error() : std::string("invalid settings text"));
    }
    // Fields absent from the text keep the AiConfig defaults.
    return reader.config();
}

Result<AiConfig> ai_config_from_json(const Json& value) {
    AiConfig c;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            const auto field = field_index(it.key());
            // Unknown keys are skipped, whatever their values.
            if (!field) continue;
            if (auto problem = assign_field(c, *field, it.value())) return err(*problem);
        }
        return c;
    }
    if (value.is_array()) {
        // The length is checked before any element is read, so seven elements fail even when the
        // first one is also wrong.
        if (value.size() > kFieldCount) return err(kTooManyElements);
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto problem = assign_field(c, i, value[i])) return err(*problem);
        }
        return c;
    }
    // A scalar or null at the top is refused as not a struct.
    return err(wrong_type_text(describe_json_value(value), "struct AiConfig"));
}

namespace {

void append_fields(std::string& out, const AiConfig& c, const char* open, const char* sep,
                   const char* colon, const char* close) {
    out += open;
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        if (i) out += sep;
        append_json_string(out, kFieldNames[i]);
        out += colon;
        // enabled is written as a bare literal, every other field as an escaped JSON string, in
        // kFieldNames order.
        if (i == 0) out += c.enabled ? "true" : "false";
        else append_json_string(out, text_field(c, i));
    }
    out += close;
}

}  // namespace

std::string ai_config_file_text(const AiConfig& config) {
    std::string out;
    // For example, `{\n  "enabled": false,\n  "provider": …\n}`, with no final line break.
    append_fields(out, config, "{\n  ", ",\n  ", ": ", "\n}");
    return out;
}

std::string ai_config_json(const AiConfig& config) {
    std::string out;
    append_fields(out, config, "{", ",", ":", "}");
    return out;
}

Result<AiConfig> load_ai_config(AppHandle& app) {
    TRY_ASSIGN(fs::path path, ai_config_path(app));
    AiConfig config = default_ai_config();
    auto text = read_settings_file(path);
    // A file that is missing or is not UTF-8 leaves the defaults, but a readable UTF-8 file that
    // fails to parse makes the load fail.
    if (text.ok() && is_valid_utf8(*text)) {
        TRY_ASSIGN(config, parse_ai_config_text(*text));
    }
    // A store that cannot be read counts as one without an entry.
    auto stored = app.secret_get();
    // An entry found in the store replaces whatever key the file held.
    if (stored.ok() && stored->has_value()) config.deepseek_api_key = **stored;
    return config;
}

Status save_ai_config(AppHandle& app, const AiConfig& config) {
    TRY_ASSIGN(fs::path path, ai_config_path(app));
    // An empty key removes the store entry; if the store call fails, the function returns before
    // ai.json is written.
    if (!config.deepseek_api_key.empty()) {
        TRY(app.secret_set(config.deepseek_api_key));
    } else {
        TRY(app.secret_delete());
    }
    AiConfig on_disk = config;
    // The file copy never holds the key; load_ai_config restores it from the store.
    on_disk.deepseek_api_key.clear();
    return write_file_atomic(path, ai_config_file_text(on_disk));
}

}  // namespace fw

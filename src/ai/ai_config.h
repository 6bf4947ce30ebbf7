// The AI settings: the record AiConfig with its defaults, the rules by which it
// is read from JSON (the settings file and the `config` argument of a
// command), the settings file ai.json in the app config folder, and the
// credential store entry that keeps the API key out of that file.
//
// Nothing is cached: every reader loads the file and the entry anew, so a save
// takes effect with the next command.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/app_handle.h"
#include "util/result.h"

namespace fw {

using Json = nlohmann::json;

inline constexpr const char* kAiConfigFileName = "ai.json";
inline constexpr const char* kDefaultLocalBaseUrl = "http://localhost:11434/v1";

// Field order is the key order of every JSON form and the element order of
// the array form.
struct AiConfig {
    bool enabled = false;
    std::string provider = "deepseek";
    std::string deepseek_api_key;
    std::string deepseek_model = "deepseek-chat";
    std::string local_base_url = kDefaultLocalBaseUrl;
    std::string local_model = "deepseek-r1:1.5b";

    bool operator==(const AiConfig&) const = default;
};

AiConfig default_ai_config();

// The app config folder (created with its parents) joined with ai.json.
Result<std::filesystem::path> ai_config_path(AppHandle& app);

// ai.json (or the defaults when it cannot be read as UTF-8 text), with the
// key from the credential store entry when there is one.
Result<AiConfig> load_ai_config(AppHandle& app);

// Writes the key into the credential store (or removes the entry for an empty
// key), then ai.json with an empty key. A store failure leaves ai.json as it was.
Status save_ai_config(AppHandle& app, const AiConfig& config);

// Reads an AiConfig from a JSON value: an object by exact key names (other
// keys skipped, absent ones defaulted) or an array in field order (at most six
// elements). Errors name the problem without a position; the command table
// reads the `config` argument with it and wraps its text as an argument error.
Result<AiConfig> ai_config_from_json(const nlohmann::json& value);

// Reads the text of ai.json: exactly one JSON value with only JSON white space
// around it, read by the rules above. Every error names line and column.
Result<AiConfig> parse_ai_config_text(std::string_view text);

// The text of ai.json: pretty-printed, two-space indent, no final line break.
std::string ai_config_file_text(const AiConfig& config);

// The compact JSON object of get_ai_config's reply, the key included.
std::string ai_config_json(const AiConfig& config);

}  // namespace fw

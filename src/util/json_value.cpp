/*
 * Builds the texts that argument errors use for an unexpected JSON value: describe_json_value
 * names its kind and, for a scalar, its value, and wrong_type_text sets that beside what was
 * expected.
 */
#include "util/json_value.h"

#include <cstdint>

#include "util/text.h"

namespace fw {

using Json = nlohmann::json;

std::string wrong_type_text(std::string_view found, std::string_view expected) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string describe_json_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        // Kept apart from the signed case so that a value above the int64 range, such as
        // 18446744073709551615, prints whole.
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float: {
            // nlohmann's own text of the number, so 1.5 reads "floating point `1.5`".
            std::string s = v.dump();
            return "floating point `" + s + "`";
        }
        case Json::value_t::string: {
            std::string s;
            append_json_string(s, v.get_ref<const std::string&>());
            return "string " + s;
        }
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        // Binary and discarded values get the plain word.
        default: return "value";
    }
}

}  // namespace fw

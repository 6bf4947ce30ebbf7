// How error texts name a JSON value they did not expect: its kind, and for a
// scalar its value ("integer `5`", "string \"x\"", "map").
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fw {

// Describes a JSON value the way argument errors name what they found.
std::string describe_json_value(const nlohmann::json& v);

// The error of a value of the wrong kind: "invalid type: <found>, expected
// <expected>", where `found` is what describe_json_value (or the reader that
// met it) says of the value.
std::string wrong_type_text(std::string_view found, std::string_view expected);

}  // namespace fw

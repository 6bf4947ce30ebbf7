// How error texts name a JSON value they did not expect: its kind, and for a
// scalar its value ("integer `5`", "string \"x\"", "map").
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace fw {

// Describes a JSON value the way argument errors name what they found.
std::string describe_json_value(const nlohmann::json& v);

}  // namespace fw

// Conversions of request members into the driver's values, and the JSON
// comparison the exposure cache uses.
#pragma once

#include <optional>

#include "tavro/json.hpp"
#include "tavro/tavro_ptp.hpp"

namespace tavro::helper {

// Throws std::invalid_argument: invalid value for "{name}": {the value as JSON}.
[[noreturn]] void bad_field(const char* name, const json::Value& v);

// A JSON value as the driver's Value: whole numbers (saturating at the 64-bit
// range) stay whole, true/false become 1/0, doubles and text pass unchanged.
// Arrays and objects travel as their JSON text, which no number conversion
// accepts.
Value to_value(const json::Value& v);

// An address or bus member: absent when missing or null.
std::optional<Value> device_selector(const json::Value* v);

// False-like values: null, false, 0, 0.0, "", [] and {}.
bool is_falsy(const json::Value& v);

// Cache comparison: numbers by numeric value (true equals 1, 200 equals
// 200.0), text by exact characters, a number never equals a text.
bool json_equal(const json::Value& a, const json::Value& b);
bool cache_equal(const std::optional<json::Value>& cached, const json::Value* requested);

// The aperture of a request as a double: numbers, true/false, numeric text.
double aperture_value(const json::Value& v);

// A duration member ("hold_s", "bulb_s") that selects its form: a number above
// 0. Throws for non-empty text, non-empty arrays and objects, and for a value
// that is not a finite number of seconds.
std::optional<double> positive_duration(const json::Value* v, const char* name);

}  // namespace tavro::helper

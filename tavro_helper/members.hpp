// Reading a request's members: below both the command loop and the edge
// that makes each command's request.
#pragma once

#include <string_view>

#include "tavro/json.hpp"

namespace tavro::helper {

// A request member passed to a handler: nullptr (absent) when missing or null.
const json::Value* optional_member(const json::Value& request, std::string_view name);

// A request member that defaults to the whole number 0 when missing; a
// member present with null is still absent ("bulb_s", "hold_s").
const json::Value* zero_default_member(const json::Value& request, std::string_view name);

}  // namespace tavro::helper

// Pieces of the command loop that its tests look at directly.
#pragma once

#include <string_view>

#include "tavro/json.hpp"

namespace tavro::helper {

// The line without the white space at either end: ASCII white space, the
// separators 0x1c..0x1f and the Unicode spaces (U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), in UTF-8.
std::string_view trim_line(std::string_view line);

}  // namespace tavro::helper

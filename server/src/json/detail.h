#pragma once
// Internals shared by the JSON reader and writer; not part of the public surface.

#include <cstddef>
#include <string>
#include <string_view>

#include "json/json.h"

namespace json::detail {

// Deepest nesting of arrays and objects that parse accepts. The parser descends recursively,
// so the limit also bounds its stack use (about 100 bytes per level in an optimised build).
inline constexpr std::size_t kMaxDepth = 1000;

}  // namespace json::detail

#pragma once
// Internals shared by the JSON reader and writer; not part of the public surface.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"

namespace base::json::detail {

// Deepest nesting of arrays and objects that parse accepts. The parser descends recursively,
// so the limit also bounds its stack use (about 100 bytes per level in an optimised build).
inline constexpr std::size_t kMaxDepth = 1000;

// Length of the valid UTF-8 sequence at the start of [p, end), or 0 when the first byte does
// not start one. Valid means shortest form, no surrogate halves, at most U+10FFFF; a decoder
// that meets an invalid byte takes that one byte as U+FFFD and resumes at the next.
inline std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  if (c < 0x80) return 1;
  const std::size_t left = static_cast<std::size_t>(end - p);
  auto cont = [](unsigned char b) { return b >= 0x80 && b <= 0xBF; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(p[2])) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(p[2]) || !cont(p[3])) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi ? 4 : 0;
  }
  return 0;
}

}  // namespace base::json::detail

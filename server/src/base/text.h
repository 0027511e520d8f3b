#pragma once
// Text helpers. Lengths are bytes of UTF-8. Lower-casing is Unicode simple lower-case mapping,
// case-insensitive comparison is Unicode simple case folding, and trimming removes characters
// with the Unicode White_Space property. Invalid UTF-8 bytes are kept as they are (never
// dropped, never case-mapped) so that byte-counting rules still see them.
//
// The go* helpers produce the text forms used in log lines and error messages:
//   %v of a list      -> goList        ([a b c])
//   %q of a text      -> goQuote       ("a\"b\n")
//   %v of a duration  -> goDuration    (29m5s, 45s, 0s, 1h0m0s, 1.5s, 250ms)
//   %v of a float     -> goFloatV      (12345, 1.234567e+06, 1e-05)
//   %.1f / %.2f       -> use fmt::format("{:.1f}") / ("{:.2f}"): exact decimal rounding.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base::text {

bool isSpace(char32_t c);  // Unicode White_Space
std::string_view trim(std::string_view s);
std::string toLower(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);
std::string foldCase(std::string_view s);  // simple case folding, for keys of folded lookups

// Go-style value forms.
std::string goQuote(std::string_view s);
std::string goList(std::span<const std::string> items);
std::string goDuration(std::chrono::nanoseconds d);
std::string goFloatV(double v);
std::string goBool(bool b);  // "true" / "false"

// Whole-text decimal parsing (no blanks, no trailing characters).
bool parseInt64(std::string_view s, std::int64_t& out);  // optional sign, base 10
bool parseDouble(std::string_view s, double& out);       // optional sign, fraction, exponent; finite only

// Splits at every occurrence of sep; "a,,b" gives {"a","","b"}, "" gives {""}.
std::vector<std::string_view> split(std::string_view s, char sep);

bool validUtf8(std::string_view s);

// Appends the UTF-8 encoding of a code point (at most U+10FFFF).
void appendUtf8(std::string& out, char32_t c);

// Bytes as lower-case hexadecimal digits, two a byte, without a prefix.
std::string toHex(std::span<const std::uint8_t> bytes);
std::string toHex(std::string_view bytes);

// The value of a hexadecimal digit of either case, -1 for any other character.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Outside text bounded for an error answer or a log line: up to `max` bytes as they are;
// a longer text keeps its first `max` bytes or fewer (never splitting a UTF-8 character) and
// gains the marker " [cut: N bytes in all]", N being its full length.
std::string cutText(std::string_view s, std::size_t max);
// How many of the first `max` bytes of `s` end on a character boundary (a multi-byte UTF-8
// character is never split; invalid bytes count as characters of their own).
std::size_t characterPrefix(std::string_view s, std::size_t max);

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

}  // namespace base::text

// Whole-text decimal parsing. Both parsers accept exactly the decimal forms (an optional sign,
// digits, and for reals a fraction and an exponent) and nothing else: no blanks, no base
// prefixes, no digit separators, no words such as inf or nan.

#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "base/text.h"

namespace base::text {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Shape of a decimal real: sign? (digits ("." digits?)? | "." digits) (("e"|"E") sign? digits)?
// On success `decimalExponent` is the power of ten of the first significant digit's place plus
// one (0.05 -> -1, 5 -> 1, 123e2 -> 5), saturated; it tells an underflow from an overflow.
bool scanReal(std::string_view s, std::int64_t& decimalExponent) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::int64_t place = 0;  // decimal exponent before the explicit exponent is applied
  bool seenDigit = false, seenSignificant = false;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    seenDigit = true;
    if (s[i] != '0') seenSignificant = true;
    if (seenSignificant) ++place;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      seenDigit = true;
      if (!seenSignificant && s[i] == '0') --place;
      if (s[i] != '0') seenSignificant = true;
    }
  }
  if (!seenDigit) return false;
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size() || !isDigit(s[i])) return false;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  if (i != s.size()) return false;
  decimalExponent = seenSignificant ? place + exponent : 0;
  return true;
}

}  // namespace

bool parseInt64(std::string_view s, std::int64_t& out) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (!isDigit(c)) return false;
  }
  // from_chars takes a minus sign but not a plus sign.
  std::string_view number = !s.empty() && s[0] == '+' ? digits : s;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return false;
  out = value;
  return true;
}

bool parseDouble(std::string_view s, double& out) {
  std::int64_t decimalExponent = 0;
  if (!scanReal(s, decimalExponent)) return false;
  std::string_view number = s[0] == '+' ? s.substr(1) : s;
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports both ends of the range alike. A magnitude below one that does not fit
    // is an underflow, which reads as zero of the literal's sign; the other end is an overflow.
    if (decimalExponent > 0) return false;
    out = number[0] == '-' ? -0.0 : 0.0;
    return true;
  }
  if (ec != std::errc() || end != number.data() + number.size()) return false;
  out = value;
  return true;
}

}  // namespace base::text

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

}  // namespace base::text

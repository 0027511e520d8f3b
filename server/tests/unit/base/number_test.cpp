// Whole-text decimal parsing: base::text::parseInt64 and base::text::parseDouble.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "base/text.h"

namespace {

// The whole text must be an optional sign and decimal digits. Leading zeros are allowed;
// whitespace, separators, radix prefixes, exponents and an embedded NUL are not. The full int64
// range, INT64_MIN included, is accepted.
TEST(TextNumber, ParseInt64) {
  struct Case {
    std::string in;
    bool ok;
    std::int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"-42", true, -42},
      {"+42", true, 42},
      {"007", true, 7},
      {"-0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"+", false, 0},
      {"+-1", false, 0},
      {"--1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"0x10", false, 0},
      {"1_000", false, 0},
      {std::string("1\0", 2), false, 0},
  };
  for (const auto& c : cases) {
    // 99 is a sentinel no passing case expects, so a write on failure would show up.
    std::int64_t v = 99;
    EXPECT_EQ(base::text::parseInt64(c.in, v), c.ok) << c.in;
    EXPECT_EQ(v, c.ok ? c.want : 99) << c.in;  // untouched on failure
  }
}

// Accepts an optional sign, digits with a point on either side, and an optional exponent.
// Underflow rounds to a signed zero or the least subnormal, while overflow to infinity fails, as
// do inf, nan, hex floats and commas.
TEST(TextNumber, ParseDouble) {
  struct Case {
    std::string in;
    bool ok;
    double want;
  } cases[] = {
      {"5", true, 5},
      {"5.5", true, 5.5},
      {"-2.5e-1", true, -0.25},
      {"+1.5E+2", true, 150},
      {"5.", true, 5},
      {".5", true, 0.5},
      {"-.5", true, -0.5},
      {"0.1", true, 0.1},
      {"1e-400", true, 0},
      {"-1e-400", true, -0.0},
      {"0e999999999999", true, 0},
      {"5e-324", true, 5e-324},
      {"2.4703282292062328e-324", true, 5e-324},
      {"1.7976931348623157e308", true, 1.7976931348623157e308},
      {"1e400", false, 0},
      {"-1e400", false, 0},
      {"1.7976931348623159e308", false, 0},
      {"", false, 0},
      {".", false, 0},
      {"-", false, 0},
      {"e5", false, 0},
      {"1e", false, 0},
      {"1e+", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"inf", false, 0},
      {"Infinity", false, 0},
      {"nan", false, 0},
      {"0x1p3", false, 0},
      {"1,5", false, 0},
      {"++1", false, 0},
      {"1..2", false, 0},
  };
  for (const auto& c : cases) {
    double v = 99;
    EXPECT_EQ(base::text::parseDouble(c.in, v), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.in;
      // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is checked on its own for cases such
      // as -1e-400.
      EXPECT_EQ(std::signbit(v), std::signbit(c.want)) << c.in;
    } else {
      EXPECT_EQ(v, 99) << c.in;
    }
  }
}

}  // namespace

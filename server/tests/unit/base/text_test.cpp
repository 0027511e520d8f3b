#include "base/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace text = base::text;
using namespace std::chrono_literals;

namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(TextTest, IsSpaceIsUnicodeWhiteSpace) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00a0', U'\u1680', U'\u2000',
                     U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(text::isSpace(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'a', U'\0', U'\u200b', U'\ufeff', U'\u180e', U'_'}) {
    EXPECT_FALSE(text::isSpace(c)) << static_cast<unsigned>(c);
  }
}

TEST(TextTest, TrimRemovesWhiteSpaceAtBothEndsOnly) {
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {" \t\n x y \r\n", "x y"},
      {"\u00a0\u3000name\u2029\u0085", "name"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {" \xff ", "\xff"},                  // invalid bytes are not white space
      {"\xc2 x", "\xc2 x"},                // a cut-off sequence is kept, not trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.want) << text::goQuote(c.in);
}

TEST(TextTest, ToLowerAndFoldCaseMapCodePointByCodePoint) {
  const std::vector<Case> lower = {
      {"Hello WORLD 123", "hello world 123"},
      {"ÀÉÎÕÜ", "àéîõü"},
      {"ΣΑΣ", "σασ"},        // simple mapping: no final sigma
      {"\u0130", "i"},       // İ: simple mapping drops the dot
      {"\u1e9e", "ß"},       // capital sharp s
      {"Straße", "straße"},  // no expansion to ss
      {"A\xff"
       "B\xc3",
       "a\xff"
       "b\xc3"},  // invalid bytes pass unchanged
  };
  for (const auto& c : lower) EXPECT_EQ(text::toLower(c.in), c.want) << text::goQuote(c.in);

  const std::vector<Case> folded = {
      {"FLUX.1-Dev", "flux.1-dev"},
      {"\u212a", "k"},  // Kelvin sign
      {"\u017f", "s"},  // long s
      {"ς", "σ"},       // final sigma folds like sigma
      {"ß", "ß"},       // simple folding keeps ß
      {"\u1e9e", "ß"},
      {"X\xed\xa0\x80Y", "x\xed\xa0\x80y"},  // an encoded surrogate stays as bytes
  };
  for (const auto& c : folded) EXPECT_EQ(text::foldCase(c.in), c.want) << text::goQuote(c.in);
}

TEST(TextTest, EqualFoldAgreesWithFoldCase) {
  struct Pair {
    std::string a, b;
    bool want;
  };
  const std::vector<Pair> cases = {
      {"", "", true},
      {"Wallet0xAB", "wallet0xab", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"\u212a", "k", true},  // different byte lengths, same folding
      {"STRASSE", "straße", false},
      {"ΣΑΣ", "σας", true},
      {"a\xff", "A\xff", true},
      {"a\xff", "a\xfe", false},
      {"\xc3", "\xc3\xa9", false},
      {"\xc3\xa9", "\xc3\x89", true},  // é / É
      {"\xff", "\u00ff", false},       // an invalid byte is not the code point of its value
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::equalFold(c.a, c.b), c.want) << text::goQuote(c.a) << " " << text::goQuote(c.b);
    EXPECT_EQ(text::equalFold(c.b, c.a), c.want);
    EXPECT_EQ(text::foldCase(c.a) == text::foldCase(c.b), c.want);
  }
}

TEST(TextTest, GoQuoteMatchesStrconvQuote) {
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"é ü 日本 😀 \u0301", "\"é ü 日本 😀 \u0301\""},  // printable runes, a lone mark included
      {"\u0085", R"("\u0085")"},                       // C1 control
      {"\u00a0|\u2028|\u200b|\ufeff|\ue000", R"("\u00a0|\u2028|\u200b|\ufeff|\ue000")"},
      {"\U000e0001", R"("\U000e0001")"},  // format character outside the BMP
      {"\U0010ffff", R"("\U0010ffff")"},  // unassigned
      {"\ufffd", "\"\ufffd\""},           // a real replacement character is printable
      {"a\xff"
       "b",
       R"("a\xffb")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate: three bad bytes
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong form
      {"\xe2\x82", R"("\xe2\x82")"},          // cut-off sequence
  };
  for (const auto& c : cases) EXPECT_EQ(text::goQuote(c.in), c.want);
}

TEST(TextTest, GoList) {
  EXPECT_EQ(text::goList(std::vector<std::string>{}), "[]");
  EXPECT_EQ(text::goList(std::vector<std::string>{"flux"}), "[flux]");
  EXPECT_EQ(text::goList(std::vector<std::string>{"a", "b c", ""}), "[a b c ]");
}

TEST(TextTest, GoDurationMatchesDurationString) {
  struct D {
    std::chrono::nanoseconds d;
    std::string want;
  };
  const std::vector<D> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {250ms, "250ms"},
      {1001us, "1.001ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {45s, "45s"},
      {29min + 5s, "29m5s"},
      {30min, "30m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {100h + 1ns, "100h0m0.000000001s"},
      {-3s, "-3s"},
      {-1ns, "-1ns"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::goDuration(c.d), c.want) << c.d.count();
}

// %v of a float64 is %g with the shortest digits; the exponent form starts below 1e-4 and at
// 1e6 and above (the 'g' threshold of 6 that shortest precision uses), not at 1e21 as in JSON.
TEST(TextTest, GoFloatVMatchesPercentV) {
  struct F {
    double v;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<F> cases = {
      {12345, "12345"},
      {1234567.0, "1.234567e+06"},
      {0.00001, "1e-05"},
      {1e20, "1e+20"},
      {100000, "100000"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {123456.7, "123456.7"},
      {3.0, "3"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1.2345e-7, "1.2345e-07"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.0, "0"},
      {-0.0, "-0"},
      {std::nan(""), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::goFloatV(c.v), c.want);
}

TEST(TextTest, GoBoolSplitValidUtf8) {
  EXPECT_EQ(text::goBool(true), "true");
  EXPECT_EQ(text::goBool(false), "false");

  using Parts = std::vector<std::string_view>;
  EXPECT_EQ(text::split("a,,b", ','), (Parts{"a", "", "b"}));
  EXPECT_EQ(text::split("", ','), (Parts{""}));
  EXPECT_EQ(text::split(",", ','), (Parts{"", ""}));
  EXPECT_EQ(text::split("abc", ','), (Parts{"abc"}));

  for (const char* ok : {"", "abc", "é", "日本", "😀", "\U0010ffff"}) EXPECT_TRUE(text::validUtf8(ok)) << ok;
  for (const char* bad :
       {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xf4\x90\x80\x80", "\x80"}) {
    EXPECT_FALSE(text::validUtf8(bad)) << text::goQuote(bad);
  }
}

TEST(TextTest, CutTextKeepsShortTextsAndCutsLongOnesAtACharacter) {
  EXPECT_EQ(base::text::cutText("", 4), "");
  EXPECT_EQ(base::text::cutText("abcd", 4), "abcd");
  EXPECT_EQ(base::text::cutText("abcde", 4), "abcd [cut: 5 bytes in all]");
  // "é" is two bytes: a cut inside it keeps the character out.
  EXPECT_EQ(base::text::cutText("abc\xc3\xa9xyz", 4), "abc [cut: 8 bytes in all]");
  EXPECT_EQ(base::text::cutText("abc\xc3\xa9xyz", 5), "abc\xc3\xa9 [cut: 8 bytes in all]");
  // Invalid bytes are characters of their own.
  EXPECT_EQ(base::text::cutText("\xff\xff\xff\xff\xff", 3), "\xff\xff\xff [cut: 5 bytes in all]");
  const std::string big(5000, 'z');
  EXPECT_EQ(base::text::cutText(big, 4096), std::string(4096, 'z') + " [cut: 5000 bytes in all]");
}

}  // namespace

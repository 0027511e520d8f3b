// The JSON reader: syntax, error texts, endings, UTF-8 repair, member matching and strict types.

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json/detail.h"
#include "json/json.h"

namespace jr {

using json::Node;

struct Range {
  std::int64_t Min = 0, Max = 0, Step = 0;
  bool operator==(const Range&) const = default;
};

constexpr auto jsonFields(json::For<Range>) {
  using json::field;
  return json::fields("Range", field("min", &Range::Min), field("max", &Range::Max),
                      field("step", &Range::Step));
}

struct Defaults {
  std::int64_t Steps = 0;
  double CfgScale = 0;
  std::string Sampler;
  bool Tiling = false;
  int Small = 0;
  std::uint64_t Big = 0;
  std::vector<std::string> Tags;
  std::optional<Range> Limits;
  std::map<std::string, std::int64_t> Extra;
  std::optional<std::vector<std::string>> Maybe;
  json::Raw Seed;
  bool operator==(const Defaults& o) const {
    return Steps == o.Steps && CfgScale == o.CfgScale && Sampler == o.Sampler && Tiling == o.Tiling &&
           Small == o.Small && Big == o.Big && Tags == o.Tags && Limits == o.Limits && Extra == o.Extra &&
           Maybe == o.Maybe && Seed.present() == o.Seed.present() &&
           (!Seed.present() || Seed.node->toJson() == o.Seed.node->toJson());
  }
};

constexpr auto jsonFields(json::For<Defaults>) {
  using json::field;
  using D = Defaults;
  return json::fields("Defaults", field("steps", &D::Steps), field("cfgScale", &D::CfgScale),
                      field("sampler", &D::Sampler), field("tiling", &D::Tiling), field("small", &D::Small),
                      field("big", &D::Big), field("tags", &D::Tags), json::omitEmpty("limits", &D::Limits),
                      field("extra", &D::Extra), field("maybe", &D::Maybe), field("seed", &D::Seed));
}

// Two fields whose names differ only in letter case.
struct Twins {
  std::int64_t Lower = 0, Upper = 0;
};

constexpr auto jsonFields(json::For<Twins>) {
  return json::fields("Twins", json::field("name", &Twins::Lower), json::field("Name", &Twins::Upper));
}

}  // namespace jr

namespace {

using json::decode;
using json::Ending;
using json::Node;
using json::parse;

// Returns the literal "<parsed>" on success, so a case expected to fail that parses shows up as a
// text mismatch in the assertion. The default OnlyBlanks ending rejects anything but blanks after
// the value.
std::string errorOf(std::string_view text, Ending ending = Ending::OnlyBlanks) {
  auto r = parse(text, ending);
  return r ? std::string("<parsed>") : r.error().text();
}

// Same pattern as errorOf, but decodes into a typed value and returns "<ok>" on success, so each
// test compares one string whether the call passed or failed.
template <class T>
std::string decodeError(std::string_view text, T& out, Ending ending = Ending::OnlyBlanks) {
  auto st = decode(text, out, ending);
  return st ? std::string("<ok>") : st.error().text();
}

// Fixes the exact wording of each syntax error. Input that stops inside a value, including
// blank-only input, always reports the end of input rather than an invalid character. Three
// single-byte inputs pin how an unprintable or non-ASCII byte is quoted. "01" and "1.5.3" show
// that a number ends where the grammar ends it, and the rest is then reported as text after the
// top-level value.
TEST(JsonRead, SyntaxErrorTexts) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"{\"a\":\"b", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xff", "invalid character '\xC3\xBF' looking for beginning of value"},
      {"\x80", "invalid character '\\u0080' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"-", "unexpected end of JSON input"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"[1ex]", "invalid character 'x' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"fals", "unexpected end of JSON input"},
      {"[nul]", "invalid character ']' in literal null (expecting 'l')"},
      {"01", "invalid character '1' after top-level value"},
      {"{\"a\":1} garbage", "invalid character 'g' after top-level value"},
      {"123x", "invalid character 'x' after top-level value"},
      {"[] []", "invalid character '[' after top-level value"},
      {"1.5.3", "invalid character '.' after top-level value"},
  };
  // Streaming the input after the check names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.in), c.error) << c.in;
}

// Compares the two endings on the same inputs. OnlyBlanks needs the whole text to be one value
// plus blanks. IgnoreRest reads one value and ignores what follows. With IgnoreRest, empty input
// reports "EOF" and a cut-off value reports "unexpected EOF".
TEST(JsonRead, Endings) {
  struct Case {
    std::string in;
    bool wholeOk, firstOk;
    // Checked only when firstOk is false; successful cases leave it empty.
    std::string firstError;
  } cases[] = {
      {"{\"a\":1} garbage", false, true, ""},
      {"{\"a\":1}garbage", false, true, ""},
      {"[1,2]]", false, true, ""},
      {"123x", false, true, ""},
      {"truex", false, true, ""},
      {"\"s\"\"t\"", false, true, ""},
      {"0123", false, true, ""},
      {"[1] \n\t\r ", true, true, ""},
      {"", false, false, "EOF"},
      {"  \n", false, false, "EOF"},
      {"[1,", false, false, "unexpected EOF"},
      {"-", false, false, "unexpected EOF"},
      {"tru", false, false, "unexpected EOF"},
      {"[1,x]", false, false, "invalid character 'x' looking for beginning of value"},
      {"1.x", false, false, "invalid character 'x' after decimal point in numeric literal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.in, Ending::OnlyBlanks).has_value(), c.wholeOk) << c.in;
    auto first = parse(c.in, Ending::IgnoreRest);
    EXPECT_EQ(first.has_value(), c.firstOk) << c.in;
    if (!first) {
      EXPECT_EQ(first.error().text(), c.firstError) << c.in;
    }
  }
  // With IgnoreRest, the number literal stops at the first character that cannot continue it, so
  // "123x" gives text "123".
  auto number = parse("123x", Ending::IgnoreRest);
  ASSERT_TRUE(number);
  EXPECT_EQ(number->text(), "123");
  // A leading zero cannot be followed by digits, so "0123" yields just "0" and the rest is
  // ignored.
  auto zero = parse("0123", Ending::IgnoreRest);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->text(), "0");
}

// Parses a document with a repeated key, nested containers and every literal kind, then walks the
// tree by index.
TEST(JsonRead, DocumentShapeAndOrder) {
  auto doc = parse(R"( {"b": [1, -2.5e-3, "x"], "a": {"n": null, "t": true, "f": false}, "b": 3} )",
                   Ending::OnlyBlanks);
  ASSERT_TRUE(doc) << doc.error().text();
  ASSERT_EQ(doc->kind(), Node::Kind::Object);
  const auto& m = doc->members();
  ASSERT_EQ(m.size(), 3u);  // duplicates are kept in document order
  EXPECT_EQ(m[0].first, "b");
  EXPECT_EQ(m[1].first, "a");
  EXPECT_EQ(m[2].first, "b");
  ASSERT_EQ(m[0].second.items().size(), 3u);
  // Number nodes keep their literal text unchanged, here including the sign and the lower-case
  // exponent.
  EXPECT_EQ(m[0].second.items()[1].text(), "-2.5e-3");
  EXPECT_EQ(m[0].second.items()[2].text(), "x");
  EXPECT_TRUE(m[1].second.members()[0].second.isNull());
  EXPECT_TRUE(m[1].second.members()[1].second.boolean());
  EXPECT_EQ(m[1].second.members()[2].second.kind(), Node::Kind::Bool);
  EXPECT_FALSE(m[1].second.members()[2].second.boolean());
}

// Each case is a string literal whose decoded text is compared byte for byte. In the cases shown,
// every byte of a rejected UTF-8 sequence becomes its own U+FFFD: two bytes give two replacements
// and three give three. Valid multi-byte text passes through unchanged.
TEST(JsonRead, InvalidUtf8AndEscapes) {
  struct Case {
    std::string in, text;
  } cases[] = {
      {"\"a\xff"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xC0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xE2\x82\xAC \xF0\x9F\x98\x80\"", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\"\xE2\\u00e9\"", "\xEF\xBF\xBD\xC3\xA9"},
      {R"("\u00e9\ud83d\ude00\n\/\"")", "\xC3\xA9\xF0\x9F\x98\x80\n/\""},
      // A UTF-16 surrogate half outside a pair reads as U+FFFD, escape by escape.
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\\ud800")", "\\ud800"},
  };
  // ASSERT stops at the first case that fails to parse, since the text check would dereference an
  // error.
  for (const auto& c : cases) {
    auto doc = parse(c.in, Ending::OnlyBlanks);
    ASSERT_TRUE(doc) << c.in << ": " << doc.error().text();
    EXPECT_EQ(doc->text(), c.text) << c.in;
  }
  // Keys are repaired too, and number literals keep their own text whatever their exponent.
  auto doc = parse("{\"st\xffps\": [1.5e3, \"\\ud800\", 1e99999999999]}", Ending::OnlyBlanks);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->members()[0].first, "st\xEF\xBF\xBDps");
  EXPECT_EQ(doc->toJson(), "{\"st\xEF\xBF\xBDps\":[1.5e3,\"\xEF\xBF\xBD\",1e99999999999]}");
}

// Makes number nodes straight from literals and checks each conversion. asInt64 accepts only
// literals with no fraction or exponent that fit in range, so "20.0" and "2e1" fail even though
// their values are whole. asDouble fails on overflow but turns underflow into a zero of the right
// sign. The long run of zeros shows that the digit count alone does not cause a failure.
TEST(JsonRead, NumberLiterals) {
  struct Case {
    const char* literal;
    bool isInt;
    std::int64_t i;
    bool isDouble;
    double d;
  } cases[] = {
      {"0", true, 0, true, 0},
      {"-0", true, 0, true, -0.0},
      {"7", true, 7, true, 7.0},
      {"20.0", false, 0, true, 20},
      {"2e1", false, 0, true, 20},
      {"9223372036854775807", true, INT64_MAX, true, 9223372036854775807.0},
      {"-9223372036854775808", true, INT64_MIN, true, -9223372036854775808.0},
      {"9223372036854775808", false, 0, true, 9223372036854775808.0},
      {"0.1", false, 0, true, 0.1},
      {"5e-324", false, 0, true, 5e-324},
      {"1.7976931348623157e308", false, 0, true, 1.7976931348623157e308},
      {"1e400", false, 0, false, 0},
      {"-1e400", false, 0, false, 0},
      {"1e99999999999", false, 0, false, 0},
      {"1e-400", false, 0, true, 0},
      {"-1e-400", false, 0, true, -0.0},
      {"1e-99999999999", false, 0, true, 0},
      {"0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0"
       "00000000000000000000000001",
       false, 0, true, 0},
  };
  for (const auto& c : cases) {
    const Node n = Node::makeNumber(c.literal);
    // Both results start at -1 but are compared only when the conversion reports success.
    std::int64_t i = -1;
    EXPECT_EQ(n.asInt64(i), c.isInt) << c.literal;
    if (c.isInt) {
      EXPECT_EQ(i, c.i) << c.literal;
    }
    double d = -1;
    EXPECT_EQ(n.asDouble(d), c.isDouble) << c.literal;
    if (c.isDouble) {
      EXPECT_EQ(d, c.d) << c.literal;
      // -0.0 equals 0.0 under ==, so only the signbit check catches a lost sign, as in "-0" and
      // "-1e-400".
      EXPECT_EQ(std::signbit(d), std::signbit(c.d)) << c.literal;
    }
  }
  // asUint64 accepts up to the unsigned maximum and rejects one past it, any negative, the "1.0"
  // form, and string nodes even when their text is a number.
  std::uint64_t u = 0;
  EXPECT_TRUE(Node::makeNumber("18446744073709551615").asUint64(u));
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_FALSE(Node::makeNumber("18446744073709551616").asUint64(u));
  EXPECT_FALSE(Node::makeNumber("-1").asUint64(u));
  EXPECT_FALSE(Node::makeNumber("1.0").asUint64(u));
  EXPECT_FALSE(Node::makeString("1").asUint64(u));
}

// Binds a full record. The integer literal 7 is accepted for the double field, and the unknown
// member is skipped. The raw Seed keeps "1.50" with its trailing zero because it holds the parsed
// node, not a converted value.
TEST(JsonRead, BindsRecords) {
  jr::Defaults d;
  ASSERT_EQ(decodeError(R"({"steps": 20, "cfgScale": 7, "sampler": "k_euler", "tiling": true, "small": -3,
      "big": 18446744073709551615, "tags": ["a", "b"], "limits": {"min": 1, "max": 8, "step": 1},
      "extra": {"x": 1, "y": 2}, "maybe": [], "seed": [1.50, "s"], "unknown": {"deep": [1, 2, 3]}})",
                        d),
            "<ok>");
  EXPECT_EQ(d.Steps, 20);
  EXPECT_EQ(d.CfgScale, 7.0);
  EXPECT_EQ(d.Sampler, "k_euler");
  EXPECT_TRUE(d.Tiling);
  EXPECT_EQ(d.Small, -3);
  EXPECT_EQ(d.Big, UINT64_MAX);
  EXPECT_EQ(d.Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.Limits, (jr::Range{1, 8, 1}));
  EXPECT_EQ(d.Extra, (std::map<std::string, std::int64_t>{{"x", 1}, {"y", 2}}));
  ASSERT_TRUE(d.Maybe.has_value());
  EXPECT_TRUE(d.Maybe->empty());
  ASSERT_TRUE(d.Seed.present());
  EXPECT_EQ(d.Seed.node->toJson(), R"([1.50,"s"])");

  // Written and read back, the record is the same.
  auto text = json::encode(d);
  ASSERT_TRUE(text);
  jr::Defaults back;
  ASSERT_EQ(decodeError(*text, back), "<ok>");
  EXPECT_EQ(back, d);
  auto indented = json::encodeIndented(d);
  ASSERT_TRUE(indented);
  jr::Defaults backIndented;
  ASSERT_EQ(decodeError(*indented, backIndented), "<ok>");
  EXPECT_EQ(backIndented, d);
}

// Decoding a record builds only the members its field list has, and the result is the one
// binding the whole document gives; skipped members are still checked for syntax.
TEST(JsonRead, ShapeSkipsMembersTheRecordDoesNotHave) {
  // The shape comes from the Defaults field list and tells the parser which members to build.
  const json::Shape& shape = json::shapeOf<jr::Defaults>();
  // Every whole-document reading below: parse without a shape, then bind.
  auto decodeWhole = [](std::string_view text, jr::Defaults& out) -> base::Status {
    auto doc = parse(text, Ending::OnlyBlanks);
    if (!doc) return base::unexpected(doc.error());
    return json::read(*doc, out);
  };
  // The text mixes keys that match only after case folding ("STEPS", "cfgscale"), an unknown
  // member inside limits, and a 100000-character string in an unknown member that shaped parsing
  // does not keep.
  const std::string text = R"({"unknown": {"deep": [1, "two", {"three": null}]}, "STEPS": 20, "cfgscale": 7,
      "sampler": "k_euler", "tiling": true, "small": -3, "big": 18446744073709551615, "tags": ["a", "b"],
      "limits": {"min": 1, "skip": [[[]]], "max": 8, "step": 1}, "extra": {"x": 1, "y": 2}, "maybe": [],
      "seed": [1.50, "s", {"k": 1}], "long": ")" +
                           std::string(100000, 'z') + R"(", "b": false})";
  jr::Defaults plain, shaped;
  ASSERT_TRUE(decodeWhole(text, plain));
  ASSERT_TRUE(decode(text, shaped, Ending::OnlyBlanks));
  EXPECT_EQ(shaped, plain);
  EXPECT_EQ(shaped.Steps, 20);
  ASSERT_TRUE(shaped.Limits.has_value());
  EXPECT_EQ(*shaped.Limits, (jr::Range{1, 8, 1}));

  // The parsed document holds only what is kept.
  auto doc = json::parse(R"({"junk": [1, 2, {"a": "b"}], "Steps": 3, "limits": {"min": 2, "x": [1]}})",
                         Ending::OnlyBlanks, shape);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->toJson(), R"({"Steps":3,"limits":{"min":2}})");
  // Where a record is expected, another kind keeps its kind but not its contents.
  doc = json::parse(R"([1, [2], {"3": 4}])", Ending::OnlyBlanks, shape);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->toJson(), "[]");
  doc = json::parse(R"({"limits": [1, 2], "tags": ["x"]})", Ending::OnlyBlanks, shape);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->toJson(), R"({"limits":[],"tags":["x"]})");
  jr::Defaults wrong;
  EXPECT_EQ(decode(R"({"limits": [1, 2]})", wrong, Ending::OnlyBlanks).error().text(),
            decodeWhole(R"({"limits": [1, 2]})", wrong).error().text());

  // Errors inside skipped members are the same errors.
  for (const std::string bad : {R"({"junk": [1, 2,], "steps": 1})", R"({"junk": {"a" 1}})", R"({"junk": [)",
                                R"({"junk": "\x"})", R"({"steps": 1} x)"}) {
    jr::Defaults a, b;
    auto withShape = decode(bad, a, Ending::OnlyBlanks);
    auto without = decodeWhole(bad, b);
    ASSERT_FALSE(withShape) << bad;
    ASSERT_FALSE(without) << bad;
    EXPECT_EQ(withShape.error().text(), without.error().text()) << bad;
  }
}

// Null handling on a record that already holds values, then duplicate keys, then null at the top
// level and inside a list.
TEST(JsonRead, MissingNullAndDuplicates) {
  jr::Defaults d;
  d.Steps = 7;
  d.Sampler = "keep";
  d.Tags = {"old"};
  d.Limits = jr::Range{1, 2, 3};
  d.Extra = {{"old", 1}};
  d.Maybe = std::vector<std::string>{"old"};
  ASSERT_EQ(decodeError(R"({"steps": null, "sampler": null, "tags": null, "limits": null, "maybe": null,
      "seed": null, "extra": {"new": 2}})",
                        d),
            "<ok>");
  EXPECT_EQ(d.Steps, 7);  // scalars keep their value
  EXPECT_EQ(d.Sampler, "keep");
  EXPECT_TRUE(d.Tags.empty());  // lists, maps and optionals are emptied by null
  EXPECT_FALSE(d.Limits.has_value());
  EXPECT_FALSE(d.Maybe.has_value());
  ASSERT_TRUE(d.Seed.present());  // a raw member keeps the null it was given
  EXPECT_TRUE(d.Seed.node->isNull());
  // A map member adds to the entries already present: "old" from before survives next to "new"
  // from the document.
  EXPECT_EQ(d.Extra, (std::map<std::string, std::int64_t>{{"old", 1}, {"new", 2}}));

  // Later duplicates win. A repeated list replaces the whole vector (["b","c"], not appended). A
  // repeated record is read into the already-filled Range: Min 1 from the first object, Max 9 from
  // the second, and Step stays 0 because neither object sets it.
  jr::Defaults dup;
  ASSERT_EQ(decodeError(R"({"steps": 1, "steps": 2, "tags": ["a"], "tags": ["b", "c"],
      "limits": {"min": 1, "max": 5}, "limits": {"max": 9}})",
                        dup),
            "<ok>");
  EXPECT_EQ(dup.Steps, 2);
  EXPECT_EQ(dup.Tags, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(dup.Limits, (jr::Range{1, 9, 0}));

  // Top-level null leaves a fresh record at its defaults and empties a vector. In "[null, {}]",
  // null and an empty object each yield one default element, giving two.
  jr::Defaults fromNull;
  ASSERT_EQ(decodeError("null", fromNull), "<ok>");
  EXPECT_EQ(fromNull, jr::Defaults{});
  std::vector<jr::Defaults> list{jr::Defaults{}};
  ASSERT_EQ(decodeError("null", list), "<ok>");
  EXPECT_TRUE(list.empty());
  ASSERT_EQ(decodeError("[null, {}]", list), "<ok>");
  EXPECT_EQ(list.size(), 2u);
}

// Keys are tried against field names exactly first, then after case folding. The folding also
// applies inside nested records ("MIN").
TEST(JsonRead, KeysMatchExactlyFirstThenFolded) {
  jr::Defaults d;
  ASSERT_EQ(decodeError(R"({"STEPS": 3, "CfgScale": 1.5, "Tags": ["x"], "limits": {"MIN": 4}})", d), "<ok>");
  EXPECT_EQ(d.Steps, 3);
  EXPECT_EQ(d.CfgScale, 1.5);
  EXPECT_EQ(d.Tags, std::vector<std::string>{"x"});
  EXPECT_EQ(d.Limits->Min, 4);
  // Later keys overwrite earlier ones whichever way they matched.
  ASSERT_EQ(decodeError(R"({"steps": 1, "Steps": 2})", d), "<ok>");
  EXPECT_EQ(d.Steps, 2);
  ASSERT_EQ(decodeError(R"({"Steps": 1, "steps": 5})", d), "<ok>");
  EXPECT_EQ(d.Steps, 5);

  // Folding is Unicode simple case folding: U+017F (long s) folds to s; an accent stays.
  jr::Defaults unicode;
  ASSERT_EQ(decodeError("{\"\xC5\xBF"
                        "teps\": 8, \"s\xC3\xA9"
                        "ed\": 1}",
                        unicode),
            "<ok>");
  EXPECT_EQ(unicode.Steps, 8);
  // "séed" does not fold to "seed" because the accented letter has no simple fold to 'e', so Seed
  // stays absent.
  EXPECT_FALSE(unicode.Seed.present());

  // With both exact names present, each goes to its own field no matter the order of keys.
  jr::Twins t;
  ASSERT_EQ(decodeError(R"({"Name": 2, "name": 1})", t), "<ok>");
  EXPECT_EQ(t.Lower, 1);
  EXPECT_EQ(t.Upper, 2);
  jr::Twins folded;
  // "NAME" matches neither name exactly and folds to both, so it goes to the first field in the
  // list.
  ASSERT_EQ(decodeError(R"({"NAME": 3})", folded), "<ok>");
  EXPECT_EQ(folded.Lower, 3);  // the first field in order wins a folded match
  EXPECT_EQ(folded.Upper, 0);
}

// Type error texts take the form "json: cannot unmarshal KIND into field Record.key of type T".
// The number's literal appears only when a number reaches a numeric field it cannot fit. A wrong
// kind says just "number". For an element or map value, the type named is the element's type,
// while the field named is the enclosing member. A top-level mismatch reads "value of type".
TEST(JsonRead, StrictTypes) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {R"({"steps": 20.0})", "json: cannot unmarshal number 20.0 into field Defaults.steps of type int64"},
      {R"({"steps": 2e1})", "json: cannot unmarshal number 2e1 into field Defaults.steps of type int64"},
      {R"({"steps": "20"})", "json: cannot unmarshal string into field Defaults.steps of type int64"},
      {R"({"steps": 9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Defaults.steps of type int64"},
      {R"({"steps": true})", "json: cannot unmarshal bool into field Defaults.steps of type int64"},
      {R"({"small": 2147483648})",
       "json: cannot unmarshal number 2147483648 into field Defaults.small of type int"},
      {R"({"big": -1})", "json: cannot unmarshal number -1 into field Defaults.big of type uint64"},
      {R"({"cfgScale": 1e400})",
       "json: cannot unmarshal number 1e400 into field Defaults.cfgScale of type float64"},
      {R"({"cfgScale": "7"})", "json: cannot unmarshal string into field Defaults.cfgScale of type float64"},
      {R"({"sampler": 5})", "json: cannot unmarshal number into field Defaults.sampler of type string"},
      {R"({"tiling": "true"})", "json: cannot unmarshal string into field Defaults.tiling of type bool"},
      {R"({"tiling": 1})", "json: cannot unmarshal number into field Defaults.tiling of type bool"},
      {R"({"tags": "x"})", "json: cannot unmarshal string into field Defaults.tags of type []string"},
      {R"({"tags": ["a", 1]})", "json: cannot unmarshal number into field Defaults.tags of type string"},
      {R"({"tags": {}})", "json: cannot unmarshal object into field Defaults.tags of type []string"},
      {R"({"limits": []})", "json: cannot unmarshal array into field Defaults.limits of type Range"},
      {R"({"limits": {"min": "1"}})", "json: cannot unmarshal string into field Range.min of type int64"},
      {R"({"extra": {"a": 1.5}})",
       "json: cannot unmarshal number 1.5 into field Defaults.extra of type int64"},
      {R"({"extra": []})", "json: cannot unmarshal array into field Defaults.extra of type map[string]int64"},
      {R"({"maybe": [true]})", "json: cannot unmarshal bool into field Defaults.maybe of type string"},
      {R"([])", "json: cannot unmarshal array into value of type Defaults"},
      {R"("x")", "json: cannot unmarshal string into value of type Defaults"},
  };
  // A fresh record for each case, so no value carries over between inputs.
  for (const auto& c : cases) {
    jr::Defaults d;
    EXPECT_EQ(decodeError(c.in, d), c.error) << c.in;
  }
  // A list decoded at the top level names "[]Defaults" when the kind is wrong. An element error
  // names the element type as a value, with no field.
  std::vector<jr::Defaults> list;
  EXPECT_EQ(decodeError("{}", list), "json: cannot unmarshal object into value of type []Defaults");
  EXPECT_EQ(decodeError("[1]", list), "json: cannot unmarshal number into value of type Defaults");
  std::int64_t i = 0;
  EXPECT_EQ(decodeError("1.5", i), "json: cannot unmarshal number 1.5 into value of type int64");
  // A syntax error anywhere wins over a type error earlier in the text.
  jr::Defaults d;
  EXPECT_EQ(decodeError(R"({"steps": "x", "tags": [1,]})", d),
            "invalid character ']' looking for beginning of value");
}

// Decoding to double must round correctly. 9007199254740993 is 2^53 + 1, which a double cannot
// hold, so it rounds to 2^53. The first long literal lies exactly halfway between 1.0 and the next
// double and rounds to even, 1.0. Raising its last digit by one tips it up to the next double.
TEST(JsonRead, RealsConvertExactly) {
  struct Case {
    const char* in;
    double want;
  } cases[] = {
      {"7", 7.0},
      {"0.1", 0.1},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"9007199254740993", 9007199254740992.0},
      {"0.30000000000000004", 0.1 + 0.2},
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},
      {"1.00000000000000011102230246251565404236316680908203126", 1.0000000000000002},
  };
  for (const auto& c : cases) {
    double d = -1;
    ASSERT_TRUE(decode(c.in, d, Ending::OnlyBlanks)) << c.in;
    EXPECT_EQ(d, c.want) << c.in;
    EXPECT_EQ(std::signbit(d), std::signbit(c.want)) << c.in;
  }
}

// Every strict prefix of a valid object, starting with the empty string, must fail under both
// endings, because the outer brace is never closed. The strict error must also not be worded as
// "invalid JSON".
TEST(JsonRead, TruncatedInputNeverParses) {
  const std::string doc =
      R"({"a": [1, -2.5e+3, true, false, null, "x\u00e9\"y"], "b": {"c": {}}, "d": [], "e": "\ud83d\ude00"})";
  ASSERT_TRUE(parse(doc, Ending::OnlyBlanks));
  for (std::size_t n = 0; n < doc.size(); ++n) {
    auto whole = parse(doc.substr(0, n), Ending::OnlyBlanks);
    auto first = parse(doc.substr(0, n), Ending::IgnoreRest);
    EXPECT_FALSE(whole) << n;
    EXPECT_FALSE(first) << n;
    if (!whole) {
      EXPECT_EQ(whole.error().text().find("invalid JSON"), std::string::npos) << whole.error().text();
    }
  }
}

// kMaxDepth levels parse and print back unchanged. One more level fails with a depth error that
// names the opener, under both endings.
TEST(JsonRead, DeepNesting) {
  const std::size_t limit = json::detail::kMaxDepth;
  auto nested = [](std::size_t depth, bool objects) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += objects ? "{\"k\":" : "[";
    s += "1";
    for (std::size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
    return s;
  };
  for (bool objects : {false, true}) {
    auto ok = parse(nested(limit, objects), Ending::OnlyBlanks);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->toJson(), nested(limit, objects));
    const Node copy = *ok;  // copies and destruction walk the whole depth
    EXPECT_EQ(copy.kind(), ok->kind());
    const std::string opener = objects ? "'{'" : "'['";
    EXPECT_EQ(errorOf(nested(limit + 1, objects)), "invalid character " + opener + " exceeded max depth");
    EXPECT_EQ(errorOf(nested(limit + 1, objects), Ending::IgnoreRest),
              "invalid character " + opener + " exceeded max depth");
  }
  // A million opening brackets fail at the depth limit, before reaching the end of input, so the
  // error is the depth one rather than end of input.
  EXPECT_EQ(errorOf(std::string(1000000, '[')), "invalid character '[' exceeded max depth");
}

// Request bodies are read on threads with small stacks, so reading must not cost stack per
// level of nesting: the deepest document allowed is read on a thread with 64 KiB of it (the
// tree it gives is handed out, and walked and freed, on this thread).
TEST(JsonRead, DeepNestingNeedsNoStack) {
  // Shared with the worker thread. The worker writes doc, and this thread reads it only after the
  // join.
  struct Job {
    std::string text;
    base::Result<Node> doc = Node();
  } job;
  // Alternates arrays (even i) and objects (odd i) so both nesting kinds are used within one
  // document.
  for (std::size_t i = 0; i < json::detail::kMaxDepth; ++i) job.text += i % 2 ? "{\"k\":" : "[";
  job.text += "1";
  // Counts i down from kMaxDepth - 1 to 0, so each closer pairs with the opener written at the
  // same i.
  for (std::size_t i = json::detail::kMaxDepth; i-- > 0;) job.text += i % 2 ? "}" : "]";
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // pthread_attr_setstacksize fails below PTHREAD_STACK_MIN, so 64 KiB is raised to that floor
  // where the platform needs more.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, std::max<std::size_t>(64u << 10, PTHREAD_STACK_MIN)), 0);
  pthread_t thread;
  // A lambda with no captures converts to the plain function pointer pthread_create takes. The Job
  // pointer arrives through arg.
  auto run = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    j->doc = parse(j->text, Ending::OnlyBlanks);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  // The join must finish before job.doc is read, or the two threads would race on it.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  ASSERT_TRUE(job.doc) << job.doc.error().text();
  EXPECT_EQ(job.doc->toJson(), job.text);
}

// Plain bytes are passed eight at a time; whatever needs a look is found at every place in the
// word.
TEST(JsonRead, EveryByteThatNeedsALookIsSeen) {
  struct Case {
    std::string in, out, error;
  } cases[] = {
      {"\\n", "\n", ""},
      {"\xff", "\xEF\xBF\xBD", ""},
      {"\xC3\xA9", "\xC3\xA9", ""},
      {"\x7f", "\x7f", ""},
      {"\x01", "", "invalid character '\\x01' in string literal"},
      {"\x1f", "", "invalid character '\\x1f' in string literal"},
      {"\"", "", "after top-level value"},
  };
  for (const auto& c : cases) {
    // Offsets 0 to 16 place the byte at every position within two 8-byte words and the first byte
    // of a third. The 20-byte tail gives further word-sized runs after it.
    for (std::size_t at = 0; at < 17; ++at) {
      const std::string head(at, 'a'), tail(20, 'b');
      // In the quote case, the inner quote ends the string early, and the 'b' tail then counts as
      // text after the top-level value.
      auto doc = parse("\"" + head + c.in + tail + "\"", Ending::OnlyBlanks);
      if (c.error.empty()) {
        ASSERT_TRUE(doc) << at << ": " << doc.error().text();
        EXPECT_EQ(doc->text(), head + c.out + tail) << at;
      } else {
        ASSERT_FALSE(doc) << at;
        EXPECT_TRUE(doc.error().text().ends_with(c.error)) << at << ": " << doc.error().text();
      }
    }
  }
}

// The escape comes after 8 MiB of plain bytes. "\\n" decodes to one newline byte, so the text is
// (8 << 20) + 1 bytes long and ends in '\n'.
TEST(JsonRead, LargeStringIsTakenWhole) {
  std::string body = "{\"image\":\"";
  body.append(8 << 20, 'A');
  body += "\\n\"}";
  auto doc = parse(body, Ending::OnlyBlanks);
  ASSERT_TRUE(doc);
  const std::string& image = doc->members()[0].second.text();
  EXPECT_EQ(image.size(), (8u << 20) + 1);
  EXPECT_EQ(image.back(), '\n');
}

// Mutated documents: whatever parses prints to compact text that parses to the same text, and
// every failure is worded as a fault at one character or as the end of the input.
TEST(JsonRead, MutatedDocumentsParseOrFailCleanly) {
  const std::string seeds[] = {
      R"({"a": [1, -2.5e+3, true, false, null, "x\u00e9\"y"], "b": {"c": {}}, "d": []})",
      R"([0, -0, 0.5, 1E5, 1e-5, "\ud83d\ude00", "\ud800", {"": ""}])",
      R"( "tab\t" )",
  };
  // The edit alphabet covers structural characters, digits, number signs, literal letters, a
  // backslash and 'u' for escapes, a control byte, a non-ASCII byte and a tab.
  const std::string alphabet = "{}[]\":,.-+0123456789eEtrufalsn \\u\x01\xff\t";
  // A fixed seed makes every run apply the same edits, so a failure can be repeated.
  std::mt19937 rng(12345);
  int parsedCount = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string s = seeds[round % 3];
    const int edits = 1 + static_cast<int>(rng() % 3);
    // Stops editing once the string is empty, because rng() % s.size() would divide by zero.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const std::size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0:
          s.erase(at, 1);
          break;
        case 1:
          s.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        default:
          s[at] = alphabet[rng() % alphabet.size()];
      }
    }
    for (Ending ending : {Ending::OnlyBlanks, Ending::IgnoreRest}) {
      auto r = parse(s, ending);
      if (r) {
        ++parsedCount;
        // The compact output of any accepted input must parse under OnlyBlanks and print to the
        // same text.
        const std::string once = r->toJson();
        auto again = parse(once, Ending::OnlyBlanks);
        ASSERT_TRUE(again) << s;
        EXPECT_EQ(again->toJson(), once) << s;
        continue;
      }
      const std::string& e = r.error().text();
      // The end-of-input wording depends on the ending. With IgnoreRest, a bare "EOF" is also
      // accepted for blank or empty input.
      const bool ended =
          e == (ending == Ending::OnlyBlanks ? "unexpected end of JSON input" : "unexpected EOF") ||
          (ending == Ending::IgnoreRest && e == "EOF");
      EXPECT_TRUE(ended || e.starts_with("invalid character '")) << s << ": " << e;
    }
  }
  // Requires more than 100 of the 6000 attempts to parse, so the round-trip branch is really
  // exercised.
  EXPECT_GT(parsedCount, 100);
}

}  // namespace

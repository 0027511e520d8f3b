// The JSON writer: exact bytes of strings, numbers, records, maps and the indented form.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace jw {

using json::Writer;

// A record with one member of each omission kind.
struct Sample {
  std::string Text;
  std::int64_t Count = 0;
  double Ratio = 0;
  bool Flag = false;
  std::vector<std::string> List;
  // MaybeList can be disengaged or engaged and empty. Under omitEmpty both states are dropped,
  // while the always-written form shows null for the first and [] for the second.
  std::optional<std::vector<std::string>> MaybeList;
  std::map<std::string, std::int64_t> Map;
  // Pointer is an optional scalar. Under omitEmpty it is dropped only when disengaged and is
  // written even when it holds zero.
  std::optional<std::int64_t> Pointer;
};

// Written through its field list.
constexpr auto jsonFields(json::For<Sample>) {
  using json::omitEmpty;
  // Every member goes through omitEmpty, so encode skips any member whose value is empty. Members
  // that are kept are written in this listed order, not sorted, as the full case in OmitEmpty
  // shows.
  return json::fields("Sample", omitEmpty("text", &Sample::Text), omitEmpty("count", &Sample::Count),
                      omitEmpty("ratio", &Sample::Ratio), omitEmpty("flag", &Sample::Flag),
                      omitEmpty("list", &Sample::List), omitEmpty("maybeList", &Sample::MaybeList),
                      omitEmpty("map", &Sample::Map), omitEmpty("pointer", &Sample::Pointer));
}

// The same members, always written.
struct Always {
  // Wrapping a Sample gives a distinct type, so encode picks the writeJson overload below instead
  // of the omitting field list.
  Sample s;
};

// Writes each member with a plain field call, so nothing is skipped. Empty values come out as "",
// 0, false, [] and {}, and disengaged optionals come out as null. Each call returns the Writer so
// the calls chain, and beginObject is closed by the matching endObject.
void writeJson(Writer& w, const Always& a) {
  w.beginObject()
      .field("text", a.s.Text)
      .field("count", a.s.Count)
      .field("ratio", a.s.Ratio)
      .field("flag", a.s.Flag)
      .field("list", a.s.List)
      .field("maybeList", a.s.MaybeList)
      .field("map", a.s.Map)
      .field("pointer", a.s.Pointer)
      .endObject();
}

}  // namespace jw

namespace {

using json::encode;
using json::encodeIndented;
using json::Node;
using json::Object;
using json::Writer;

// Starting from an empty string makes the result exactly the quoted and escaped literal that
// appendQuoted adds.
std::string jsonQuoted(std::string_view s) {
  std::string out;
  json::appendQuoted(out, s);
  return out;
}

// The EXPECT_TRUE inside the helper fails the calling test when appendReal rejects a value. Only
// finite inputs are meant to pass through here.
std::string real(double v) {
  std::string out;
  EXPECT_TRUE(json::appendReal(out, v));
  return out;
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \xE2\x82\xAC",
       "\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \xE2\x82\xAC\""},
      // Each byte outside valid UTF-8 becomes one U+FFFD escape; decoding resumes at the next byte.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xE2\x82z", R"("\ufffd\ufffdz")"},
      {"\xC0\x80", R"("\ufffd\ufffd")"},                      // overlong
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},            // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate half
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},            // truncated
      {"\x80\xBF", R"("\ufffd\ufffd")"},                      // stray continuation bytes
      {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},           // U+10FFFF itself
      {"\xE2\x80\xA8\xff<", R"("\u2028\ufffd\u003c")"},
  };
  // Streaming the input as the failure message tells which case broke.
  for (const auto& c : cases) EXPECT_EQ(jsonQuoted(c.in), c.out) << c.in;
}

TEST(JsonWrite, LongStringCopiedInRuns) {
  std::string s(100000, 'x');
  s[50000] = '"';
  s[70000] = '\xff';
  const std::string out = jsonQuoted(s);
  EXPECT_EQ(out.size(), s.size() + 2 + 1 + 5);
  // out[50000] is input byte 49999, so these four bytes are that x, the inserted backslash, the
  // quote and input byte 50001.
  EXPECT_EQ(out.substr(50000, 4), "x\\\"x");     // out[0] is the opening quote
  // The six-byte replacement is followed by the x from input byte 70001, at output index 70008.
  EXPECT_EQ(out.substr(70001, 8), "x\\ufffdx");  // one byte further for the backslash
}

// Shortest digits that read back to the same double are expected. Magnitudes from 1e-6 up to just
// below 1e21 stay in plain decimal; smaller ones use forms like 1e-7, and larger ones use forms
// like 1e+21. Integral values have no fraction, -0 keeps its sign, and the last literal already
// rounds to 2^53 when parsed.
TEST(JsonWrite, Reals) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {2.0, "2"},
      {-7.0, "-7"},
      {0.5, "0.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.0, "123456789"},
      {12345.678, "12345.678"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {9.99999e-7, "9.99999e-7"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {1.2345e-100, "1.2345e-100"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1e20, "100000000000000000000"},
      {9.999999999999999e20, "999999999999999900000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e16 + 2, "10000000000000002"},
      {0.000123, "0.000123"},
      {100.5, "100.5"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
  };
  // The expected text doubles as the failure label.
  for (const auto& c : cases) EXPECT_EQ(real(c.in), c.out) << c.out;
}

TEST(JsonWrite, NonFiniteFailsTheEncoding) {
  // NaN and both infinities each fail every path: the bare append, top-level encode, and values
  // nested in a vector, a map or an Object.
  const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double v : bad) {
    std::string out = "x";
    // On failure appendReal leaves the existing "x" untouched rather than appending a partial
    // number.
    EXPECT_FALSE(json::appendReal(out, v));
    EXPECT_EQ(out, "x");
    EXPECT_EQ(encode(v), std::nullopt);
    EXPECT_EQ(encode(std::vector<double>{1, v}), std::nullopt);
    EXPECT_EQ(encodeIndented(std::map<std::string, double>{{"a", v}}), std::nullopt);
    // set takes the non-finite value without throwing and records the failure, which ok() reports
    // and encode turns into nullopt.
    const Object o = Object().set("a", 1).set("b", v);
    EXPECT_FALSE(o.ok());
    EXPECT_EQ(encode(o), std::nullopt);
  }
}

TEST(JsonWrite, Integers) {
  // Both 64-bit extremes, including the unsigned maximum, are written in full without exponent or
  // rounding.
  EXPECT_EQ(encode(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(encode(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(encode(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(encode(0), "0");
  EXPECT_EQ(encode(-42), "-42");
  EXPECT_EQ(encode(true), "true");
  EXPECT_EQ(encode(json::null), "null");
}

TEST(JsonWrite, OmitEmpty) {
  jw::Sample empty;
  // Every member of a default Sample is empty, so all eight are dropped. The indented form of an
  // empty object stays on one line.
  EXPECT_EQ(encode(empty), "{}");
  EXPECT_EQ(encodeIndented(empty), "{}");
  // Engaged but empty lists and maps are still empty.
  empty.MaybeList.emplace();
  EXPECT_EQ(encode(empty), "{}");
  // An engaged optional of a scalar is written even when it holds zero.
  empty.Pointer = 0;
  EXPECT_EQ(encode(empty), R"({"pointer":0})");

  // Aggregate initialisation follows member order, so every member is non-empty here and all eight
  // keys appear in field-list order.
  jw::Sample full{"t", -1, 0.25, true, {"a"}, std::vector<std::string>{"b"}, {{"k", 2}}, 5};
  EXPECT_EQ(encode(full),
            R"({"text":"t","count":-1,"ratio":0.25,"flag":true,"list":["a"],"maybeList":["b"],"map":{"k":2},)"
            R"("pointer":5})");
}

TEST(JsonWrite, AbsentAndEmptyWhenAlwaysWritten) {
  jw::Always a;
  EXPECT_EQ(
      encode(a),
      R"({"text":"","count":0,"ratio":0,"flag":false,"list":[],"maybeList":null,"map":{},"pointer":null})");
  a.s.MaybeList.emplace();
  // An engaged but empty optional vector encodes as [], unlike the disengaged null above.
  EXPECT_EQ(encode(a.s.MaybeList), "[]");
  // A null shared_ptr encodes as null; a non-null one encodes what it points to, here an empty
  // Sample that collapses to {}.
  EXPECT_EQ(encode(std::shared_ptr<jw::Sample>()), "null");
  EXPECT_EQ(encode(std::make_shared<jw::Sample>()), "{}");
}

TEST(JsonWrite, MapsInByteOrder) {
  std::map<std::string, int> m{{"b", 1}, {"a", 2}, {"B", 3}, {"\xC3\xA9", 4}, {"aa", 5}, {"", 6}};
  // std::map orders std::string keys byte by byte, as unsigned char. The empty key comes first,
  // uppercase comes before lowercase, and the multi-byte key comes last.
  EXPECT_EQ(encode(m), R"({"":6,"B":3,"a":2,"aa":5,"b":1,"é":4})");
  // Object sorts its keys too, whatever order set was called in.
  EXPECT_EQ(encode(Object().set("status", 404).set("error", "no model")),
            R"({"error":"no model","status":404})");
  // Setting an existing key replaces its value, and setNull adds a member whose value is null.
  EXPECT_EQ(encode(Object().set("x", 1).set("x", 2).setNull("n")), R"({"n":null,"x":2})");
  // Keys are escaped by the same rules as string values.
  EXPECT_EQ(encode(std::map<std::string, int>{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

TEST(JsonWrite, IndentedForm) {
  // makeNumber keeps the text it is given, so "2.50" is written as is rather than reformatted.
  auto num = [](const char* s) { return Node::makeNumber(s); };
  const Node doc = Node::makeObject({
      {"a", Node::makeArray({num("1"), num("2.50")})},
      {"b", Node::makeObject({})},
      {"c", Node::makeArray({})},
      {"d", Node::makeObject({{"x", Node::makeArray({Node::makeObject({{"y", Node::makeNull()}})})}})},
      {"e", Node::makeString("s, [t]: {u}")},
  });
  // Each level indents by two spaces, a colon and a space follow every key, and each element sits
  // on its own line. Empty containers stay as {} and [] on one line, and punctuation inside
  // strings is left alone.
  const char* want = R"({
  "a": [
    1,
    2.50
  ],
  "b": {},
  "c": [],
  "d": {
    "x": [
      {
        "y": null
      }
    ]
  },
  "e": "s, [t]: {u}"
})";
  EXPECT_EQ(encodeIndented(doc), want);
  EXPECT_EQ(encode(doc), R"({"a":[1,2.50],"b":{},"c":[],"d":{"x":[{"y":null}]},"e":"s, [t]: {u}"})");
  EXPECT_EQ(encodeIndented(std::vector<int>{}), "[]");
  // A single element is still broken onto its own line; only empty containers stay compact.
  EXPECT_EQ(encodeIndented(std::vector<int>{1}), "[\n  1\n]");
  // A top-level scalar gets no line feed.
  EXPECT_EQ(encodeIndented(std::string("x")), R"("x")");
}

TEST(JsonWrite, IndentedObjectValuesAreReindented) {
  // Object keeps its values encoded compactly; the indented style lays them out again.
  const Object inner = Object().set("k", std::vector<std::string>{"a,\"b\"", "[c]:{d}\\"}).set("e", Object());
  const Object outer = Object().set("inner", inner).set("list", std::vector<std::vector<int>>{{}, {1, 2}});
  // Keys e and k come out sorted even though k was set first.
  const char* want = R"({
  "inner": {
    "e": {},
    "k": [
      "a,\"b\"",
      "[c]:{d}\\"
    ]
  },
  "list": [
    [],
    [
      1,
      2
    ]
  ]
})";
  EXPECT_EQ(encodeIndented(outer), want);
  // Nested one level deeper, the re-laid value starts from that level.
  EXPECT_EQ(encodeIndented(std::vector<Object>{Object().set("a", std::vector<int>{1})}),
            "[\n  {\n    \"a\": [\n      1\n    ]\n  }\n]");
}

TEST(JsonWrite, RawAndNodeReencodedCompactly) {
  auto doc = json::parse("{ \"a\" : [ 1.0 , 2e3, \"x\\u0041\\/\" , true, null ], \"b\":{ } }",
                         json::Ending::OnlyBlanks);
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  EXPECT_EQ(doc->toJson(), R"({"a":[1.0,2e3,"xA/",true,null],"b":{}})");
  json::Raw raw;
  // A default Raw holds no node and encodes as null.
  EXPECT_EQ(encode(raw), "null");
  // Once a node is attached, Raw encodes that node in the requested style, so it can be compacted
  // or indented.
  raw.node = std::make_shared<const Node>(*doc);
  EXPECT_EQ(encode(raw), doc->toJson());
  EXPECT_EQ(encodeIndented(raw),
            "{\n  \"a\": [\n    1.0,\n    2e3,\n    \"xA/\",\n    true,\n    null\n  ],\n  \"b\": {}\n}");
}

TEST(JsonWrite, WriterBuildsByHand) {
  std::string out;
  // The Writer appends straight into out. In an object, key must be called before each value, and
  // keys stay in call order here instead of being sorted.
  Writer w(out, Writer::Style::Indented);
  w.beginObject().key("list").beginArray().integer(1).string("two").endArray();
  w.key("empty").beginObject().endObject().key("u").unsignedInteger(7).key("r").real(0.5).endObject();
  // ok() stays true because no non-finite real was written.
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(out,
            "{\n  \"list\": [\n    1,\n    \"two\"\n  ],\n  \"empty\": {},\n  \"u\": 7,\n  \"r\": 0.5\n}");
}

}  // namespace

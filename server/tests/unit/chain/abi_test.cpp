// The contract ABI codec: published encoding examples, selectors, the value model and hostile
// answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "chain/abi.h"

namespace chain::abi {
namespace {

Bytes hex(std::string_view text) {
  auto b = fromHex(text);
  EXPECT_TRUE(b.has_value()) << text;
  return b.value_or(Bytes{});
}

// A 32-byte word holding a small number, as hex.
std::string num(std::uint64_t v) {
  Bytes w(32, 0);
  for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return toHex(w);
}

// Text right-padded with zeros to a multiple of 32 bytes, as hex.
std::string padded(std::string_view text) {
  Bytes b(text.begin(), text.end());
  b.resize((b.size() + 31) / 32 * 32, 0);
  return toHex(b);
}

Word word(std::string_view hex64) {
  Word w{};
  Bytes b = hex(hex64);
  std::copy_n(b.begin(), std::min<std::size_t>(b.size(), 32), w.begin());
  return w;
}

std::vector<Type> types(std::string_view tupleText) {
  auto t = parseType(tupleText);
  EXPECT_TRUE(t.has_value()) << tupleText << ": " << (t ? "" : t.error().text());
  return t ? t->elems : std::vector<Type>{};
}

Value uints(std::size_t bits, std::vector<std::uint64_t> xs) {
  std::vector<Value> items;
  for (auto x : xs) items.push_back(Value::uint(bits, x));
  return Value::array(Type::uint(bits), std::move(items));
}

struct Example {
  std::string signature;  // canonical, as hashed
  std::string selectorHex;
  std::vector<Value> args;
  std::string encodedHex;  // without the selector
};

// The worked examples of the Solidity ABI documentation.
std::vector<Example> publishedExamples() {
  return {
      {"baz(uint32,bool)", "cdcd77c0", {Value::uint(32, 69), Value::boolean(true)}, num(69) + num(1)},
      {"bar(bytes3[2])",
       "fce353f6",
       {Value::fixedArray(Type::fixedBytes(3), {Value::fixedBytes("abc"), Value::fixedBytes("def")})},
       padded("abc") + padded("def")},
      {"sam(bytes,bool,uint256[])",
       "a5643bf2",
       {Value::bytes("dave"), Value::boolean(true), uints(256, {1, 2, 3})},
       num(0x60) + num(1) + num(0xa0) + num(4) + padded("dave") + num(3) + num(1) + num(2) + num(3)},
      {"f(uint256,uint32[],bytes10,bytes)",
       "8be65246",
       {Value::uint(256, 0x123), uints(32, {0x456, 0x789}), Value::fixedBytes("1234567890"),
        Value::bytes("Hello, world!")},
       num(0x123) + num(0x80) + padded("1234567890") + num(0xe0) + num(2) + num(0x456) + num(0x789) +
           num(13) + padded("Hello, world!")},
      {"g(uint256[][],string[])",
       "2289b18c",
       {Value::array(Type::array(Type::uint(256)), {uints(256, {1, 2}), uints(256, {3})}),
        Value::array(Type::string(), {Value::string("one"), Value::string("two"), Value::string("three")})},
       num(0x40) + num(0x140) + num(2) + num(0x40) + num(0xa0) + num(2) + num(1) + num(2) + num(1) + num(3) +
           num(3) + num(0x60) + num(0xa0) + num(0xe0) + num(3) + padded("one") + num(3) + padded("two") +
           num(5) + padded("three")},
  };
}

TEST(ArkiveAbi, PublishedExamplesEncodeDecodeAndHash) {
  for (const Example& ex : publishedExamples()) {
    SCOPED_TRACE(ex.signature);
    EXPECT_EQ(toHex(selector(ex.signature)), ex.selectorHex);

    std::size_t open = ex.signature.find('(');
    auto argTypes = types(ex.signature.substr(open));
    auto encoded = encode(argTypes, ex.args);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().text();
    EXPECT_EQ(toHex(*encoded), ex.encodedHex);

    auto decoded = decode(argTypes, hex(ex.encodedHex));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    // Decoding then encoding again reproduces the published bytes.
    auto again = encode(argTypes, *decoded);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(toHex(*again), ex.encodedHex);
  }
}

TEST(ArkiveAbi, DecodedValuesOfTheSamExample) {
  auto argTypes = types("(bytes,bool,uint256[])");
  auto v = decode(argTypes, hex(publishedExamples()[2].encodedHex));
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), 3u);
  EXPECT_EQ((*v)[0].data, "dave");
  EXPECT_TRUE((*v)[1].flag);
  ASSERT_EQ((*v)[2].items.size(), 3u);
  EXPECT_EQ((*v)[2].items[2].low64(), 3u);
  EXPECT_EQ(goTypeName((*v)[2]), "[]*big.Int");
}

TEST(ArkiveAbi, KnownKeccakAndSelectors) {
  EXPECT_EQ(toHex(keccak256("")), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(toHex(selector("transfer(address,uint256)")), "a9059cbb");
  EXPECT_EQ(toHex(selector("getModel(uint256)")), "6d361694");
  EXPECT_EQ(toHex(selector("getModelCount()")), "4989dbb0");
  EXPECT_EQ(toHex(selector("isModelExists(uint256)")), "d7c792b7");
  EXPECT_EQ(toHex(selector("getConstraints(bytes32)")), "002828c0");
}

TEST(ArkiveAbi, DynamicTupleWithString) {
  Type record = Type::tuple({Type::uint(256), Type::string()}, {"id", "label"});
  Value v = Value::tuple({"id", "label"}, {Value::uint(256, 0x123), Value::string("abc")});
  auto encoded = encode(std::vector<Type>{record}, std::vector<Value>{v});
  ASSERT_TRUE(encoded.has_value());
  // One dynamic tuple: an offset to it, then its head (number, offset of the text), then the text.
  EXPECT_EQ(toHex(*encoded), num(0x20) + num(0x123) + num(0x40) + num(3) + padded("abc"));

  auto decoded = decode(std::vector<Type>{record}, *encoded);
  ASSERT_TRUE(decoded.has_value());
  const Value& r = (*decoded)[0];
  EXPECT_EQ(r.memberName(1), "Label");
  ASSERT_NE(r.member("Label"), nullptr);
  EXPECT_EQ(r.member("Label")->data, "abc");
  EXPECT_EQ(r.member("ID")->low64(), 0x123u);  // case-insensitive fallback
  EXPECT_EQ(r.member("Missing"), nullptr);
  EXPECT_EQ(goTypeName(r), "struct { Id *big.Int \"json:\\\"id\\\"\"; Label string \"json:\\\"label\\\"\" }");
}

TEST(ArkiveAbi, MemberLookupPrefersExactName) {
  Value r = Value::tuple({"ab", "Ab", "aB"}, {Value::uint(8, 1), Value::uint(8, 2), Value::uint(8, 3)});
  EXPECT_EQ(r.member("Ab")->low64(), 1u);  // "ab" and "Ab" both become "Ab": the first one wins
  EXPECT_EQ(r.member("AB")->low64(), 3u);  // exact match of "AB" (from "aB")
  EXPECT_EQ(r.member("ab")->low64(), 1u);  // first case-insensitive match
  EXPECT_EQ(recordMemberName("img2img"), "Img2img");
  EXPECT_EQ(recordMemberName("isNSFW"), "IsNSFW");
}

TEST(ArkiveAbi, IntegersSignsAndWidths) {
  Value neg = Value::int_(256, -5);
  EXPECT_TRUE(neg.negative());
  EXPECT_EQ(neg.low64(), 5u);
  auto enc = encode(std::vector<Type>{Type::int_(8)}, std::vector<Value>{Value::int_(8, -1)});
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(toHex(*enc), std::string(64, 'f'));
  auto dec = decode(std::vector<Type>{Type::int_(8)}, *enc);
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(goTypeName((*dec)[0]), "int8");
  EXPECT_TRUE((*dec)[0].negative());

  // A value wider than its type is refused in both directions.
  EXPECT_FALSE(
      encode(std::vector<Type>{Type::uint(8)}, std::vector<Value>{Value::uintWord(8, word(num(256)))}));
  EXPECT_FALSE(decode(std::vector<Type>{Type::uint(8)}, hex(num(256))));
  EXPECT_FALSE(decode(std::vector<Type>{Type::int_(8)}, hex(num(0x80))));  // not sign-extended
  // A value of another type is refused too.
  EXPECT_FALSE(encode(std::vector<Type>{Type::uint(256)}, std::vector<Value>{Value::uint(32, 1)}));
  EXPECT_FALSE(encode(std::vector<Type>{Type::uint(256)}, std::vector<Value>{}));
}

TEST(ArkiveAbi, BoolIsStrict) {
  auto t = std::vector<Type>{Type::boolean()};
  EXPECT_FALSE((*decode(t, hex(num(0))))[0].flag);
  EXPECT_TRUE((*decode(t, hex(num(1))))[0].flag);
  EXPECT_FALSE(decode(t, hex(num(2))));
  EXPECT_FALSE(decode(t, hex(num(0x100))));
}

TEST(ArkiveAbi, ParsesTypeTexts) {
  for (std::string_view text : {"uint256", "int8", "bool", "address", "bytes32", "bytes1", "bytes", "string",
                                "uint8[]", "bytes32[3][]", "(uint256,(string,bool)[])[2]", "()"}) {
    auto t = parseType(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(t->canonical(), text);
  }
  EXPECT_EQ(parseType("uint")->canonical(), "uint256");
  EXPECT_EQ(parseType("int")->canonical(), "int256");
  for (std::string_view bad :
       {"", "uint7", "uint264", "uint08", "bytes0", "bytes33", "fixed", "uint256[", "uint256[01]", "(uint256",
        "(uint256,)", "uint256 ", "tuple", "uint256[99999999]", "uint256[65536][65536][65536]",
        "((((((((((((((((((((((((((((((((((bool))))))))))))))))))))))))))))))))))"}) {
    EXPECT_FALSE(parseType(bad).has_value()) << bad;
  }
}

TEST(ArkiveAbi, HexAndAddresses) {
  EXPECT_EQ(toHex(hex("0xA0ff")), "a0ff");
  EXPECT_FALSE(fromHex("0x123"));   // odd length
  EXPECT_FALSE(fromHex("0x12zz"));  // not hexadecimal

  // The lenient address parse never fails.
  struct Case {
    std::string text, want;
  };
  for (const Case& c : std::vector<Case>{
           {"0x00000000000000000000000000000000000000ab", "00000000000000000000000000000000000000ab"},
           {"0Xab", "00000000000000000000000000000000000000ab"},
           {"abc", "0000000000000000000000000000000000000abc"},
           {"0xabcZ12", "00000000000000000000000000000000000000ab"},  // stops at the first bad pair
           {"0x11223344556677889900aabbccddeeff0011223344", "223344556677889900aabbccddeeff0011223344"},
           {"not an address", "0000000000000000000000000000000000000000"},
           {"", "0000000000000000000000000000000000000000"},
       }) {
    std::string want = c.want;
    std::erase(want, ' ');
    EXPECT_EQ(toHex(parseAddressLenient(c.text)), want) << c.text;
  }

  // EIP-55 examples.
  for (std::string_view a :
       {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
        "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb"}) {
    EXPECT_EQ(checksumAddress(parseAddressLenient(a)), a);
  }
}

// --- hostile answers ---------------------------------------------------------------------------

TEST(ArkiveAbi, RefusesLyingOffsetsAndLengths) {
  auto str = std::vector<Type>{Type::string()};
  auto arr = std::vector<Type>{Type::array(Type::uint(256))};
  struct Case {
    const char* what;
    std::vector<Type> types;
    std::string data;
  };
  std::string hugeWord = std::string(64, 'f');
  std::string nearMax = std::string(48, '0') + std::string(16, 'f');  // 2^64 - 1
  for (const Case& c : std::vector<Case>{
           {"empty answer", str, ""},
           {"short word", str, num(0x20).substr(0, 40)},
           {"offset past end", str, num(0x1000) + num(3) + padded("abc")},
           {"offset just past the length word", str, num(0x40) + num(3)},
           {"offset above 64 bits", str, hugeWord + num(3) + padded("abc")},
           {"offset near 2^64", str, nearMax + num(3) + padded("abc")},
           {"length past end", str, num(0x20) + num(100) + padded("abc")},
           {"length near 2^64", str, num(0x20) + nearMax + padded("abc")},
           {"huge length", str, num(0x20) + hugeWord + padded("abc")},
           {"array longer than the answer", arr, num(0x20) + num(5) + num(1) + num(2)},
           {"array beyond the cap", std::vector<Type>{Type::array(parseType("()").value())},
            num(0x20) + num(70000)},
           {"array length 2^40", arr, num(0x20) + num(std::uint64_t{1} << 40)},
           {"truncated tuple", std::vector<Type>{parseType("(uint256,bool,uint8)").value()}, num(1) + num(1)},
           {"truncated string data", str, num(0x20) + num(40) + padded("abc")},
       }) {
    auto r = decode(c.types, hex(c.data));
    EXPECT_FALSE(r.has_value()) << c.what;
  }
}

TEST(ArkiveAbi, RefusesAnswersThatExpandThroughSharedOffsets) {
  // One 1 MiB string referenced by every slot of a 40-element string[]: 1 MiB on the wire,
  // 40 MiB once decoded.
  std::string head = num(0x20) + num(40);
  for (int i = 0; i < 40; ++i) head += num(40 * 32);
  head += num(1 << 20);
  Bytes data = hex(head);
  data.resize(data.size() + (1 << 20), 'x');
  auto r = decode(std::vector<Type>{Type::array(Type::string())}, data);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("too much"), std::string::npos);
}

// Every truncation and a few thousand random corruptions of a full record must decode to a
// value or an error, never read out of bounds (run under the address sanitizer).
TEST(ArkiveAbi, SurvivesTruncationAndCorruption) {
  Type record = parseType("(bytes32,uint8,string,string[],uint256,bool,(string,uint16)[],address)").value();
  Value v = Value::tuple(
      {"a", "b", "c", "d", "e", "f", "g", "h"},
      {Value::fixedBytes(std::string(32, '\x11')), Value::uint(8, 7), Value::string("file.safetensors"),
       Value::array(Type::string(), {Value::string("x"), Value::string(std::string(40, 'y'))}),
       Value::uint(256, 12345), Value::boolean(true),
       Value::array(parseType("(string,uint16)").value(),
                    {Value::tuple({"s", "n"}, {Value::string("inner"), Value::uint(16, 9)})}),
       Value::address(parseAddressLenient("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed"))});
  std::vector<Type> ts{record};
  Bytes good = encode(ts, std::vector<Value>{v}).value();
  ASSERT_TRUE(decode(ts, good).has_value());
  for (std::size_t n = 0; n < good.size(); ++n) {
    auto r = decode(ts, std::span(good).first(n));
    if (n < good.size() - 31) {
      EXPECT_FALSE(r.has_value()) << "cut at " << n;
    }
  }
  std::mt19937 rng(20240607);
  for (int i = 0; i < 3000; ++i) {
    Bytes bad = good;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] = static_cast<std::uint8_t>(rng());
    (void)decode(ts, bad);
  }
}

}  // namespace
}  // namespace chain::abi

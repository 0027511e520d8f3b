#include "chain/abi.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <limits>

#include "base/text.h"

namespace chain::abi {

namespace {

// Types deeper than this, or whose head would take more bytes than this, are refused: no
// contract interface we read comes near either, and the caps keep arithmetic and recursion
// bounded for any text handed to parseType.
constexpr int kMaxTypeDepth = 32;
constexpr std::size_t kMaxHeadSize = std::size_t{1} << 24;

bool validIntWidth(std::size_t bits) {
  return bits >= 8 && bits <= 256 && bits % 8 == 0;
}

std::size_t saturatingMul(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a)
    return std::numeric_limits<std::size_t>::max();
  return a * b;
}

std::size_t saturatingAdd(std::size_t a, std::size_t b) {
  return b > std::numeric_limits<std::size_t>::max() - a ? std::numeric_limits<std::size_t>::max() : a + b;
}

Word wordFromU64(std::uint64_t v) {
  Word w{};
  for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return w;
}

std::uint64_t rawLow64(const Word& w) {
  std::uint64_t v = 0;
  for (int i = 24; i < 32; ++i) v = (v << 8) | w[i];
  return v;
}

// ---------------------------------------------------------------------------------------------
// Type text parsing

class TypeParser {
 public:
  explicit TypeParser(std::string_view text) : text_(text) {}

  base::Result<Type> parseAll() {
    auto t = parseType(0);
    if (!t) return t;
    if (pos_ != text_.size()) return fail("unexpected character");
    if (t->headSize() > kMaxHeadSize) return base::fail(fmt::format("abi: type too large: {}", text_));
    return t;
  }

 private:
  base::unexpected<base::Error> fail(std::string_view what) const {
    return base::fail(fmt::format("abi: invalid type '{}': {} at position {}", text_, what, pos_));
  }

  base::Result<Type> parseType(int depth) {
    if (depth > kMaxTypeDepth) return fail("nested too deeply");
    auto base = peek() == '(' ? parseTuple(depth) : parseElementary();
    if (!base) return base;
    Type t = std::move(*base);
    while (peek() == '[') {
      ++pos_;
      std::size_t start = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      std::string_view digits = text_.substr(start, pos_ - start);
      if (peek() != ']') return fail("expected ]");
      ++pos_;
      if (digits.empty()) {
        t = Type::array(std::move(t));
        continue;
      }
      std::uint64_t n = 0;
      if ((digits.size() > 1 && digits[0] == '0') || !parseNumber(digits, n) || n > kMaxArrayLength) {
        return fail("bad array length");
      }
      t = Type::fixedArray(std::move(t), n);
    }
    return t;
  }

  base::Result<Type> parseTuple(int depth) {
    ++pos_;  // '('
    std::vector<Type> components;
    if (peek() == ')') {
      ++pos_;
      return Type::tuple({});
    }
    for (;;) {
      auto c = parseType(depth + 1);
      if (!c) return c;
      components.push_back(std::move(*c));
      char ch = peek();
      ++pos_;
      if (ch == ')') break;
      if (ch != ',') return fail("expected , or )");
    }
    return Type::tuple(std::move(components));
  }

  base::Result<Type> parseElementary() {
    std::size_t start = pos_;
    while (pos_ < text_.size() && std::isalnum(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    std::string_view word = text_.substr(start, pos_ - start);
    if (word == "bool") return Type::boolean();
    if (word == "address") return Type::address();
    if (word == "string") return Type::string();
    if (word == "bytes") return Type::bytes();
    if (word == "uint") return Type::uint(256);
    if (word == "int") return Type::int_(256);
    std::uint64_t n = 0;
    if (word.starts_with("bytes") && widthSuffix(word.substr(5), n) && n >= 1 && n <= 32)
      return Type::fixedBytes(n);
    if (word.starts_with("uint") && widthSuffix(word.substr(4), n) && validIntWidth(n)) return Type::uint(n);
    if (word.starts_with("int") && widthSuffix(word.substr(3), n) && validIntWidth(n)) return Type::int_(n);
    pos_ = start;
    return fail("unknown elementary type");
  }

  static bool widthSuffix(std::string_view digits, std::uint64_t& n) {
    if (digits.empty() || digits[0] == '0') return false;
    return parseNumber(digits, n);
  }

  static bool parseNumber(std::string_view digits, std::uint64_t& n) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    return ec == std::errc() && end == digits.data() + digits.size();
  }

  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Encoding

void appendWord(Bytes& out, const Word& w) {
  out.insert(out.end(), w.begin(), w.end());
}

void appendPadded(Bytes& out, std::string_view data) {
  out.insert(out.end(), data.begin(), data.end());
  out.resize(out.size() + (32 - data.size() % 32) % 32, 0);
}

bool fitsUnsigned(const Word& w, std::size_t bits) {
  std::size_t zeroBytes = 32 - bits / 8;
  return std::all_of(w.begin(), w.begin() + zeroBytes, [](std::uint8_t b) { return b == 0; });
}

// An intN value is valid when every bit above the low N agrees with bit N-1.
bool fitsSigned(const Word& w, std::size_t bits) {
  std::size_t first = 32 - bits / 8;  // index of the value's most significant byte
  std::uint8_t fill = (w[first] & 0x80) ? 0xff : 0x00;
  return std::all_of(w.begin(), w.begin() + first, [fill](std::uint8_t b) { return b == fill; });
}

using TypeAt = std::function<const Type&(std::size_t)>;

base::Status encodeValue(Bytes& out, const Type& t, const Value& v);

base::Status encodeSequence(Bytes& out, std::size_t count, const TypeAt& typeAt,
                            std::span<const Value> values) {
  if (values.size() != count) {
    return base::fail(fmt::format("abi: {} values given for {} slots", values.size(), count));
  }
  std::size_t headTotal = 0;
  for (std::size_t i = 0; i < count; ++i) headTotal = saturatingAdd(headTotal, typeAt(i).headSize());
  Bytes head, tail;
  for (std::size_t i = 0; i < count; ++i) {
    const Type& t = typeAt(i);
    if (t.dynamic()) {
      appendWord(head, wordFromU64(headTotal + tail.size()));
      if (auto s = encodeValue(tail, t, values[i]); !s) return s;
    } else if (auto s = encodeValue(head, t, values[i]); !s) {
      return s;
    }
  }
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return {};
}

base::Status mismatch(const Type& t, const Value& v) {
  return base::fail(fmt::format("abi: cannot encode a {} value as {}", v.type.canonical(), t.canonical()));
}

base::Status encodeElementary(Bytes& out, const Type& t, const Value& v) {
  using K = Type::Kind;
  switch (t.kind) {
    case K::Uint:
      if (!fitsUnsigned(v.word, t.size))
        return base::fail(fmt::format("abi: value out of range for {}", t.canonical()));
      appendWord(out, v.word);
      return {};
    case K::Int:
      if (!fitsSigned(v.word, t.size))
        return base::fail(fmt::format("abi: value out of range for {}", t.canonical()));
      appendWord(out, v.word);
      return {};
    case K::Bool:
      appendWord(out, wordFromU64(v.flag ? 1 : 0));
      return {};
    case K::Address: {
      Word w{};
      std::copy(v.word.begin() + 12, v.word.end(), w.begin() + 12);
      appendWord(out, w);
      return {};
    }
    case K::FixedBytes:
      appendWord(out, v.word);
      return {};
    case K::Bytes:
    case K::String:
      appendWord(out, wordFromU64(v.data.size()));
      appendPadded(out, v.data);
      return {};
    default:
      return mismatch(t, v);
  }
}

base::Status encodeValue(Bytes& out, const Type& t, const Value& v) {
  using K = Type::Kind;
  bool sameShape = v.kind() == t.kind && (t.kind == K::Array || t.kind == K::Tuple || v.type.size == t.size);
  if (!sameShape) return mismatch(t, v);
  switch (t.kind) {
    case K::Array:
      appendWord(out, wordFromU64(v.items.size()));
      return encodeSequence(
          out, v.items.size(), [&](std::size_t) -> const Type& { return t.elems[0]; }, v.items);
    case K::FixedArray:
      return encodeSequence(
          out, t.size, [&](std::size_t) -> const Type& { return t.elems[0]; }, v.items);
    case K::Tuple:
      return encodeSequence(
          out, t.elems.size(), [&](std::size_t i) -> const Type& { return t.elems[i]; }, v.items);
    default:
      return encodeElementary(out, t, v);
  }
}

// ---------------------------------------------------------------------------------------------
// Decoding

class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> data) : data_(data) {}

  // The values of `count` slots whose heads start at `base`; offsets of dynamic slots are
  // relative to `base`.
  base::Result<std::vector<Value>> sequence(std::size_t count, const TypeAt& typeAt, std::size_t base) {
    std::vector<Value> values;
    values.reserve(count);
    std::size_t pos = base;
    for (std::size_t i = 0; i < count; ++i) {
      const Type& t = typeAt(i);
      base::Result<Value> v;
      if (t.dynamic()) {
        auto offset = readSize(pos, "offset");
        if (!offset) return base::unexpected(offset.error());
        if (base > data_.size() || *offset > data_.size() - base) {
          return base::fail(fmt::format("abi: offset {} at byte {} points past the end ({} bytes)", *offset,
                                        pos, data_.size()));
        }
        v = valueAt(t, base + *offset);
        pos += 32;
      } else {
        v = valueAt(t, pos);
        pos += t.headSize();
      }
      if (!v) return base::unexpected(v.error());
      values.push_back(std::move(*v));
    }
    return values;
  }

 private:
  base::Result<Value> valueAt(const Type& t, std::size_t pos) {
    if (++produced_ > kMaxDecodedValues) return base::fail("abi: answer holds too many values");
    using K = Type::Kind;
    switch (t.kind) {
      case K::Bytes:
      case K::String:
        return bytesAt(t, pos);
      case K::Array:
        return arrayAt(t, pos);
      case K::FixedArray:
        return listAt(t, t.size, pos);
      case K::Tuple: {
        auto members = sequence(
            t.elems.size(), [&](std::size_t i) -> const Type& { return t.elems[i]; }, pos);
        if (!members) return base::unexpected(members.error());
        Value v;
        v.type = t;
        v.items = std::move(*members);
        return v;
      }
      default:
        return wordValueAt(t, pos);
    }
  }

  base::Result<Value> wordValueAt(const Type& t, std::size_t pos) {
    auto w = readWord(pos);
    if (!w) return base::unexpected(w.error());
    Value v;
    v.type = t;
    using K = Type::Kind;
    switch (t.kind) {
      case K::Uint:
        if (!fitsUnsigned(*w, t.size)) return outOfRange(t, pos);
        v.word = *w;
        break;
      case K::Int:
        if (!fitsSigned(*w, t.size)) return outOfRange(t, pos);
        v.word = *w;
        break;
      case K::Bool:
        if (!fitsUnsigned(*w, 8) || (*w)[31] > 1)
          return base::fail(fmt::format("abi: invalid bool at byte {}", pos));
        v.flag = (*w)[31] == 1;
        break;
      case K::Address:
        std::copy(w->begin() + 12, w->end(), v.word.begin() + 12);
        break;
      case K::FixedBytes:
        std::copy(w->begin(), w->begin() + t.size, v.word.begin());
        break;
      default:
        return base::fail("abi: unsupported type " + t.canonical());
    }
    return v;
  }

  base::Result<Value> bytesAt(const Type& t, std::size_t pos) {
    auto length = readSize(pos, "length");
    if (!length) return base::unexpected(length.error());
    std::size_t start = pos + 32;
    if (*length > data_.size() - start) {
      return base::fail(fmt::format("abi: length {} at byte {} exceeds the {} bytes that remain", *length,
                                    pos, data_.size() - start));
    }
    copied_ += *length;
    if (copied_ > kMaxDecodedBytes) return base::fail("abi: answer holds too much data");
    Value v;
    v.type = t;
    v.data.assign(reinterpret_cast<const char*>(data_.data() + start), *length);
    return v;
  }

  base::Result<Value> arrayAt(const Type& t, std::size_t pos) {
    auto length = readSize(pos, "array length");
    if (!length) return base::unexpected(length.error());
    std::size_t start = pos + 32;
    std::size_t need = saturatingMul(*length, t.elems[0].headSize());
    if (*length > kMaxArrayLength || need > data_.size() - start) {
      return base::fail(fmt::format("abi: array length {} at byte {} does not fit the answer", *length, pos));
    }
    return listAt(t, *length, start);
  }

  base::Result<Value> listAt(const Type& t, std::size_t count, std::size_t base) {
    auto items = sequence(
        count, [&](std::size_t) -> const Type& { return t.elems[0]; }, base);
    if (!items) return base::unexpected(items.error());
    Value v;
    v.type = t;
    v.items = std::move(*items);
    return v;
  }

  base::Result<Word> readWord(std::size_t pos) const {
    if (pos > data_.size() || data_.size() - pos < 32) {
      return base::fail(fmt::format("abi: answer too short: 32 bytes needed at byte {}, {} bytes in all", pos,
                                    data_.size()));
    }
    Word w;
    std::copy_n(data_.begin() + pos, 32, w.begin());
    return w;
  }

  // A word read as an offset or a length: it must fit 64 bits (anything larger cannot point
  // inside an answer anyway).
  base::Result<std::size_t> readSize(std::size_t pos, std::string_view what) const {
    auto w = readWord(pos);
    if (!w) return base::unexpected(w.error());
    if (!fitsUnsigned(*w, 64) || rawLow64(*w) > std::numeric_limits<std::size_t>::max()) {
      return base::fail(fmt::format("abi: {} at byte {} is too large", what, pos));
    }
    return static_cast<std::size_t>(rawLow64(*w));
  }

  static base::unexpected<base::Error> outOfRange(const Type& t, std::size_t pos) {
    return base::fail(fmt::format("abi: value at byte {} out of range for {}", pos, t.canonical()));
  }

  std::span<const std::uint8_t> data_;
  std::size_t produced_ = 0;
  std::size_t copied_ = 0;
};

std::string joinTypes(const std::vector<Type>& types) {
  std::string out;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i) out += ',';
    out += types[i].canonical();
  }
  return out;
}

bool hasHexPrefix(std::string_view s) {
  return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Type

Type Type::tuple(std::vector<Type> components, std::vector<std::string> names) {
  names.resize(components.size());
  return {Kind::Tuple, 0, std::move(components), std::move(names)};
}

std::string Type::canonical() const {
  switch (kind) {
    case Kind::Uint:
      return fmt::format("uint{}", size);
    case Kind::Int:
      return fmt::format("int{}", size);
    case Kind::Bool:
      return "bool";
    case Kind::Address:
      return "address";
    case Kind::FixedBytes:
      return fmt::format("bytes{}", size);
    case Kind::Bytes:
      return "bytes";
    case Kind::String:
      return "string";
    case Kind::Array:
      return elems[0].canonical() + "[]";
    case Kind::FixedArray:
      return fmt::format("{}[{}]", elems[0].canonical(), size);
    case Kind::Tuple:
      return "(" + joinTypes(elems) + ")";
  }
  return "";
}

bool Type::dynamic() const {
  switch (kind) {
    case Kind::Bytes:
    case Kind::String:
    case Kind::Array:
      return true;
    case Kind::FixedArray:
      return elems[0].dynamic();
    case Kind::Tuple:
      return std::any_of(elems.begin(), elems.end(), [](const Type& t) { return t.dynamic(); });
    default:
      return false;
  }
}

std::size_t Type::headSize() const {
  if (dynamic()) return 32;
  if (kind == Kind::FixedArray) return saturatingMul(size, elems[0].headSize());
  if (kind == Kind::Tuple) {
    std::size_t total = 0;
    for (const Type& t : elems) total = saturatingAdd(total, t.headSize());
    return total;
  }
  return 32;
}

base::Result<Type> parseType(std::string_view text) {
  return TypeParser(text).parseAll();
}

// ---------------------------------------------------------------------------------------------
// Value

Value Value::uint(std::size_t bits, std::uint64_t v) {
  return uintWord(bits, wordFromU64(v));
}

Value Value::uintWord(std::size_t bits, const Word& w) {
  Value v;
  v.type = Type::uint(bits);
  v.word = w;
  return v;
}

Value Value::int_(std::size_t bits, std::int64_t x) {
  Value v;
  v.type = Type::int_(bits);
  v.word = wordFromU64(static_cast<std::uint64_t>(x));
  if (x < 0) std::fill(v.word.begin(), v.word.begin() + 24, 0xff);
  return v;
}

Value Value::boolean(bool b) {
  Value v;
  v.type = Type::boolean();
  v.flag = b;
  return v;
}

Value Value::address(const Address& a) {
  Value v;
  v.type = Type::address();
  std::copy(a.begin(), a.end(), v.word.begin() + 12);
  return v;
}

Value Value::fixedBytes(std::string_view b) {
  Value v;
  v.type = Type::fixedBytes(std::min<std::size_t>(b.size(), 32));
  std::copy_n(b.begin(), v.type.size, v.word.begin());
  return v;
}

Value Value::bytes(std::string b) {
  Value v;
  v.type = Type::bytes();
  v.data = std::move(b);
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.type = Type::string();
  v.data = std::move(s);
  return v;
}

Value Value::array(Type elem, std::vector<Value> items) {
  Value v;
  v.type = Type::array(std::move(elem));
  v.items = std::move(items);
  return v;
}

Value Value::fixedArray(Type elem, std::vector<Value> items) {
  Value v;
  v.type = Type::fixedArray(std::move(elem), items.size());
  v.items = std::move(items);
  return v;
}

Value Value::tuple(std::vector<std::string> componentNames, std::vector<Value> members) {
  std::vector<Type> types;
  types.reserve(members.size());
  for (const Value& m : members) types.push_back(m.type);
  Value v;
  v.type = Type::tuple(std::move(types), std::move(componentNames));
  v.items = std::move(members);
  return v;
}

bool Value::negative() const {
  return kind() == Type::Kind::Int && (word[0] & 0x80) != 0;
}

std::uint64_t Value::low64() const {
  std::uint64_t raw = rawLow64(word);
  // The low 64 bits of a two's complement negation depend only on the low 64 bits.
  return negative() ? ~raw + 1 : raw;
}

std::string Value::memberName(std::size_t i) const {
  return i < type.names.size() ? recordMemberName(type.names[i]) : std::string();
}

const Value* Value::member(std::string_view name) const {
  if (kind() != Type::Kind::Tuple) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (memberName(i) == name) return &items[i];
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (base::text::equalFold(memberName(i), name)) return &items[i];
  }
  return nullptr;
}

std::string recordMemberName(std::string_view componentName) {
  std::string out(componentName);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

namespace {

std::string goTypeNameOf(const Type& t) {
  using K = Type::Kind;
  switch (t.kind) {
    case K::Uint:
    case K::Int: {
      bool native = t.size == 8 || t.size == 16 || t.size == 32 || t.size == 64;
      if (!native) return "*big.Int";
      return fmt::format("{}{}", t.kind == K::Uint ? "uint" : "int", t.size);
    }
    case K::Bool:
      return "bool";
    case K::Address:
      return "common.Address";
    case K::FixedBytes:
      return fmt::format("[{}]uint8", t.size);
    case K::Bytes:
      return "[]uint8";
    case K::String:
      return "string";
    case K::Array:
      return "[]" + goTypeNameOf(t.elems[0]);
    case K::FixedArray:
      return fmt::format("[{}]{}", t.size, goTypeNameOf(t.elems[0]));
    case K::Tuple: {
      if (t.elems.empty()) return "struct {}";
      std::string out = "struct { ";
      for (std::size_t i = 0; i < t.elems.size(); ++i) {
        if (i) out += "; ";
        out += fmt::format("{} {} \"json:\\\"{}\\\"\"", recordMemberName(t.names[i]),
                           goTypeNameOf(t.elems[i]), t.names[i]);
      }
      return out + " }";
    }
  }
  return "";
}

}  // namespace

std::string goTypeName(const Value& v) {
  return goTypeNameOf(v.type);
}

// ---------------------------------------------------------------------------------------------
// Hashing, selectors

std::array<std::uint8_t, 4> selector(std::string_view signature) {
  Word h = keccak256(signature);
  return {h[0], h[1], h[2], h[3]};
}

// ---------------------------------------------------------------------------------------------
// Encoding and decoding entry points

base::Result<Bytes> encode(std::span<const Type> types, std::span<const Value> values) {
  Bytes out;
  auto s = encodeSequence(
      out, types.size(), [&](std::size_t i) -> const Type& { return types[i]; }, values);
  if (!s) return base::unexpected(s.error());
  return out;
}

base::Result<std::vector<Value>> decode(std::span<const Type> types, std::span<const std::uint8_t> data) {
  if (data.empty() && !types.empty()) {
    return base::fail(fmt::format("abi: cannot decode an empty answer: {} value(s) expected", types.size()));
  }
  Decoder d(data);
  return d.sequence(
      types.size(), [&](std::size_t i) -> const Type& { return types[i]; }, 0);
}

std::string Function::signature() const {
  std::string out = name + "(";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (i) out += ',';
    out += inputs[i].type.canonical();
  }
  return out + ")";
}

std::vector<Type> Function::inputTypes() const {
  std::vector<Type> out;
  for (const Param& p : inputs) out.push_back(p.type);
  return out;
}

std::vector<Type> Function::outputTypes() const {
  std::vector<Type> out;
  for (const Param& p : outputs) out.push_back(p.type);
  return out;
}

base::Result<Bytes> Function::encodeCall(std::span<const Value> args) const {
  auto encoded = encode(inputTypes(), args);
  if (!encoded) return base::fail(base::Error::wrap("abi: " + name, encoded.error()));
  Bytes out(selector.begin(), selector.end());
  out.insert(out.end(), encoded->begin(), encoded->end());
  return out;
}

base::Result<std::vector<Value>> Function::decodeOutput(std::span<const std::uint8_t> data) const {
  return decode(outputTypes(), data);
}

const Function* Interface::find(std::string_view name) const {
  for (const Function& f : functions) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Hex and addresses

std::string toHex(std::span<const std::uint8_t> data) {
  return base::text::toHex(data);
}

base::Result<Bytes> fromHex(std::string_view text) {
  if (hasHexPrefix(text)) text.remove_prefix(2);
  if (text.size() % 2 != 0) return base::fail("hex string of odd length");
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = base::text::hexValue(text[i]), lo = base::text::hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return base::fail("invalid hex string");
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

Address parseAddressLenient(std::string_view text) {
  if (hasHexPrefix(text)) text.remove_prefix(2);
  std::string digits = text.size() % 2 ? "0" + std::string(text) : std::string(text);
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    int hi = base::text::hexValue(digits[i]), lo = base::text::hexValue(digits[i + 1]);
    if (hi < 0 || lo < 0) break;
    bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  Address a{};
  std::size_t n = std::min(bytes.size(), a.size());
  std::copy(bytes.end() - n, bytes.end(), a.end() - n);
  return a;
}

}  // namespace chain::abi

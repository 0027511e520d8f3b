// Reading JSON: parsing into Nodes and binding Nodes to C++ values.

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "json/detail.h"
#include "json/json.h"

namespace json {

namespace text = base::text;

// ---------------------------------------------------------------------------------------------
// Node

Node Node::makeNull() {
  return Node();
}

Node Node::makeBool(bool b) {
  Node n;
  n.kind_ = Kind::Bool;
  n.bool_ = b;
  return n;
}

Node Node::makeNumber(std::string literal) {
  Node n;
  n.kind_ = Kind::Number;
  n.text_ = std::move(literal);
  return n;
}

Node Node::makeString(std::string s) {
  Node n;
  n.kind_ = Kind::String;
  n.text_ = std::move(s);
  return n;
}

Node Node::makeArray(std::vector<Node> items) {
  Node n;
  n.kind_ = Kind::Array;
  n.items_ = std::move(items);
  return n;
}

Node Node::makeObject(std::vector<std::pair<std::string, Node>> members) {
  Node n;
  n.kind_ = Kind::Object;
  n.members_ = std::move(members);
  return n;
}

namespace {

// A literal without fraction or exponent: a whole number as written.
bool isWholeLiteral(std::string_view s) {
  return s.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

bool Node::asInt64(std::int64_t& out) const {
  return kind_ == Kind::Number && isWholeLiteral(text_) && text::parseInt64(text_, out);
}

bool Node::asUint64(std::uint64_t& out) const {
  if (kind_ != Kind::Number || text_.empty() || text_[0] < '0' || text_[0] > '9') return false;
  const char* end = text_.data() + text_.size();
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text_.data(), end, value);
  if (ec != std::errc() || ptr != end) return false;
  out = value;
  return true;
}

bool Node::asDouble(double& out) const {
  return kind_ == Kind::Number && text::parseDouble(text_, out);
}

// ---------------------------------------------------------------------------------------------
// Parsing

namespace {

// A byte as it appears in syntax error texts: 'x', '\n', '\x01', '"', '\''.
std::string quoteChar(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\'':
      return "'\\''";
    case '"':
      return "'\"'";
    case '\\':
      return "'\\\\'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) return std::string("'\\x") + kHex[c >> 4] + kHex[c & 15] + "'";
  if (c < 0x80) return std::string("'") + static_cast<char>(c) + "'";
  // A byte above 0x7F is shown as the character U+0080..U+00FF: escaped when it is a control
  // or format character or the no-break space, else as itself in UTF-8.
  if (c <= 0xA0 || c == 0xAD) return std::string("'\\u00") + kHex[c >> 4] + kHex[c & 15] + "'";
  return std::string("'") + static_cast<char>(0xC0 | (c >> 6)) + static_cast<char>(0x80 | (c & 0x3F)) + "'";
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that stand for themselves inside a string: ASCII other than controls, '"' and '\'.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// One pass over the text that checks it, builds what is kept and, on the first fault, words it
// from where it stands ("invalid character 'x' after array element"). Each step returns false
// once the text is known to be invalid. A null target means the value is checked and skipped:
// nothing of it is stored, so a huge member a record does not have costs no memory. Containers
// nest at most kMaxDepth deep.
class Parser {
 public:
  Parser(std::string_view text, Ending ending)
      : p_(text.data()), end_(text.data() + text.size()), ending_(ending) {}

  Result<Node> run(const Shape* shape) {
    Node root;
    skipBlanks();
    if (p_ == end_ && ending_ == Ending::IgnoreRest) return base::fail("EOF");
    if (!value(&root, shape)) return base::fail(std::move(error_));
    if (ending_ == Ending::OnlyBlanks) {
      skipBlanks();
      if (p_ != end_) {
        fail("after top-level value");
        return base::fail(std::move(error_));
      }
    }
    return root;
  }

 private:
  bool fail(std::string_view context) {
    error_ = "invalid character " + quoteChar(static_cast<unsigned char>(*p_)) + " " + std::string(context);
    return false;
  }
  bool failEnd() {
    error_ = ending_ == Ending::OnlyBlanks ? "unexpected end of JSON input" : "unexpected EOF";
    return false;
  }
  void skipBlanks() {
    while (p_ != end_ && isBlank(*p_)) ++p_;
  }

  using Items = std::vector<Node>;
  using Members = std::vector<std::pair<std::string, Node>>;

  // An array or object whose closing bracket has not come yet. `out` is where it goes once
  // closed (null: it is being skipped); with a shape, only the members whose key matches one
  // of its fields are built, and an array where a record is expected matters only by its kind,
  // so its elements are checked but not kept.
  struct Open {
    bool object;
    Node* out;
    const Shape* shape;
    Items items;
    Members members;
  };

  // The value that starts at p_ (after blanks), into `out`. Containers are kept on open_
  // rather than on the call stack, so nesting costs no stack whatever its depth.
  bool value(Node* out, const Shape* shape) {
    for (;;) {
      skipBlanks();
      if (p_ == end_) return failEnd();
      const char c = *p_;
      if (c == '{' || c == '[') {
        if (open_.size() >= detail::kMaxDepth) return fail("exceeded max depth");
        ++p_;
        open_.push_back(Open{c == '{', out, shape, {}, {}});
        skipBlanks();
        if (p_ == end_ || *p_ != (c == '{' ? '}' : ']')) {
          if (!next(out, shape)) return false;
          continue;  // the container's first value
        }
        ++p_;
        close();
      } else if (!scalar(out)) {
        return false;
      }
      // A value ended: close what ends with it, then go on with the next value, if any.
      for (;;) {
        if (open_.empty()) return true;
        skipBlanks();
        if (p_ == end_) return failEnd();
        const bool object = open_.back().object;
        if (*p_ == (object ? '}' : ']')) {
          ++p_;
          close();
          continue;
        }
        if (*p_ != ',') return fail(object ? "after object key:value pair" : "after array element");
        ++p_;
        if (!next(out, shape)) return false;
        break;
      }
    }
  }

  // Where the innermost container's next value goes: a fresh element, or, in an object, after
  // its key and colon, the member that key names (null when it is not kept).
  bool next(Node*& out, const Shape*& shape) {
    Open& top = open_.back();
    out = nullptr;
    shape = nullptr;
    if (!top.object) {
      if (top.out != nullptr && top.shape == nullptr) out = &top.items.emplace_back();
      return true;
    }
    skipBlanks();
    if (p_ == end_) return failEnd();
    if (*p_ != '"') return fail("looking for beginning of object key string");
    std::string key;
    if (!string(top.out != nullptr ? &key : nullptr)) return false;
    skipBlanks();
    if (p_ == end_) return failEnd();
    if (*p_ != ':') return fail("after object key");
    ++p_;
    if (top.out == nullptr) return true;
    if (top.shape != nullptr) {
      const ShapeField* field = findField(*top.shape, key);
      if (field == nullptr) return true;
      shape = field->inner;
    }
    out = &top.members.emplace_back(std::move(key), Node()).second;
    return true;
  }

  void close() {
    Open& top = open_.back();
    if (top.out != nullptr) {
      *top.out =
          top.object ? Node::makeObject(std::move(top.members)) : Node::makeArray(std::move(top.items));
    }
    open_.pop_back();
  }

  bool scalar(Node* out) {
    switch (*p_) {
      case '"':
        return stringValue(out);
      case 't':
        return literal("true", out);
      case 'f':
        return literal("false", out);
      case 'n':
        return literal("null", out);
      default:
        if (*p_ == '-' || isDigit(*p_)) return number(out);
        return fail("looking for beginning of value");
    }
  }

  bool stringValue(Node* out) {
    if (out == nullptr) return string(nullptr);
    std::string s;
    if (!string(&s)) return false;
    *out = Node::makeString(std::move(s));
    return true;
  }

  // Passes the plain bytes at p_, eight at a time while none of the eight needs a look: a word
  // is passed when it holds no byte below 0x20, no '"', no '\\' and no byte from 0x80 up.
  void skipPlain() {
    constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
    while (end_ - p_ >= 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, p_, sizeof w);
      const std::uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
      const std::uint64_t control = (w - kOnes * 0x20) & ~w;
      if (((control | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | w) & kHighs) != 0)
        break;
      p_ += 8;
    }
    while (p_ != end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
  }

  // A string from its opening quote; bytes that are not valid UTF-8 become U+FFFD.
  bool string(std::string* out) {
    ++p_;
    const char* run = p_;  // start of the bytes not yet copied
    auto flush = [&] {
      if (out != nullptr) out->append(run, p_);
    };
    for (;;) {
      skipPlain();
      if (p_ == end_) return failEnd();
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        flush();
        ++p_;
        return true;
      }
      if (c == '\\') {
        flush();
        if (!escape(out)) return false;
        run = p_;
        continue;
      }
      if (c < 0x20) return fail("in string literal");
      const std::size_t n = base::text::utf8SequenceLength(reinterpret_cast<const unsigned char*>(p_),
                                                           reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) {
        flush();
        if (out != nullptr) out->append(kReplacement);
        run = ++p_;
      } else {
        p_ += n;
      }
    }
  }

  bool escape(std::string* out) {
    ++p_;
    if (p_ == end_) return failEnd();
    char plain = 0;
    switch (*p_) {
      case '"':
      case '\\':
      case '/':
        plain = *p_;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        return unicodeEscape(out);
      default:
        return fail("in string escape code");
    }
    ++p_;
    if (out != nullptr) *out += plain;
    return true;
  }

  // The four hex digits of "\uXXXX", p_ at the first one.
  bool hex4(std::uint32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ == end_) return failEnd();
      const int v = hexValue(*p_);
      if (v < 0) return fail("in \\u hexadecimal character escape");
      unit = unit * 16 + static_cast<std::uint32_t>(v);
    }
    return true;
  }

  // A UTF-16 surrogate half that is not part of a pair reads as U+FFFD.
  bool unicodeEscape(std::string* out) {
    ++p_;
    std::uint32_t unit = 0;
    if (!hex4(unit)) return false;
    std::uint32_t cp = unit;
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      cp = 0xFFFD;
      std::uint32_t low = 0;
      if (unit <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && lowSurrogateAt(p_ + 2, low)) {
        cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        p_ += 6;
      }
    }
    if (out != nullptr) text::appendUtf8(*out, cp);
    return true;
  }

  static bool lowSurrogateAt(const char* p, std::uint32_t& low) {
    low = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = hexValue(p[i]);
      if (v < 0) return false;
      low = low * 16 + static_cast<std::uint32_t>(v);
    }
    return low >= 0xDC00 && low <= 0xDFFF;
  }

  // A number literal is kept as written; the binding converts it exactly to its target.
  bool number(Node* out) {
    const char* start = p_;
    if (*p_ == '-') {
      ++p_;
      if (p_ == end_) return failEnd();
      if (!isDigit(*p_)) return fail("in numeric literal");
    }
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return failEnd();
      if (!isDigit(*p_)) return fail("after decimal point in numeric literal");
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return failEnd();
      if (!isDigit(*p_)) return fail("in exponent of numeric literal");
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    if (out != nullptr) *out = Node::makeNumber(std::string(start, p_));
    return true;
  }

  bool literal(std::string_view word, Node* out) {
    for (std::size_t i = 1; i < word.size(); ++i) {
      ++p_;
      if (p_ == end_) return failEnd();
      if (*p_ != word[i]) {
        return fail("in literal " + std::string(word) + " (expecting " +
                    quoteChar(static_cast<unsigned char>(word[i])) + ")");
      }
    }
    ++p_;
    if (out != nullptr) *out = word == "null" ? Node::makeNull() : Node::makeBool(word == "true");
    return true;
  }

  static const ShapeField* findField(const Shape& shape, std::string_view key) {
    for (const ShapeField& f : shape.fields) {
      if (f.key == key || text::equalFold(f.key, key)) return &f;
    }
    return nullptr;
  }

  const char* p_;
  const char* end_;
  Ending ending_;
  std::string error_;
  std::vector<Open> open_;
};

Result<Node> parseShaped(std::string_view text, Ending ending, const Shape* shape) {
  return Parser(text, ending).run(shape);
}

}  // namespace

Result<Node> parse(std::string_view text, Ending ending) {
  return parseShaped(text, ending, nullptr);
}

Result<Node> parse(std::string_view text, Ending ending, const Shape& shape) {
  return parseShaped(text, ending, &shape);
}

// ---------------------------------------------------------------------------------------------
// Binding

namespace detail {

Result<Node> parse(std::string_view text, Ending ending, const Shape* shape) {
  return parseShaped(text, ending, shape);
}

bool equalFolded(std::string_view a, std::string_view b) {
  return text::equalFold(a, b);
}

Error describe(const Mismatch& m) {
  std::string where =
      m.record.empty() ? "value" : "field " + std::string(m.record) + "." + std::string(m.key);
  return Error("json: cannot unmarshal " + m.found + " into " + where + " of type " + m.type);
}

namespace {

std::string_view kindName(const Node& n) {
  switch (n.kind()) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return "bool";
    case Node::Kind::Number:
      return "number";
    case Node::Kind::String:
      return "string";
    case Node::Kind::Array:
      return "array";
    case Node::Kind::Object:
      return "object";
  }
  return "value";
}

// Reads a value of one scalar kind: a null leaves `out` as it is, another kind fails, and so
// does a number that `convert` cannot take.
template <class T, class Convert>
Bound bindScalar(const Node& n, Node::Kind kind, T& out, Convert convert) {
  if (n.kind() == kind) {
    if (convert(n, out)) return {};
    return base::unexpected(Mismatch{"number " + n.text(), typeName<T>(), {}, {}});
  }
  if (n.isNull()) return {};
  return base::unexpected(kindMismatch(n, typeName<T>()));
}

}  // namespace

Mismatch kindMismatch(const Node& n, std::string type) {
  return Mismatch{std::string(kindName(n)), std::move(type), {}, {}};
}

Bound bind(const Node& n, std::string& out) {
  return bindScalar(n, Node::Kind::String, out, [](const Node& v, std::string& o) {
    o = v.text();
    return true;
  });
}

Bound bind(const Node& n, bool& out) {
  return bindScalar(n, Node::Kind::Bool, out, [](const Node& v, bool& o) {
    o = v.boolean();
    return true;
  });
}

Bound bind(const Node& n, std::int64_t& out) {
  return bindScalar(n, Node::Kind::Number, out, [](const Node& v, std::int64_t& o) { return v.asInt64(o); });
}

Bound bind(const Node& n, int& out) {
  return bindScalar(n, Node::Kind::Number, out, [](const Node& v, int& o) {
    std::int64_t wide = 0;
    if (!v.asInt64(wide) || wide < std::numeric_limits<int>::min() ||
        wide > std::numeric_limits<int>::max()) {
      return false;
    }
    o = static_cast<int>(wide);
    return true;
  });
}

Bound bind(const Node& n, std::uint64_t& out) {
  return bindScalar(n, Node::Kind::Number, out,
                    [](const Node& v, std::uint64_t& o) { return v.asUint64(o); });
}

Bound bind(const Node& n, double& out) {
  return bindScalar(n, Node::Kind::Number, out, [](const Node& v, double& o) { return v.asDouble(o); });
}

Bound bind(const Node& n, Raw& out) {
  out.node = std::make_shared<const Node>(n);
  return {};
}

Bound bind(const Node& n, Node& out) {
  out = n;
  return {};
}

}  // namespace detail

}  // namespace json

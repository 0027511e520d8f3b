// Reading JSON: parsing into Nodes and binding Nodes to C++ values.

#include <cxxabi.h>

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_detail.h"
#include "base/text.h"

namespace base::json {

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

// Replaces, in place, each byte that does not start a valid UTF-8 sequence with U+FFFD.
void replaceInvalidUtf8(std::string& s) {
  const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = begin + s.size();
  const auto* p = begin;
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = detail::utf8SequenceLength(p, end);
    if (n == 0) break;
    p += n;
  }
  if (p == end) return;  // the common case: nothing to replace, nothing copied
  std::string fixed(s.data(), p - begin);
  fixed.reserve(s.size() + 16);
  while (p < end) {
    const std::size_t n = *p < 0x80 ? 1 : detail::utf8SequenceLength(p, end);
    if (n == 0) {
      fixed += "\xEF\xBF\xBD";
      ++p;
    } else {
      fixed.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  s = std::move(fixed);
}

// Builds the Node tree from the parser's events. Containers under construction live on an
// explicit stack, so building never recurses. With a shape, values the shape does not keep are
// skipped: their events only count nesting, and nothing of them is stored.
class Builder {
 public:
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();

  // `parsed` is the buffer handed to the parser and `original` the caller's text. They differ
  // only when the parser had to be given a patched copy of the same length (see parse below);
  // number literals are then taken from the original at the same offsets.
  Builder(std::string_view parsed, std::string_view original, const Shape* shape)
      : parsed_(parsed.data()), original_(original.data()), next_(shape) {}

  Node takeRoot() { return std::move(root_); }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  bool on_array_begin(boost::json::error_code&) {
    if (enterSkipped(Node::Kind::Array)) return true;
    stack_.emplace_back().object = false;
    return true;
  }
  bool on_array_end(std::size_t, boost::json::error_code&) {
    if (leaveSkipped()) return true;
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    put(Node::makeArray(std::move(f.items)));
    return true;
  }
  bool on_object_begin(boost::json::error_code&) {
    if (enterSkipped(Node::Kind::Object)) return true;
    Frame& f = stack_.emplace_back();
    f.object = true;
    f.shape = std::exchange(next_, nullptr);
    return true;
  }
  bool on_object_end(std::size_t, boost::json::error_code&) {
    if (leaveSkipped()) return true;
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    put(Node::makeObject(std::move(f.members)));
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (!skipping()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (skipScalar()) return true;
    put(Node::makeString(finishText(s)));
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (skipDepth_ == 0) text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (skipDepth_ > 0) return true;
    Frame& f = stack_.back();
    f.key = finishText(s);
    if (f.shape != nullptr) {
      const ShapeField* field = findField(*f.shape, f.key);
      if (field == nullptr) {
        skipNext_ = true;
      } else {
        next_ = field->inner;
      }
    }
    return true;
  }

  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    if (numberStart_ == nullptr) numberStart_ = s.data();
    return true;
  }
  bool on_int64(std::int64_t, boost::json::string_view s, boost::json::error_code&) { return number(s); }
  bool on_uint64(std::uint64_t, boost::json::string_view s, boost::json::error_code&) { return number(s); }
  bool on_double(double, boost::json::string_view s, boost::json::error_code&) { return number(s); }

  bool on_bool(bool b, boost::json::error_code&) {
    if (skipScalar()) return true;
    put(Node::makeBool(b));
    return true;
  }
  bool on_null(boost::json::error_code&) {
    if (skipScalar()) return true;
    put(Node::makeNull());
    return true;
  }

 private:
  struct Frame {
    bool object = false;
    const Shape* shape = nullptr;  // members to keep, when this object is read as a record
    std::vector<Node> items;
    std::vector<std::pair<std::string, Node>> members;
    std::string key;  // the key of the member whose value comes next
  };

  static const ShapeField* findField(const Shape& shape, std::string_view key) {
    for (const ShapeField& f : shape.fields) {
      if (f.key == key || text::equalFold(f.key, key)) return &f;
    }
    return nullptr;
  }

  bool skipping() const { return skipDepth_ > 0 || skipNext_; }

  // A scalar value: dropped when inside a skipped value or the value of a skipped member.
  bool skipScalar() {
    next_ = nullptr;
    if (skipDepth_ > 0) return true;
    return std::exchange(skipNext_, false);
  }

  // A container begins. It is skipped whole when it lies inside a skipped value, when it is the
  // value of a member the shape does not keep, or when it is an array where a record is
  // expected (then an empty array stands for it, since only its kind matters).
  bool enterSkipped(Node::Kind kind) {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    if (std::exchange(skipNext_, false)) {
      skipDepth_ = 1;
      standIn_ = false;
      next_ = nullptr;
      return true;
    }
    if (kind == Node::Kind::Array && next_ != nullptr) {
      skipDepth_ = 1;
      standIn_ = true;
      next_ = nullptr;
      return true;
    }
    return false;
  }

  bool leaveSkipped() {
    if (skipDepth_ == 0) return false;
    if (--skipDepth_ == 0 && std::exchange(standIn_, false)) put(Node::makeArray({}));
    return true;
  }

  void put(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return;
    }
    Frame& f = stack_.back();
    if (f.object) {
      f.members.emplace_back(std::move(f.key), std::move(n));
      f.key = std::string();
    } else {
      f.items.push_back(std::move(n));
    }
  }

  // The whole text of a string or key: earlier parts plus the last one, bad bytes replaced.
  std::string finishText(boost::json::string_view last) {
    std::string s;
    if (text_.empty()) {
      s.assign(last.data(), last.size());
    } else {
      text_.append(last.data(), last.size());
      s = std::move(text_);
      text_ = std::string();
    }
    replaceInvalidUtf8(s);
    return s;
  }

  bool number(boost::json::string_view last) {
    const char* start = numberStart_ != nullptr ? numberStart_ : last.data();
    numberStart_ = nullptr;
    if (skipScalar()) return true;
    const std::size_t length = static_cast<std::size_t>(last.data() + last.size() - start);
    put(Node::makeNumber(std::string(original_ + (start - parsed_), length)));
    return true;
  }

  const char* parsed_;
  const char* original_;
  std::vector<Frame> stack_;
  Node root_;
  std::string text_;  // parts of the string or key being read
  const char* numberStart_ = nullptr;
  const Shape* next_;          // the shape of the value that comes next, if it is a record
  bool skipNext_ = false;      // the value that comes next belongs to a member not kept
  std::size_t skipDepth_ = 0;  // open containers of the value being skipped
  bool standIn_ = false;       // the value being skipped leaves an empty array behind
};

struct Attempt {
  bool ok = false;
  Node root;
  std::size_t consumed = 0;  // bytes taken by the value and the blanks after it
  boost::json::error_code ec;
};

Attempt runParser(std::string_view parsed, std::string_view original, const Shape* shape) {
  boost::json::parse_options options;
  options.max_depth = detail::kMaxDepth;
  options.allow_invalid_utf8 = true;  // bad bytes are replaced by the builder
  boost::json::basic_parser<Builder> parser(options, parsed, original, shape);
  Attempt a;
  a.consumed = parser.write_some(false, parsed.data(), parsed.size(), a.ec);
  a.ok = !a.ec;
  if (a.ok) a.root = parser.handler().takeRoot();
  return a;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code unit of the escape "\uXXXX" at `at`, or -1 when there is none.
long escapeAt(std::string_view s, std::size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    if (!isHex(s[i])) return -1;
  }
  return std::strtol(std::string(s.substr(at + 2, 4)).c_str(), nullptr, 16);
}

// The parser declines two things that are valid JSON: an escaped UTF-16 surrogate half that is
// not part of a pair (read as U+FFFD), and an exponent too long for its integer arithmetic.
// This makes a copy of the same length that it accepts: each lone surrogate escape becomes
// \ufffd and the digits of each long exponent become zeros (number literals are taken from the
// caller's text at the same offsets, so their values are unaffected).
std::string patchForParser(std::string_view text) {
  std::string out(text);
  bool inString = false;
  std::size_t i = 0;
  while (i < out.size()) {
    const char c = out[i];
    if (!inString) {
      if (c == '"') inString = true;
      if (c == 'e' || c == 'E') {
        std::size_t digits = i + 1;
        if (digits < out.size() && (out[digits] == '+' || out[digits] == '-')) ++digits;
        std::size_t end = digits;
        while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
        if (end - digits > 9) std::fill(out.begin() + digits, out.begin() + end, '0');
        i = end;
        continue;
      }
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      ++i;
    } else if (c != '\\') {
      ++i;
    } else if (const long unit = escapeAt(out, i); unit < 0xD800 || unit > 0xDFFF) {
      i += unit < 0 ? 2 : 6;
    } else if (const long next = escapeAt(out, i + 6); unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      i += 12;
    } else {
      out.replace(i, 6, "\\ufffd");
      i += 6;
    }
  }
  return out;
}

// The text of a syntax error the parser found, or of data after the value.
std::string describeFailure(std::string_view text, Ending ending, const boost::json::error_code& ec) {
  std::string message = detail::syntaxError(text, ending);
  if (!message.empty()) return message;
  return ec ? "invalid JSON: " + ec.message() : "invalid JSON";
}

Result<Node> parseShaped(std::string_view text, Ending ending, const Shape* shape) {
  try {
    Attempt a = runParser(text, text, shape);
    if (!a.ok) {
      if (std::string message = detail::syntaxError(text, ending); !message.empty()) return fail(message);
      const std::string patched = patchForParser(text);
      a = runParser(patched, text, shape);
      if (!a.ok) return fail(describeFailure(text, ending, a.ec));
    }
    if (ending == Ending::OnlyBlanks && a.consumed != text.size())
      return fail(describeFailure(text, ending, a.ec));
    return std::move(a.root);
  } catch (const std::exception& e) {
    return fail(std::string("read JSON: ") + e.what());
  }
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

Error typeMismatch(const Node& n, std::string_view type) {
  return Error("json: cannot unmarshal " + std::string(kindName(n)) + " into value of type " +
               std::string(type));
}

std::string unqualifiedTypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  if (name.find('<') != std::string::npos) return name;
  const std::size_t colons = name.rfind("::");
  return colons == std::string::npos ? name : name.substr(colons + 2);
}

}  // namespace detail

namespace {

// Reads a value of one scalar kind: a null leaves `out` as it is, another kind fails, and so
// does a number that `convert` cannot take.
template <class T, class Convert>
Status readScalar(const Node& n, Node::Kind kind, std::string_view type, T& out, Convert convert) {
  if (n.kind() == kind) {
    if (convert(n, out)) return {};
    return fail(
        Error("json: cannot unmarshal number " + n.text() + " into value of type " + std::string(type)));
  }
  if (n.isNull()) return {};
  return fail(detail::typeMismatch(n, type));
}

}  // namespace

Status readJson(const Node& n, std::string& out) {
  return readScalar(n, Node::Kind::String, "string", out, [](const Node& v, std::string& o) {
    o = v.text();
    return true;
  });
}

Status readJson(const Node& n, bool& out) {
  return readScalar(n, Node::Kind::Bool, "bool", out, [](const Node& v, bool& o) {
    o = v.boolean();
    return true;
  });
}

Status readJson(const Node& n, std::int64_t& out) {
  return readScalar(n, Node::Kind::Number, "int64", out,
                    [](const Node& v, std::int64_t& o) { return v.asInt64(o); });
}

Status readJson(const Node& n, int& out) {
  return readScalar(n, Node::Kind::Number, "int", out, [](const Node& v, int& o) {
    std::int64_t wide = 0;
    if (!v.asInt64(wide) || wide < std::numeric_limits<int>::min() ||
        wide > std::numeric_limits<int>::max()) {
      return false;
    }
    o = static_cast<int>(wide);
    return true;
  });
}

Status readJson(const Node& n, std::uint64_t& out) {
  return readScalar(n, Node::Kind::Number, "uint64", out,
                    [](const Node& v, std::uint64_t& o) { return v.asUint64(o); });
}

Status readJson(const Node& n, double& out) {
  return readScalar(n, Node::Kind::Number, "float64", out,
                    [](const Node& v, double& o) { return v.asDouble(o); });
}

Status readJson(const Node& n, Raw& out) {
  out.node = std::make_shared<const Node>(n);
  return {};
}

Status readJson(const Node& n, Node& out) {
  out = n;
  return {};
}

namespace {

// Keys are compared under simple case folding when no field name equals them exactly.
bool foldEqual(std::string_view a, std::string_view b) {
  return text::equalFold(a, b);
}

const Member* findMember(std::initializer_list<Member> members, std::string_view key) {
  for (const Member& m : members) {
    if (m.key() == key) return &m;
  }
  for (const Member& m : members) {
    if (foldEqual(m.key(), key)) return &m;
  }
  return nullptr;
}

// Names the record field in a type error that does not name one yet.
Error inField(const Error& e, std::string_view typeName, std::string_view key) {
  static constexpr std::string_view kPrefix = "json: cannot unmarshal ";
  static constexpr std::string_view kBare = " into value of type ";
  const std::string& t = e.text();
  const std::size_t at = t.find(kBare);
  if (!t.starts_with(kPrefix) || at == std::string::npos) return e;
  std::string named = t.substr(0, at) + " into field " + std::string(typeName) + "." + std::string(key) +
                      " of type " + t.substr(at + kBare.size());
  return Error(std::move(named));
}

}  // namespace

Status readObject(const Node& n, std::string_view typeName, std::initializer_list<Member> members) {
  if (n.isNull()) return {};
  if (n.kind() != Node::Kind::Object) return fail(detail::typeMismatch(n, typeName));
  for (const auto& [key, value] : n.members()) {
    const Member* m = findMember(members, key);
    if (m == nullptr) continue;
    if (auto st = m->read(value); !st) return fail(inField(st.error(), typeName, m->key()));
  }
  return {};
}

}  // namespace base::json

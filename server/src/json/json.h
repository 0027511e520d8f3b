#pragma once
// JSON, written and read.
//
// Writing produces the service's exact text form:
//   - compact (no blanks or line breaks), or indented by two blanks per level with one blank after
//     each colon, an empty array as [] and an empty object as {} (the gallery file's form);
//   - record members in the order of the record's field list, each either always written (field)
//     or left out when empty (omitEmpty: "", 0, false, absent or empty list, absent or empty map,
//     absent optional);
//   - map members (std::map<std::string, T>, Object) in ascending byte order of their keys;
//   - strings as UTF-8 with \" \\ \n \r \t \b \f, other controls as \u00XX, "<" ">" "&" as
//     \u003c \u003e \u0026, U+2028 U+2029 as \u2028 \u2029, and each byte that is not part of
//     valid UTF-8 as \ufffd; everything else as is;
//   - integers in decimal; reals in the shortest form that reads back to the same double, plain
//     when 0 or 1e-6 <= |v| < 1e21 (2.0 -> 2, 0.5 -> 0.5), else mantissa "e" sign exponent
//     without leading zeros (1e-7, 1e+21); a non-finite real makes the whole encoding fail.
//
// Reading is lenient about members and strict about types:
//   - an object's members are taken in document order; a key matches the field whose name equals
//     it exactly, else one whose name equals it under simple case folding; unmatched keys are
//     ignored; a later duplicate overwrites an earlier one;
//   - a missing member leaves its target untouched; so does a null, except that a null empties
//     a list or a map and resets an optional (a fresh target stays zero or absent either way);
//   - texts need JSON strings; whole numbers need a number literal without fraction or exponent
//     that fits the target (int64: -2^63..2^63-1); reals take any number literal and convert it
//     exactly (correct rounding; a literal too large for a double fails, one too small for it
//     reads as zero); flags need true or false; lists need arrays; records need objects. One
//     mismatch fails the whole read;
//   - invalid UTF-8 inside strings is accepted and each bad byte becomes U+FFFD;
//   - Ending::OnlyBlanks requires nothing but JSON white space after the value;
//     Ending::IgnoreRest stops after the first complete value and never looks at the rest.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace json {

// Results and errors are base's, under their short names.
using base::Error;
using base::fail;
using base::Result;
using base::Status;

// ---------------------------------------------------------------------------------------------
// Parsed documents

// One parsed JSON value. Numbers keep their literal text so that they can be converted exactly
// (or re-read leniently). Object members keep document order and duplicates.
class Node {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool boolean() const { return bool_; }
  // Number: the literal as written; String: the decoded text (UTF-8, bad bytes replaced).
  const std::string& text() const { return text_; }
  const std::vector<Node>& items() const { return items_; }
  const std::vector<std::pair<std::string, Node>>& members() const { return members_; }

  // Number helpers. Each returns false when the literal is not of that shape or out of range.
  bool asInt64(std::int64_t& out) const;    // no fraction, no exponent, fits int64
  bool asUint64(std::uint64_t& out) const;  // no sign, no fraction, no exponent, fits uint64
  bool asDouble(double& out) const;         // any literal, finite after correct rounding

  // Compact JSON text of this value (the service's text form).
  std::string toJson() const;

  // Construction (used by the parser and by tests).
  static Node makeNull();
  static Node makeBool(bool b);
  static Node makeNumber(std::string literal);
  static Node makeString(std::string s);
  static Node makeArray(std::vector<Node> items);
  static Node makeObject(std::vector<std::pair<std::string, Node>> members);

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<Node> items_;
  std::vector<std::pair<std::string, Node>> members_;
};

enum class Ending { OnlyBlanks, IgnoreRest };

// Parses one JSON value. Errors carry clear texts such as "unexpected end of JSON input" or
// "invalid character 'x' looking for beginning of value"; with Ending::IgnoreRest an empty or
// blank text gives "EOF" and a value cut short "unexpected EOF". Arrays and objects may nest
// 1000 deep; deeper fails with "invalid character '[' exceeded max depth".
Result<Node> parse(std::string_view text, Ending ending);

// What of a document to build, for reading a record out of outside input: of an object read as
// a record, only the members whose key matches a field (exactly or under simple case folding,
// as records match keys) are built; the others are checked for syntax and skipped, so a
// huge member the record does not have costs no memory. A field with an inner shape is itself
// read as a record. Where an object is expected and another kind comes, that value's kind is
// kept but its contents are not (binding only reports the kind). Decoding with a shape
// gives exactly what decoding without one gives, as long as the shape lists every field.
struct Shape;
struct ShapeField {
  std::string_view key;
  const Shape* inner = nullptr;  // null: the value is built whole
};
struct Shape {
  std::span<const ShapeField> fields;
};

Result<Node> parse(std::string_view text, Ending ending, const Shape& shape);

// A member kept as its parsed value (absent when the member is missing); null is kept as a
// present Null node.
struct Raw {
  std::shared_ptr<const Node> node;
  bool present() const { return node != nullptr; }
};

// ---------------------------------------------------------------------------------------------
// Records. A record type lists its JSON members once, next to its definition, in a function
// that argument-dependent lookup finds:
//
//   constexpr auto jsonFields(json::For<RangeInt>) {
//     using json::field;
//     return json::fields("RangeInt", field("min", &RangeInt::Min), field("max", &RangeInt::Max),
//                               json::omitEmpty("step", &RangeInt::Step));
//   }
//
// The writer writes the members in that order (an omitEmpty member is left out when empty, see
// isEmpty); the reader matches keys against the same list; decoding a record builds only the
// members the list has (see Shape). The name names the record in error texts.

template <class T>
struct For {};

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  bool omitEmpty;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member) {
  return {key, member, false};
}
template <class R, class T>
constexpr Field<R, T> omitEmpty(std::string_view key, T R::*member) {
  return {key, member, true};
}

template <class R, class... T>
struct Fields {
  std::string_view name;
  std::tuple<Field<R, T>...> list;
};

template <class R, class... T>
constexpr Fields<R, T...> fields(std::string_view name, Field<R, T>... list) {
  return {name, {list...}};
}

template <class T>
concept Record = requires {
  jsonFields(For<T>{});
};

// What decoding a record builds: its fields, each inner record (or optional record) as a record.
template <Record R>
const Shape& shapeOf();

// Parses `text` and binds it to `out`: a record (through its field list), std::string, bool,
// std::int64_t, int, std::uint64_t, double, std::vector<T>, std::optional<T> (engaged when the
// value is not null), std::map<std::string, T>, Raw or Node. A type mismatch fails with
// "json: cannot unmarshal <kind> into field <Record>.<key> of type <type>" (or "into value of
// type <type>" outside a record); a number the target cannot hold names its literal
// ("number 20.5"). On failure `out` may be partly filled; callers discard it.
template <class T>
Status decode(std::string_view text, T& out, Ending ending);
// The same binding for a document already parsed.
template <class T>
Status read(const Node& doc, T& out);

// ---------------------------------------------------------------------------------------------
// Writing

class Writer {
 public:
  enum class Style { Compact, Indented };
  explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& integer(std::int64_t v);
  Writer& unsignedInteger(std::uint64_t v);
  Writer& real(double v);  // non-finite: marks the writer failed
  Writer& boolean(bool b);
  Writer& null();
  // A value already encoded in the compact form, copied as is (re-indented in Indented style).
  Writer& raw(std::string_view json);

  template <class T>
  Writer& value(const T& v);
  template <class T>
  Writer& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }
  template <class T>
  Writer& fieldOmitEmpty(std::string_view k, const T& v);

  bool ok() const { return ok_; }
  void fail() { ok_ = false; }

 private:
  void separate();  // the comma and line break before a member or an element
  void beforeValue();
  Writer& open(char bracket);
  Writer& close(char bracket);
  std::string& out_;
  Style style_;
  bool ok_ = true;
  // One flag per open container: whether it already has a member/element. The innermost 64
  // are bits of a word, so writing allocates nothing; deeper levels continue in `deeper_`.
  bool topHasItems() const;
  void markTop();
  void push();
  void pop();
  std::uint64_t levels_ = 0;
  std::size_t depth_ = 0;
  std::vector<bool> deeper_;
  bool afterKey_ = false;
};

// Appends `s` as a quoted JSON string with the escapes above.
void appendQuoted(std::string& out, std::string_view s);
// Appends the text form of a real; returns false (appending nothing) when it is not finite.
bool appendReal(std::string& out, double v);

// A map from text to heterogeneous values, written with keys in ascending byte order. For the
// small answer objects of the API: Object().set("success", true).set("message", "Added").
class Object {
 public:
  template <class T>
  Object& set(std::string key, const T& v) {
    std::string encoded;
    Writer w(encoded);
    w.value(v);
    if (!w.ok()) ok_ = false;
    members_[std::move(key)] = std::move(encoded);
    return *this;
  }
  Object& setNull(std::string key) {
    members_[std::move(key)] = "null";
    return *this;
  }
  bool ok() const { return ok_; }
  const std::map<std::string, std::string>& members() const { return members_; }

 private:
  std::map<std::string, std::string> members_;  // key -> compact encoded value
  bool ok_ = true;
};

struct NullT {};
inline constexpr NullT null{};

void writeJson(Writer& w, std::string_view s);
inline void writeJson(Writer& w, const std::string& s) {
  writeJson(w, std::string_view(s));
}
inline void writeJson(Writer& w, const char* s) {
  writeJson(w, std::string_view(s));
}
void writeJson(Writer& w, bool b);
void writeJson(Writer& w, double v);
void writeJson(Writer& w, NullT);
void writeJson(Writer& w, const Object& o);
void writeJson(Writer& w, const Node& n);
void writeJson(Writer& w, const Raw& r);  // absent -> null
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) void writeJson(Writer& w, I v) {
  if constexpr (std::is_signed_v<I>)
    w.integer(v);
  else
    w.unsignedInteger(v);
}
template <class T>
void writeJson(Writer& w, const std::vector<T>& v);
template <class T>
void writeJson(Writer& w, const std::optional<T>& v);
template <class T>
void writeJson(Writer& w, const std::map<std::string, T>& m);
template <class T>
void writeJson(Writer& w, const std::shared_ptr<T>& p);  // nullptr -> null
template <Record R>
void writeJson(Writer& w, const R& r);  // the members of its field list, in order

// Emptiness for fieldOmitEmpty.
bool isEmpty(std::string_view s);
inline bool isEmpty(const std::string& s) {
  return s.empty();
}
inline bool isEmpty(const char* s) {
  return s == nullptr || *s == '\0';
}
inline bool isEmpty(bool b) {
  return !b;
}
inline bool isEmpty(double v) {
  return v == 0;
}
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) bool isEmpty(I v) {
  return v == 0;
}
template <class T>
bool isEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <class T>
bool isEmpty(const std::map<std::string, T>& m) {
  return m.empty();
}
template <class T>
bool isEmpty(const std::optional<T>& o);  // nullopt, or an engaged list/map that is empty
template <class T>
bool isEmpty(const std::shared_ptr<T>& p) {
  return p == nullptr;
}

// Whole-value encoders. std::nullopt when the value cannot be encoded (a non-finite real).
// No line feed is appended.
template <class T>
std::optional<std::string> encode(const T& v);
template <class T>
std::optional<std::string> encodeIndented(const T& v);

}  // namespace json

#include "json/impl.h"  // template definitions

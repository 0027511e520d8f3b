// Writing JSON in the service's text form.

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "json/detail.h"
#include "json/json.h"

namespace json {

namespace text = base::text;

namespace {

// Bytes below 0x80 that go out as they are inside a string.
constexpr std::array<bool, 128> kPlain = [] {
  // Bytes 0x20 to 0x7F start as plain, and then the quote, the backslash, '<', '>' and '&' are
  // taken back out, so control bytes and those five always go out escaped.
  std::array<bool, 128> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

void appendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
  }
}

// Indentation is two spaces per level, so depth 3 starts the line with six spaces.
void newline(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(2 * depth, ' ');
}

// Appends compact JSON text re-indented as if written at nesting level `depth`: a line break
// after each opening bracket and comma, ": " after a key, and [] / {} for empty containers.
void appendIndented(std::string& out, std::string_view json, std::size_t depth) {
  // inString and escaped keep brackets, commas and colons inside string literals from being
  // treated as structure. open means a bracket was just written and nothing has followed it yet,
  // so an empty container stays [] or {}.
  bool inString = false, escaped = false, open = false;
  for (char c : json) {
    if (inString) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    // Whitespace outside strings is dropped, so text that is already indented is laid out again
    // rather than doubled.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // Depth only grows once a container turns out to be non-empty, and only those containers
    // shrink it on closing. For {"a":[1,2]} at depth 1 the output is {, then "a": [ at depth 2,
    // then 1, and 2 at depth 3, then ] at depth 2 and } at depth 1.
    if (open && c != '}' && c != ']') {
      open = false;
      newline(out, ++depth);
    }
    switch (c) {
      case '{':
      case '[':
        open = true;
        out += c;
        break;
      case ',':
        out += c;
        newline(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (open) {
          open = false;
        } else {
          newline(out, --depth);
        }
        out += c;
        break;
      case '"':
        inString = true;
        out += c;
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

// Plain bytes are not copied one by one: run marks where the pending uncopied stretch begins, and
// flush appends it in one piece before each escape and at the end.
void appendQuoted(std::string& out, std::string_view s) {
  // Reserves room for the unescaped text plus its quotes; escapes can still grow the string past
  // this.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;  // start of the bytes not yet copied
  auto flush = [&](const unsigned char* upTo) { out.append(reinterpret_cast<const char*>(run), upTo - run); };
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      if (kPlain[c]) {
        ++p;
        continue;
      }
      flush(p);
      appendEscape(out, c);
      run = ++p;
      continue;
    }
    const std::size_t n = base::text::utf8SequenceLength(p, end);
    if (n == 0) {
      flush(p);
      out += "\\ufffd";
      run = ++p;
    } else if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      // U+2028 and U+2029 end lines in JavaScript source, so they go out escaped.
      flush(p);
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      run = p += 3;
    } else {
      // Any other multi-byte sequence is left in the pending run and copied as it stands.
      p += n;
    }
  }
  flush(p);
  out += '"';
}

// to_chars gives the shortest digits that read back as the same double; they are laid out here
// rather than by to_chars' fixed format, which prints large whole numbers digit for digit
// (999999999999999868928 where the shortest form is 999999999999999900000).
bool appendReal(std::string& out, double v) {
  // For NaN or an infinity nothing is appended and false is returned; Writer::real turns this into
  // fail().
  if (!std::isfinite(v)) return false;
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return false;
  const std::string_view text(buf, end - buf);  // [-]d[.ddd]e(+|-)dd
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  int exponent = 0;
  std::string_view exponentText = text.substr(e + 1);
  if (exponentText.front() == '+') exponentText.remove_prefix(1);
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);

  if (negative) out += '-';
  const double magnitude = std::fabs(v);
  // Zero and magnitudes from 1e-6 up to below 1e21 are written without an exponent. Outside that
  // range the shortest mantissa is kept, e.g. 1.5e-7 gives "1.5e-7" and 1e21 gives "1e+21".
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    out += mantissa;
    out += exponent < 0 ? "e-" : "e+";
    char digits[8];
    const auto written = std::to_chars(digits, digits + sizeof digits, exponent < 0 ? -exponent : exponent);
    out.append(digits, written.ptr);
    return true;
  }
  // The mantissa "1.2345" yields "12345"; a single-digit mantissa has no point to skip.
  std::string significant;  // the digits without the point
  significant += mantissa.front();
  if (mantissa.size() > 2) significant.append(mantissa.substr(2));
  // 0.00125 comes as 1.25e-03: "0.", then two zeros, then "125".
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += significant;
    return true;
  }
  // 123.45 comes as 1.2345e+02, so 3 digits go before the point and the output is "123.45". 1e20
  // gives "1" followed by twenty zeros.
  const std::size_t whole = static_cast<std::size_t>(exponent) + 1;  // digits before the point
  if (significant.size() <= whole) {
    out += significant;
    out.append(whole - significant.size(), '0');
  } else {
    out.append(significant, 0, whole);
    out += '.';
    out.append(significant, whole);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Writer

// Nesting levels past the first 64 keep their flags in deeper_ (innermost last).
bool Writer::topHasItems() const {
  // The first 64 levels keep their flag as bit depth_-1 of levels_. Callers must only ask when
  // depth_ is above zero.
  return depth_ > 64 ? deeper_.back() : ((levels_ >> (depth_ - 1)) & 1u) != 0;
}

void Writer::markTop() {
  if (depth_ > 64) {
    deeper_.back() = true;
  } else {
    levels_ |= std::uint64_t{1} << (depth_ - 1);
  }
}

// The bit is cleared because an earlier sibling at the same depth may have left it set.
void Writer::push() {
  ++depth_;
  if (depth_ > 64) {
    deeper_.push_back(false);
  } else {
    levels_ &= ~(std::uint64_t{1} << (depth_ - 1));
  }
}

void Writer::pop() {
  if (depth_ > 64) deeper_.pop_back();
  --depth_;
}

// At depth 0 there are no siblings and so no comma. Otherwise a comma goes before every item but
// the first, and the indented style puts each item on its own line.
void Writer::separate() {
  if (depth_ == 0) return;
  if (topHasItems()) out_ += ',';
  markTop();
  if (style_ == Style::Indented) newline(out_, depth_);
}

// key() has already separated the member, so the value that follows it must not add a second
// comma.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  separate();
}

Writer& Writer::open(char bracket) {
  beforeValue();
  out_ += bracket;
  push();
  return *this;
}

// The flag is read before pop(), because pop() moves to the parent level. An empty container
// closes on the same line, and a non-empty one closes on a new line at the parent's depth.
Writer& Writer::close(char bracket) {
  const bool hadItems = depth_ > 0 && topHasItems();
  if (depth_ > 0) pop();
  if (hadItems && style_ == Style::Indented) newline(out_, depth_);
  out_ += bracket;
  return *this;
}

Writer& Writer::beginObject() {
  return open('{');
}
Writer& Writer::endObject() {
  return close('}');
}
Writer& Writer::beginArray() {
  return open('[');
}
Writer& Writer::endArray() {
  return close(']');
}

// A key counts as the item of its object; afterKey_ hands the separation over to the value that
// follows.
Writer& Writer::key(std::string_view k) {
  separate();
  appendQuoted(out_, k);
  out_ += style_ == Style::Indented ? ": " : ":";
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
  return *this;
}

Writer& Writer::integer(std::int64_t v) {
  beforeValue();
  char buf[24];
  // 24 bytes hold any 64-bit value with its sign, so the conversion cannot run out of room.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
  return *this;
}

Writer& Writer::unsignedInteger(std::uint64_t v) {
  beforeValue();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
  return *this;
}

Writer& Writer::real(double v) {
  beforeValue();
  if (!appendReal(out_, v)) fail();
  return *this;
}

Writer& Writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

// The text is inserted without being checked. In the indented style it is re-indented at the
// current depth so that it lines up with its surroundings.
Writer& Writer::raw(std::string_view json) {
  beforeValue();
  if (style_ == Style::Indented) {
    appendIndented(out_, json, depth_);
  } else {
    out_ += json;
  }
  return *this;
}

// ---------------------------------------------------------------------------------------------
// Built-in values

void writeJson(Writer& w, std::string_view s) {
  w.string(s);
}
void writeJson(Writer& w, bool b) {
  w.boolean(b);
}
void writeJson(Writer& w, double v) {
  w.real(v);
}
void writeJson(Writer& w, NullT) {
  w.null();
}

void writeJson(Writer& w, const Object& o) {
  // The members are written even after failure is marked; each one is already-encoded JSON passed
  // through raw().
  if (!o.ok()) w.fail();
  w.beginObject();
  for (const auto& [k, encoded] : o.members()) {
    w.key(k);
    w.raw(encoded);
  }
  w.endObject();
}

void writeJson(Writer& w, const Node& n) {
  switch (n.kind()) {
    case Node::Kind::Null:
      w.null();
      return;
    case Node::Kind::Bool:
      w.boolean(n.boolean());
      return;
    case Node::Kind::Number:
      // Numbers go through raw() with their original text, so digits are never re-rounded by
      // passing through a double.
      w.raw(n.text());
      return;
    case Node::Kind::String:
      w.string(n.text());
      return;
    case Node::Kind::Array:
      w.beginArray();
      for (const Node& item : n.items()) writeJson(w, item);
      w.endArray();
      return;
    case Node::Kind::Object:
      w.beginObject();
      for (const auto& [k, v] : n.members()) {
        w.key(k);
        writeJson(w, v);
      }
      w.endObject();
      return;
  }
}

void writeJson(Writer& w, const Raw& r) {
  // An absent value is written as null.
  if (r.present()) {
    writeJson(w, *r.node);
  } else {
    w.null();
  }
}

std::string Node::toJson() const {
  std::string out;
  Writer w(out);
  writeJson(w, *this);
  return out;
}

bool isEmpty(std::string_view s) {
  return s.empty();
}

}  // namespace json

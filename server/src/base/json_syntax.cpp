// Syntax error texts. The parser itself only says that and where it failed; this byte-at-a-time
// scanner runs over a text that failed to parse and names the first offending byte together with
// what was expected there. It runs only on the failure path, so it favours plainness over speed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_detail.h"

namespace base::json::detail {

namespace {

bool isBlank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// What the innermost open container expects after its current value.
enum class Container : std::uint8_t { ObjectKey, ObjectValue, ArrayValue };

enum class State : std::uint8_t {
  BeginValue,          // a value must start here
  BeginValueOrEmpty,   // after "[": a value or "]"
  BeginStringOrEmpty,  // after "{": a key or "}"
  BeginString,         // after "," in an object: a key
  EndValue,            // a value just ended
  EndTop,              // the top-level value ended
  InString,
  InStringEscape,
  InStringHex,  // inside \uXXXX; `hexLeft` digits still to come
  Negative,     // after "-"
  Digits,       // in the integer part, after a non-zero first digit
  Zero,         // after a leading "0" (or "-0")
  Dot,          // after the decimal point
  Fraction,
  ExponentMark,  // after "e" or "E"
  ExponentSign,  // after the exponent's sign
  Exponent,
  Literal,  // inside true, false or null; `literal` and `literalAt` say where
};

struct Scanner {
  State state = State::BeginValue;
  std::vector<Container> stack;
  std::string error;
  int hexLeft = 0;
  std::string_view literal;
  std::size_t literalAt = 0;
  bool endTop = false;

  // Records the error for byte `c` and returns false.
  bool fail(unsigned char c, std::string_view context) {
    error = "invalid character " + quoteChar(c) + " " + std::string(context);
    return false;
  }

  bool push(unsigned char c, Container container) {
    stack.push_back(container);
    if (stack.size() > kMaxDepth) return fail(c, "exceeded max depth");
    return true;
  }

  void pop() {
    stack.pop_back();
    if (stack.empty()) {
      state = State::EndTop;
      endTop = true;
    } else {
      state = State::EndValue;
    }
  }

  bool beginLiteral(std::string_view word) {
    state = State::Literal;
    literal = word;
    literalAt = 1;
    return true;
  }

  bool beginValue(unsigned char c) {
    if (isBlank(c)) return true;
    switch (c) {
      case '{':
        state = State::BeginStringOrEmpty;
        return push(c, Container::ObjectKey);
      case '[':
        state = State::BeginValueOrEmpty;
        return push(c, Container::ArrayValue);
      case '"':
        state = State::InString;
        return true;
      case '-':
        state = State::Negative;
        return true;
      case '0':
        state = State::Zero;
        return true;
      case 't':
        return beginLiteral("true");
      case 'f':
        return beginLiteral("false");
      case 'n':
        return beginLiteral("null");
      default:
        break;
    }
    if (c >= '1' && c <= '9') {
      state = State::Digits;
      return true;
    }
    return fail(c, "looking for beginning of value");
  }

  bool beginString(unsigned char c) {
    if (isBlank(c)) return true;
    if (c == '"') {
      state = State::InString;
      return true;
    }
    return fail(c, "looking for beginning of object key string");
  }

  bool endValue(unsigned char c) {
    if (stack.empty()) {
      state = State::EndTop;
      endTop = true;
      return endOfTop(c);
    }
    if (isBlank(c)) {
      state = State::EndValue;
      return true;
    }
    switch (stack.back()) {
      case Container::ObjectKey:
        if (c == ':') {
          stack.back() = Container::ObjectValue;
          state = State::BeginValue;
          return true;
        }
        return fail(c, "after object key");
      case Container::ObjectValue:
        if (c == ',') {
          stack.back() = Container::ObjectKey;
          state = State::BeginString;
          return true;
        }
        if (c == '}') {
          pop();
          return true;
        }
        return fail(c, "after object key:value pair");
      case Container::ArrayValue:
        if (c == ',') {
          state = State::BeginValue;
          return true;
        }
        if (c == ']') {
          pop();
          return true;
        }
        return fail(c, "after array element");
    }
    return fail(c, "");
  }

  bool endOfTop(unsigned char c) { return isBlank(c) || fail(c, "after top-level value"); }

  bool inLiteral(unsigned char c) {
    if (c != static_cast<unsigned char>(literal[literalAt])) {
      std::string context = "in literal " + std::string(literal) + " (expecting " +
                            quoteChar(static_cast<unsigned char>(literal[literalAt])) + ")";
      return fail(c, context);
    }
    if (++literalAt == literal.size()) state = State::EndValue;
    return true;
  }

  // Feeds one byte; false once the text is known to be invalid.
  bool step(unsigned char c) {
    switch (state) {
      case State::BeginValue:
        return beginValue(c);
      case State::BeginValueOrEmpty:
        if (isBlank(c)) return true;
        if (c == ']') return endValue(c);
        return beginValue(c);
      case State::BeginStringOrEmpty:
        if (isBlank(c)) return true;
        if (c == '}') {
          stack.back() = Container::ObjectValue;
          return endValue(c);
        }
        return beginString(c);
      case State::BeginString:
        return beginString(c);
      case State::EndValue:
        return endValue(c);
      case State::EndTop:
        return endOfTop(c);
      case State::InString:
        if (c == '"') {
          state = State::EndValue;
          return true;
        }
        if (c == '\\') {
          state = State::InStringEscape;
          return true;
        }
        return c >= 0x20 || fail(c, "in string literal");
      case State::InStringEscape:
        switch (c) {
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
          case '\\':
          case '/':
          case '"':
            state = State::InString;
            return true;
          case 'u':
            state = State::InStringHex;
            hexLeft = 4;
            return true;
          default:
            return fail(c, "in string escape code");
        }
      case State::InStringHex:
        if (!isHex(c)) return fail(c, "in \\u hexadecimal character escape");
        if (--hexLeft == 0) state = State::InString;
        return true;
      case State::Negative:
        if (c == '0') {
          state = State::Zero;
          return true;
        }
        if (c >= '1' && c <= '9') {
          state = State::Digits;
          return true;
        }
        return fail(c, "in numeric literal");
      case State::Digits:
        if (isDigit(c)) return true;
        [[fallthrough]];
      case State::Zero:
        if (c == '.') {
          state = State::Dot;
          return true;
        }
        if (c == 'e' || c == 'E') {
          state = State::ExponentMark;
          return true;
        }
        return endValue(c);
      case State::Dot:
        if (isDigit(c)) {
          state = State::Fraction;
          return true;
        }
        return fail(c, "after decimal point in numeric literal");
      case State::Fraction:
        if (isDigit(c)) return true;
        if (c == 'e' || c == 'E') {
          state = State::ExponentMark;
          return true;
        }
        return endValue(c);
      case State::ExponentMark:
        if (c == '+' || c == '-') {
          state = State::ExponentSign;
          return true;
        }
        [[fallthrough]];
      case State::ExponentSign:
        if (isDigit(c)) {
          state = State::Exponent;
          return true;
        }
        return fail(c, "in exponent of numeric literal");
      case State::Exponent:
        if (isDigit(c)) return true;
        return endValue(c);
      case State::Literal:
        return inLiteral(c);
    }
    return fail(c, "");
  }
};

bool hasNonBlank(std::string_view text) {
  for (char c : text) {
    if (!isBlank(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

// Reading a whole text: every byte must fit, and the end of the text must end the value.
std::string wholeTextError(std::string_view text) {
  Scanner s;
  for (char c : text) {
    if (!s.step(static_cast<unsigned char>(c))) return s.error;
  }
  if (s.endTop) return {};
  // The end of the text acts as one blank: it ends a number or fails a half-read literal.
  if (!s.step(' ')) return s.error;
  if (s.endTop) return {};
  return "unexpected end of JSON input";
}

// Reading one value off the front of a stream: the value ends at the byte that cannot belong
// to it (or at its closing bracket), and whatever follows is not examined.
std::string firstValueError(std::string_view text) {
  Scanner s;
  for (char c : text) {
    const bool ok = s.step(static_cast<unsigned char>(c));
    if (s.endTop) return {};
    if (!ok) return s.error;
  }
  if (s.step(' ') && s.endTop) return {};
  return hasNonBlank(text) ? "unexpected EOF" : "EOF";
}

}  // namespace

std::string syntaxError(std::string_view text, Ending ending) {
  return ending == Ending::OnlyBlanks ? wholeTextError(text) : firstValueError(text);
}

std::string quoteChar(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\'':
      return "'\\''";
    case '"':
      return "'\"'";
    case '\\':
      return "'\\\\'";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) return std::string("'\\x") + kHex[c >> 4] + kHex[c & 15] + "'";
  if (c < 0x80) return std::string("'") + static_cast<char>(c) + "'";
  // A byte above 0x7F is shown as the character U+0080..U+00FF: escaped when it is a control
  // or format character or the no-break space, else as itself in UTF-8.
  if (c < 0xA0 || c == 0xA0 || c == 0xAD) return std::string("'\\u00") + kHex[c >> 4] + kHex[c & 15] + "'";
  return std::string("'") + static_cast<char>(0xC0 | (c >> 6)) + static_cast<char>(0x80 | (c & 0x3F)) + "'";
}

}  // namespace base::json::detail

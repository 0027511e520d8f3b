/*
 * Builds one access-log line per answered request: the escaped peer, then the escaped method, path
 * and query in quotes, then the status, body bytes and elapsed milliseconds to three decimals. A
 * request with no method takes an early branch that writes a dash between the quotes and skips
 * path and query.
 */
#include "app/access_log.h"

#include <fmt/format.h>

namespace app {

namespace {

// Quotes and backslashes get a leading backslash; control bytes and bytes from 0x7f up become \xHH
// from the high and low nibbles, so a newline (0x0a) is written as \x0a.
void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : text) {
    // Widening to unsigned makes bytes above 0x7f compare as large values, not negative ones, so
    // they reach the \x branch.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

}  // namespace

std::string accessLogLine(const net::http::Answered& a) {
  std::string line = "access ";
  appendEscaped(line, a.peer);
  line += " \"";
  if (a.request.method.empty()) {
    // Refused before its request line was read whole (a malformed or timed-out head).
    line += "-\" ";
    fmt::format_to(std::back_inserter(line), "{} {} {:.3f}ms", a.status, a.bodyBytes,
                   std::chrono::duration<double, std::milli>(a.elapsed).count());
    return line;
  }
  appendEscaped(line, a.request.method);
  line += ' ';
  appendEscaped(line, a.request.rawPath);
  if (!a.request.rawQuery.empty()) {
    line += '?';
    appendEscaped(line, a.request.rawQuery);
  }
  const double ms = std::chrono::duration<double, std::milli>(a.elapsed).count();
  fmt::format_to(std::back_inserter(line), "\" {} {} {:.3f}ms", a.status, a.bodyBytes, ms);
  return line;
}

}  // namespace app

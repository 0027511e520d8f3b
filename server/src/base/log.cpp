#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "base/text.h"

namespace base::log {
namespace {

struct Output {
  std::mutex mu;
  Sink sink = nullptr;
  void* context = nullptr;
};

// Never destroyed, so threads still logging while the process exits find it intact.
Output& output() {
  static Output* out = new Output;
  return *out;
}

// The longest message a line carries (escapes included); a longer one is cut there and marked,
// so that the whole line stays under 8 KiB.
constexpr std::size_t kMaxMessageBytes = 7900;

// Appends `message` with every control character escaped, so that one call is one line whatever
// the message holds: C0 controls and DEL as \n, \r, \t or \xNN, C1 controls and the Unicode
// line and paragraph separators as \uNNNN, bytes that are not valid UTF-8 as \xNN. Printable
// text, backslashes included, is kept as it is. The message may come in parts: `start` is where
// its first part began in `out` and `total` its whole size. Stops once the message has taken
// kMaxMessageBytes and marks the cut; returns false then.
bool appendEscaped(std::string& out, std::string_view message, std::size_t start, std::size_t total) {
  const auto* p = reinterpret_cast<const unsigned char*>(message.data());
  const auto* end = p + message.size();
  char buf[8];
  while (p < end) {
    if (out.size() - start >= kMaxMessageBytes) {
      out += fmt::format(" [line cut: {} bytes in all]", total);
      return false;
    }
    const unsigned char c = *p;
    if (c >= 0x20 && c < 0x7F) {
      // A run of plain ASCII is copied at once.
      const std::size_t room = kMaxMessageBytes - (out.size() - start);
      const auto* q = p;
      while (q < end && *q >= 0x20 && *q < 0x7F && static_cast<std::size_t>(q - p) < room) ++q;
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(q - p));
      p = q;
      continue;
    }
    if (c < 0x80) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      }
      ++p;
      continue;
    }
    const std::size_t n = text::utf8SequenceLength(p, end);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++p;
      continue;
    }
    char32_t cp = 0;
    if (n == 2) cp = (static_cast<char32_t>(c & 0x1F) << 6) | (p[1] & 0x3F);
    if (n == 3)
      cp =
          (static_cast<char32_t>(c & 0x0F) << 12) | (static_cast<char32_t>(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
    }
    p += n;
  }
  return true;
}

std::string finish(std::string_view head, std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string text = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900,
                                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // The line feed that ends a message is the line's own; any other is escaped.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  const std::size_t start = text.size();
  const std::size_t total = head.size() + message.size();
  if (appendEscaped(text, head, start, total)) appendEscaped(text, message, start, total);
  text += '\n';
  return text;
}

// One write(2) per line, repeated only for what a partial write left over.
void writeAll(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void line(std::string_view message) {
  line({}, message);
}

void line(std::string_view head, std::string_view rest) {
  Output& out = output();
  // The clock is read under the lock too, so that lines appear in the order of their times.
  std::lock_guard lock(out.mu);
  const std::string text = finish(head, rest);
  if (out.sink != nullptr) {
    out.sink(text, out.context);
  } else {
    writeAll(text);
  }
}

void fatal(std::string_view message) {
  line(message);
  // _Exit skips static destructors, which other threads may still be using.
  std::_Exit(1);
}

void setSinkForTesting(Sink sink, void* context) {
  Output& out = output();
  std::lock_guard lock(out.mu);
  out.sink = sink;
  out.context = context;
}

}  // namespace base::log

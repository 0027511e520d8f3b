#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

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

std::string finish(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string text = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900,
                                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  text.append(message);
  if (text.back() != '\n') text += '\n';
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
  Output& out = output();
  // The clock is read under the lock too, so that lines appear in the order of their times.
  std::lock_guard lock(out.mu);
  const std::string text = finish(message);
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

#pragma once
// The process's one logger. Every line goes to standard error in one write:
//   "2025/03/07 14:05:09 " (local date and time) + message + "\n" (added when missing).
// There are no levels; warnings begin with "Warning: ". Secrets never reach the logger.

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace base::log {

void line(std::string_view message);
// The message head + rest, without joining them first: a large rest (a payload of many
// megabytes) is read only as far as the line shows it.
void line(std::string_view head, std::string_view rest);

template <class... Args>
void print(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

// Writes the line in full, then ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

// Tests may capture lines instead of writing them to standard error. A null sink restores
// standard error. The sink receives each finished line (prefix and line feed included).
using Sink = void (*)(std::string_view finishedLine, void* context);
void setSinkForTesting(Sink sink, void* context);

}  // namespace base::log

#pragma once
// Errors are values. An Error carries its message text and, when it wraps a lower layer's
// error, that error as its cause, so callers can still look at what went wrong underneath.

#include <expected>
#if !defined(__cpp_lib_expected)
#include "base/expected_compat.h"  // a library whose <expected> is blank for this compiler
#endif
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // "context: cause text", keeping the cause reachable through cause().
  static Error wrap(std::string_view context, Error cause) {
    Error e(std::string(context) + ": " + cause.text_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& text() const { return text_; }
  // The wrapped error, or nullptr when this error wraps nothing.
  const Error* cause() const { return cause_.get(); }
  bool contains(std::string_view needle) const { return text_.find(needle) != std::string::npos; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected(std::move(e));
}

}  // namespace base

#pragma once
// Errors are values. An Error carries its message text and, when it wraps a lower layer's
// error, that error as its cause, so callers can still look at what went wrong underneath.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/expected.h"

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
using Result = expected<T, Error>;
using Status = expected<void, Error>;

inline unexpected<Error> fail(std::string text) {
  return unexpected(Error(std::move(text)));
}
inline unexpected<Error> fail(Error e) {
  return unexpected(std::move(e));
}

}  // namespace base

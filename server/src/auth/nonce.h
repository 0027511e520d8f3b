#pragma once
// Sign-in nonces: random words the service hands out and accepts back once each, within their
// time. The interface is the whole contract, so that a store shared by several replicas can
// take the place of the in-process one.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace auth {

// How long an issued nonce can be used.
inline constexpr std::chrono::seconds kNonceLifetime{600};

// A fresh nonce: 24 letters and digits drawn uniformly from the kernel's random source
// (about 143 bits).
std::string newNonce();

class NonceStore {
 public:
  virtual ~NonceStore() = default;
  // Hands out a new nonce, valid for kNonceLifetime.
  virtual base::Result<std::string> issue() = 0;
  // True exactly once for a nonce this store issued and whose time has not run out.
  virtual bool consume(std::string_view nonce) = 0;
};

// The nonces of one process. Expired ones are dropped as new ones are issued; past `capacity`
// outstanding nonces the oldest are dropped too, so a flood of requests for nonces costs
// bounded memory (its own earlier nonces stop working, nobody else's sign-in does for long).
class MemoryNonceStore final : public NonceStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit MemoryNonceStore(std::size_t capacity = 100000, Clock clock = std::chrono::steady_clock::now);

  base::Result<std::string> issue() override;
  bool consume(std::string_view nonce) override;

 private:
  void dropExpired(std::chrono::steady_clock::time_point now);

  const std::size_t capacity_;
  const Clock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> expiry_;
  std::deque<std::string> order_;  // issue order: expiry order as well
};

}  // namespace auth

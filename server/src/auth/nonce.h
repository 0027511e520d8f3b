#pragma once
// Sign-in nonces: random words the service hands out and accepts back once each, within their
// time. The interface is the whole contract, so that a store shared by several replicas can
// take the place of the in-process one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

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

// Nonces that carry their own proof: the time they were issued, randomness, and a MAC over both
// under the sign-in secret. Issuing one stores nothing anywhere, so a flood of nonce requests
// grows nothing and pushes nobody's nonce out; any replica with the same secret accepts any
// replica's nonce. Only a nonce that was used is remembered (SpentNonces), until it would have
// expired, so that each signs in once.
class SpentNonces {
 public:
  virtual ~SpentNonces() = default;
  // Records `nonce` as used until `expiresAt` (Unix seconds). True when it had not been used;
  // false when it had, or when that cannot be told (a store out of reach refuses).
  virtual bool spend(std::string_view nonce, std::int64_t expiresAt, std::int64_t now) = 0;
};

// The used nonces of one process, each dropped once it would have expired. What it holds is
// bounded by the sign-ins of one nonce lifetime, each of which needed a valid signature.
class MemorySpentNonces final : public SpentNonces {
 public:
  bool spend(std::string_view nonce, std::int64_t expiresAt, std::int64_t now) override;
  std::size_t size();

 private:
  std::mutex mu_;
  std::unordered_set<std::string> spent_;
  std::multimap<std::int64_t, std::string> byExpiry_;
};

class SignedNonceStore final : public NonceStore {
 public:
  using WallClock = std::function<std::int64_t()>;  // Unix seconds
  SignedNonceStore(std::string secret, std::shared_ptr<SpentNonces> spent, WallClock now = nullptr);

  // 50 hex digits: issued time (10), randomness (16), MAC (24, 96 bits).
  base::Result<std::string> issue() override;
  // True once for a nonce whose MAC holds and whose time has not run out.
  bool consume(std::string_view nonce) override;

 private:
  std::string mac(std::string_view payload) const;

  const std::string secret_;
  const std::shared_ptr<SpentNonces> spent_;
  const WallClock now_;
};

}  // namespace auth

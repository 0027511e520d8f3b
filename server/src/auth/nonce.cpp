#include "auth/nonce.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace auth {

std::string newNonce() {
  static constexpr std::string_view kAlphabet =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  constexpr std::size_t kLength = 24;
  std::string out;
  std::array<std::uint8_t, 64> pool{};
  while (out.size() < kLength) {
    ssize_t got = getrandom(pool.data(), pool.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no randomness at all: handing out guessable nonces would be worse
    }
    for (ssize_t i = 0; i < got && out.size() < kLength; ++i) {
      // 248 = 4 * 62: bytes at or above it are skipped so that every letter is equally likely.
      if (pool[static_cast<std::size_t>(i)] < 248)
        out.push_back(kAlphabet[pool[static_cast<std::size_t>(i)] % 62]);
    }
  }
  return out;
}

MemoryNonceStore::MemoryNonceStore(std::size_t capacity, Clock clock)
    : capacity_(capacity == 0 ? 1 : capacity), clock_(std::move(clock)) {}

void MemoryNonceStore::dropExpired(std::chrono::steady_clock::time_point now) {
  while (!order_.empty()) {
    auto it = expiry_.find(order_.front());
    if (it != expiry_.end() && it->second > now && expiry_.size() < capacity_) break;
    if (it != expiry_.end()) expiry_.erase(it);
    order_.pop_front();
  }
}

base::Result<std::string> MemoryNonceStore::issue() {
  std::string nonce = newNonce();
  const auto now = clock_();
  std::lock_guard lock(mu_);
  dropExpired(now);
  expiry_.emplace(nonce, now + kNonceLifetime);
  order_.push_back(nonce);
  return nonce;
}

bool MemoryNonceStore::consume(std::string_view nonce) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  auto it = expiry_.find(std::string(nonce));
  if (it == expiry_.end()) return false;
  const bool live = it->second > now;
  expiry_.erase(it);  // its entry in order_ goes when it reaches the front
  return live;
}

}  // namespace auth

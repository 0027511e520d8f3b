#include "auth/nonce.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include <cryptopp/hmac.h>
#include <cryptopp/misc.h>
#include <cryptopp/sha.h>

#include "base/text.h"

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

namespace {

constexpr std::size_t kTimeDigits = 10, kRandomDigits = 16, kMacDigits = 24;
// A nonce issued by a replica whose clock runs ahead is still taken within this much.
constexpr std::int64_t kClockSkewSeconds = 60;

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool lowerHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

bool MemorySpentNonces::spend(std::string_view nonce, std::int64_t expiresAt, std::int64_t now) {
  std::lock_guard lock(mu_);
  while (!byExpiry_.empty() && byExpiry_.begin()->first <= now) {
    spent_.erase(byExpiry_.begin()->second);
    byExpiry_.erase(byExpiry_.begin());
  }
  if (!spent_.emplace(nonce).second) return false;
  byExpiry_.emplace(expiresAt, std::string(nonce));
  return true;
}

std::size_t MemorySpentNonces::size() {
  std::lock_guard lock(mu_);
  return spent_.size();
}

SignedNonceStore::SignedNonceStore(std::string secret, std::shared_ptr<SpentNonces> spent, WallClock now)
    : secret_(std::move(secret)), spent_(std::move(spent)), now_(now ? std::move(now) : WallClock(unixNow)) {}

std::string SignedNonceStore::mac(std::string_view payload) const {
  // Under its own label, so that no nonce can ever read as a session token's MAC or the reverse.
  const std::string labelled = "sign-in nonce " + std::string(payload);
  CryptoPP::HMAC<CryptoPP::SHA256> hmac(reinterpret_cast<const CryptoPP::byte*>(secret_.data()),
                                        secret_.size());
  std::array<CryptoPP::byte, CryptoPP::SHA256::DIGESTSIZE> digest{};
  hmac.CalculateDigest(digest.data(), reinterpret_cast<const CryptoPP::byte*>(labelled.data()),
                       labelled.size());
  return base::text::toHex(std::span<const std::uint8_t>(digest.data(), kMacDigits / 2));
}

base::Result<std::string> SignedNonceStore::issue() {
  std::array<std::uint8_t, kRandomDigits / 2> random{};
  for (std::size_t got = 0; got < random.size();) {
    const ssize_t n = getrandom(random.data() + got, random.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no randomness at all: handing out guessable nonces would be worse
    }
    got += static_cast<std::size_t>(n);
  }
  const std::uint64_t issued = static_cast<std::uint64_t>(now_());
  std::array<std::uint8_t, kTimeDigits / 2> time{};
  for (std::size_t i = 0; i < time.size(); ++i)
    time[i] = static_cast<std::uint8_t>(issued >> (8 * (time.size() - 1 - i)));
  const std::string payload = base::text::toHex(time) + base::text::toHex(random);
  return payload + mac(payload);
}

bool SignedNonceStore::consume(std::string_view nonce) {
  if (nonce.size() != kTimeDigits + kRandomDigits + kMacDigits || !lowerHex(nonce)) return false;
  const std::string_view payload = nonce.substr(0, kTimeDigits + kRandomDigits);
  const std::string expected = mac(payload);
  if (!CryptoPP::VerifyBufsEqual(reinterpret_cast<const CryptoPP::byte*>(expected.data()),
                                 reinterpret_cast<const CryptoPP::byte*>(nonce.data() + payload.size()),
                                 expected.size()))
    return false;
  std::int64_t issued = 0;
  for (char c : nonce.substr(0, kTimeDigits)) issued = issued * 16 + base::text::hexValue(c);
  const std::int64_t now = now_();
  const std::int64_t expiresAt = issued + kNonceLifetime.count();
  if (issued > now + kClockSkewSeconds || expiresAt <= now) return false;
  return spent_->spend(nonce, expiresAt, now);
}

}  // namespace auth

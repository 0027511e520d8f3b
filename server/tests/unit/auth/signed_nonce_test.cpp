#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "auth/nonce.h"

namespace {

using auth::MemorySpentNonces;
using auth::SignedNonceStore;

const std::string kSecret(40, 's');

struct Fixture {
  std::int64_t now = 1'800'000'000;
  std::shared_ptr<MemorySpentNonces> spent = std::make_shared<MemorySpentNonces>();
  SignedNonceStore store{kSecret, spent, [this] { return now; }};
};

TEST(SignedNonces, EachSignsInOnceWithinItsLifetime) {
  Fixture f;
  const std::string nonce = *f.store.issue();
  EXPECT_EQ(nonce.size(), 50u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(f.spent->size(), 0u);  // issuing stores nothing
  EXPECT_TRUE(f.store.consume(nonce));
  EXPECT_FALSE(f.store.consume(nonce));
  EXPECT_EQ(f.spent->size(), 1u);

  // Just inside its lifetime it is taken, at its end not.
  const std::string late = *f.store.issue();
  const std::string expired = *f.store.issue();
  f.now += auth::kNonceLifetime.count() - 1;
  EXPECT_TRUE(f.store.consume(late));
  f.now += 1;
  EXPECT_FALSE(f.store.consume(expired));
  // The used nonces are forgotten once they would have expired.
  f.now += 1;
  EXPECT_TRUE(f.store.consume(*f.store.issue()));
  EXPECT_EQ(f.spent->size(), 1u);
}

TEST(SignedNonces, AFloodPushesNoNonceOut) {
  Fixture f;
  std::vector<std::string> issued;
  for (int i = 0; i < 500; ++i) issued.push_back(*f.store.issue());
  EXPECT_TRUE(f.store.consume(issued.front()));
  EXPECT_TRUE(f.store.consume(issued.back()));
  EXPECT_EQ(f.spent->size(), 2u);
}

TEST(SignedNonces, OnlyTheServicesOwnAreTaken) {
  Fixture f;
  const std::string nonce = *f.store.issue();
  // Any one character changed, in the time, the randomness or the MAC.
  for (std::size_t at : {0u, 9u, 10u, 25u, 26u, 49u}) {
    std::string changed = nonce;
    changed[at] = changed[at] == '0' ? '1' : '0';
    EXPECT_FALSE(f.store.consume(changed)) << at;
  }
  for (const std::string& bad : {std::string(), nonce.substr(1), nonce + "0", std::string(50, 'g'), [&] {
                                   std::string upper = nonce;
                                   for (char& c : upper) c = static_cast<char>(std::toupper(c));
                                   return upper;
                                 }()})
    EXPECT_FALSE(f.store.consume(bad)) << bad;
  // Another secret's nonce is not ours.
  SignedNonceStore other(std::string(40, 't'), f.spent, [&] { return f.now; });
  EXPECT_FALSE(f.store.consume(*other.issue()));
  // One from a clock far ahead is refused; a minute's skew is allowed.
  f.now += 3600;
  const std::string ahead = *f.store.issue();
  f.now -= 3600;
  EXPECT_FALSE(f.store.consume(ahead));
  f.now += 30;
  const std::string skewed = *f.store.issue();
  f.now -= 30;
  EXPECT_TRUE(f.store.consume(skewed));
  EXPECT_TRUE(f.store.consume(nonce));
}

}  // namespace

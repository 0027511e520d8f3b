// Wallet signature pieces: Keccak-256, EIP-55 checksum case, signature reading and signer
// recovery, against published vectors and signatures made with libsecp256k1's signer.

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <cctype>
#include <string>
#include <vector>

#include "chain/eth.h"
#include "support/test_signer.h"

namespace chain {
namespace {

std::string hex(const Hash32& h) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : h) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

TEST(EthKeccak, MatchesPublishedDigests) {
  EXPECT_EQ(hex(keccak256("")), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(hex(keccak256("transfer(address,uint256)")).substr(0, 8), "a9059cbb");
  // personal_sign prefixes the decimal byte length: "hello world" is 11 bytes.
  EXPECT_EQ(personalMessageHash("hello world"), keccak256("\x19"
                                                          "Ethereum Signed Message:\n11hello world"));
}

TEST(EthChecksum, AcceptsExactlyTheEip55Vectors) {
  // The examples of EIP-55: all upper case, all lower case and mixed case.
  for (const char* good :
       {"0x52908400098527886E0F7030069857D2E4169EE7", "0x8617E340B3D01FA5F11F306F4090FD50E238070D",
        "0xde709f2102306220921060314715629080e2fb77", "0x27b1fdb04752bbc536007a920d24acb045561c26",
        "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
        "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb"}) {
    EXPECT_TRUE(isChecksumAddress(good)) << good;
  }
  for (const char* bad :
       {"0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed", "0x5AAEB6053F3E94C9B9A09F33669435E7EF1BEAED",
        "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAeD", "5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed",
        "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAe", "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAeg"}) {
    EXPECT_FALSE(isChecksumAddress(bad)) << bad;
  }
}

TEST(EthRecover, FindsTheSignerOfAPersonalMessage) {
  // The first development account of the common local chains; its address is published.
  const test::Key key = test::kDevKey;
  const std::string address = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
  // Signed by a wallet library for this key (RFC 6979 signatures are deterministic).
  EXPECT_EQ(recoverPersonalSigner(
                "hello world",
                "0xa461f509887bd19e312c0c58467ce8ff8e300d3c1a90b608a760c5b80318eaf15fe57c96f9175d6cd4d"
                "aad4663763baa7e78836e067d0163e9a2ccf2ff753f5b1b"),
            address);
  const std::string sig = test::signPersonal(key, "a message\nof two lines");
  EXPECT_EQ(sig.size(), 132u);
  EXPECT_EQ(recoverPersonalSigner("a message\nof two lines", sig), address);
  // The same signature over another text names some other key, or none.
  auto other = recoverPersonalSigner("a message\nof two lines!", sig);
  EXPECT_TRUE(!other || *other != address);
  // v as 0/1 works like 27/28.
  std::string zeroOne = sig;
  zeroOne.replace(130, 2, sig.substr(130) == "1b" ? "00" : "01");
  EXPECT_EQ(recoverPersonalSigner("a message\nof two lines", zeroOne), address);
  // Upper-case hex digits are hex too.
  std::string upper = "0x";
  for (char c : sig.substr(2))
    upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  EXPECT_EQ(recoverPersonalSigner("a message\nof two lines", upper), address);
}

TEST(EthSignature, RefusesMalformedAndMalleableForms) {
  const std::string sig = test::signPersonal(test::kDevKey, "text");
  ASSERT_TRUE(parseSignature(sig).has_value());
  struct Case {
    const char* name;
    std::string text;
  };
  std::string highS = test::highS(sig);
  const std::vector<Case> cases = {
      {"no 0x", sig.substr(2)},
      {"0X", "0X" + sig.substr(2)},
      {"truncated", sig.substr(0, 130)},
      {"one byte more", sig + "00"},
      {"not hex", sig.substr(0, 10) + "zz" + sig.substr(12)},
      {"v of 29", sig.substr(0, 130) + "1d"},
      {"v of 2", sig.substr(0, 130) + "02"},
      {"s in the upper half", highS},
      {"r of zero", "0x" + std::string(64, '0') + sig.substr(66)},
      {"s of the group order", sig.substr(0, 66) +
                                   "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141" +
                                   sig.substr(130)},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    auto address = recoverPersonalSigner("text", c.text);
    EXPECT_FALSE(address.has_value()) << c.name;
  }
  // The upper-half twin is a valid signature by the same key: refusing it is a choice, which
  // the library's own verification confirms.
  EXPECT_EQ(test::verifiesWithoutLowS(test::kDevKey, "text", highS), true);
}

}  // namespace
}  // namespace chain

// The public test vectors of a widely used sign-in library (server/tests/vectors/siwe, see its
// README) against this service's message grammar and signature recovery. Texts are read as
// they stand: the grammar does not depend on our domain, nonces or clock (those checks, with
// signatures made by a wallet library for our own keys, are the black-box test
// test_sign_in_vectors.py). Every negative vector must be refused for its own defect: each
// name maps to the cause the grammar gives, and a vector without an entry fails.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "auth/siwe.h"
#include "chain/eth.h"
#include "json/json.h"

namespace auth {
namespace {

using json::Node;

Node load(const std::string& file) {
  std::ifstream in(std::string(GALLERY_SOURCE_DIR) + "/server/tests/vectors/siwe/" + file);
  std::stringstream text;
  text << in.rdbuf();
  auto node = json::parse(text.str(), json::Ending::OnlyBlanks);
  EXPECT_TRUE(node.has_value()) << file;
  EXPECT_EQ(node ? node->kind() : Node::Kind::Null, Node::Kind::Object) << file;
  return node ? std::move(*node) : Node::makeObject({});
}

const Node* member(const Node& object, std::string_view key) {
  for (const auto& [name, value] : object.members())
    if (name == key) return &value;
  return nullptr;
}

// A member as text: strings decoded, numbers as written; nullopt when absent or null.
std::optional<std::string> text(const Node& object, std::string_view key) {
  const Node* v = member(object, key);
  if (v == nullptr || v->isNull()) return std::nullopt;
  return v->text();
}

std::optional<std::vector<std::string>> list(const Node& object, std::string_view key) {
  const Node* v = member(object, key);
  if (v == nullptr || v->isNull()) return std::nullopt;
  std::vector<std::string> out;
  for (const Node& item : v->items()) out.push_back(item.text());
  return out;
}

// The message text of a record of fields, laid out as the grammar (and the library's writer)
// lays it out.
std::string writeMessage(const Node& f) {
  std::string t;
  if (auto scheme = text(f, "scheme")) t += *scheme + "://";
  t += text(f, "domain").value_or("") + " wants you to sign in with your Ethereum account:\n" +
       text(f, "address").value_or("") + "\n\n";
  if (auto statement = text(f, "statement")) t += *statement + "\n";
  t += "\nURI: " + text(f, "uri").value_or("") + "\nVersion: " + text(f, "version").value_or("") +
       "\nChain ID: " + text(f, "chainId").value_or("") + "\nNonce: " + text(f, "nonce").value_or("") +
       "\nIssued At: " + text(f, "issuedAt").value_or("");
  if (auto v = text(f, "expirationTime")) t += "\nExpiration Time: " + *v;
  if (auto v = text(f, "notBefore")) t += "\nNot Before: " + *v;
  if (auto v = text(f, "requestId")) t += "\nRequest ID: " + *v;
  if (auto resources = list(f, "resources")) {
    t += "\nResources:";
    for (const std::string& r : *resources) t += "\n- " + r;
  }
  return t;
}

// Every field the vector names, against what the grammar read.
void expectFields(const SiweMessage& m, const Node& f, const std::string& name) {
  EXPECT_EQ(m.scheme, text(f, "scheme").value_or("")) << name;
  EXPECT_EQ(m.domain, text(f, "domain")) << name;
  EXPECT_EQ(m.address, text(f, "address")) << name;
  EXPECT_EQ(m.statement, text(f, "statement")) << name;
  EXPECT_EQ(m.uri, text(f, "uri")) << name;
  EXPECT_EQ(m.version, text(f, "version")) << name;
  EXPECT_EQ(m.chainId, text(f, "chainId")) << name;
  EXPECT_EQ(m.nonce, text(f, "nonce")) << name;
  EXPECT_EQ(m.issuedAt, text(f, "issuedAt")) << name;
  EXPECT_EQ(m.issuedAtMs, parseRfc3339(m.issuedAt)) << name;
  EXPECT_EQ(m.expirationTime, text(f, "expirationTime")) << name;
  EXPECT_EQ(m.notBefore, text(f, "notBefore")) << name;
  EXPECT_EQ(m.requestId, text(f, "requestId")) << name;
  EXPECT_EQ(m.resources, list(f, "resources")) << name;
}

TEST(SiweVectors, PositiveTextsGiveTheirFields) {
  const Node positive = load("parsing_positive.json");
  for (const auto& [name, v] : positive.members()) {
    auto m = parseSiweMessage(text(v, "message").value_or(""));
    ASSERT_TRUE(m.has_value()) << name << ": " << m.error().text();
    expectFields(*m, *member(v, "fields"), name);
  }
  // These name only the optional parts; among them the empty statement, three blank lines.
  const Node optional = load("valid_specification.json");
  for (const auto& [name, v] : optional.members()) {
    auto m = parseSiweMessage(text(v, "msg").value_or(""));
    ASSERT_TRUE(m.has_value()) << name << ": " << m.error().text();
    const Node& items = *member(v, "items");
    EXPECT_EQ(m->statement, text(items, "statement")) << name;
    EXPECT_EQ(m->requestId, text(items, "requestId")) << name;
    EXPECT_EQ(m->resources, list(items, "resources")) << name;
  }
}

// Each vector of `file` for which `causeOf` gives a cause (nullopt: not a negative one; empty:
// a negative one nobody has mapped yet, which fails) is refused with that cause.
void expectRefusals(
    const std::string& file, const std::function<std::string(const Node&)>& textOf,
    const std::function<std::optional<std::string>(const std::string&, const Node&)>& causeOf) {
  const Node vectors = load(file);
  EXPECT_FALSE(vectors.members().empty()) << file;
  for (const auto& [name, v] : vectors.members()) {
    const std::optional<std::string> cause = causeOf(name, v);
    if (!cause) continue;
    if (cause->empty()) {
      ADD_FAILURE() << file << ": no cause known for \"" << name << "\"";
      continue;
    }
    auto m = parseSiweMessage(textOf(v));
    ASSERT_FALSE(m.has_value()) << file << ": " << name;
    EXPECT_EQ(m.error().text(), *cause) << file << ": " << name;
  }
}

std::string lookup(const std::map<std::string, std::string>& causes, const std::string& key) {
  auto it = causes.find(key);
  return it == causes.end() ? std::string() : it->second;
}

TEST(SiweVectors, NegativeTextsAreRefusedForTheirDefect) {
  const std::string domain = "domain is malformed", uri = "URI line is missing or malformed",
                    version = "Version line is missing or not 1",
                    chain = "Chain ID line is missing or malformed",
                    nonce = "Nonce line is missing or malformed",
                    issued = "Issued At line is missing or malformed",
                    late = "unexpected line after the fields", resource = "resource line is malformed";
  const std::map<std::string, std::string> causes = {
      {"missing domain", domain},
      {"missing address", "address line is malformed"},
      {"missing uri", uri},
      {"missing version", version},
      {"missing chainId", chain},
      {"missing nonce", nonce},
      {"missing issuedAt", issued},
      {"out of order uri", uri},
      {"out of order version", version},
      {"out of order chainId", chain},
      {"out of order nonce", nonce},
      {"out of order issuedAt", issued},
      {"out of order expirationTime", late},
      {"out of order notBefore", late},
      {"out of order requestId", resource},
      {"out of order resources", resource},
      {"domain not RFC4501 authority", domain},
      {"address not EIP-55", "address is not in EIP-55 checksum form"},
      {"statement has line break", "no blank line after the statement"},
      {"uri is non-RFC 3986", uri},
      {"version not 1", version},
      {"not a valid chainId", chain},
      {"nonce with less then 8 chars", nonce},
      {"non-ISO 8601 issuedAt", issued},
      {"non-ISO 8601 expirationTime", "Expiration Time is malformed"},
      {"non-ISO 8601 notBefore", "Not Before is malformed"},
      {"resources not separated by line break", resource},
      {"first resource not-RFC 3986", resource},
      {"second resource is not-RFC3986", resource},
  };
  expectRefusals(
      "parsing_negative.json", [](const Node& v) { return v.text(); },
      [&](const std::string& name, const Node&) -> std::optional<std::string> {
        return lookup(causes, name);
      });
  // Every one breaks the URI grammar in the URI line (bad IPv4 and IPv6 forms, no scheme, blanks).
  expectRefusals(
      "invalid_uris.json", [](const Node& v) { return v.text(); },
      [&](const std::string&, const Node&) -> std::optional<std::string> { return uri; });
}

TEST(SiweVectors, MessageRecordsWrittenOutParseOrNameTheirDefect) {
  const std::map<std::string, std::string> causes = {
      {"invalid EIP-55 address", "address is not in EIP-55 checksum form"},
      {"invalid resource URI", "resource line is malformed"},
      {"invalid issued-at date time syntax", "Issued At line is missing or malformed"},
      {"invalid issued-at date time semantics", "Issued At line is missing or malformed"},
      {"invalid expiration-time date time syntax", "Expiration Time is malformed"},
      {"invalid expiration-time date time semantics", "Expiration Time is malformed"},
      {"invalid not-before date time syntax", "Not Before is malformed"},
      {"invalid not-before date time semantics", "Not Before is malformed"},
  };
  const Node vectors = load("message_objects.json");
  int accepted = 0;
  for (const auto& [name, v] : vectors.members()) {
    const std::string error = text(v, "error").value_or("");
    if (error == "none") {
      auto m = parseSiweMessage(writeMessage(*member(v, "msg")));
      ASSERT_TRUE(m.has_value()) << name << ": " << m.error().text();
      expectFields(*m, *member(v, "msg"), name);
      ++accepted;
    }
  }
  EXPECT_GT(accepted, 0);
  expectRefusals(
      "message_objects.json", [](const Node& v) { return writeMessage(*member(v, "msg")); },
      [&](const std::string&, const Node& v) -> std::optional<std::string> {
        const std::string error = text(v, "error").value_or("");
        if (error == "none") return std::nullopt;  // accepted above
        return lookup(causes, error);
      });
}

// Each character vector applies one rule to a whole text. An invalid character is also tried
// behind a valid start, where it cannot pass for the end of the part.
TEST(SiweVectors, CharactersOfEachRule) {
  using Rule = bool (*)(std::string_view);
  const std::map<std::string, std::pair<Rule, std::string>> rules = {
      {"scheme", {rules::scheme, "a"}},     {"statement", {rules::statement, "a"}},
      {"userinfo", {rules::userinfo, "a"}}, {"IPvFuture", {rules::ipvFuture, "v1.a"}},
      {"reg-name", {rules::regName, "a"}},  {"segment-nz", {rules::segmentNz, "a"}},
      {"fragment", {rules::fragment, "a"}},
  };
  for (const char* file : {"valid_chars.json", "invalid_chars.json"}) {
    const Node vectors = load(file);
    for (const auto& [name, v] : vectors.members()) {
      const std::string rule = text(v, "rule").value_or(""), input = text(v, "input").value_or("");
      const bool answer = member(v, "answer")->boolean();
      if (rule == "pct-encoded") {
        // An escape is taken wherever the URI grammar allows one.
        for (Rule r : {rules::userinfo, rules::regName, rules::segmentNz, rules::fragment})
          EXPECT_EQ(r(input), answer) << name;
        continue;
      }
      auto it = rules.find(rule);
      ASSERT_NE(it, rules.end()) << file << ": no rule \"" << rule << "\"";
      const auto& [check, start] = it->second;
      EXPECT_EQ(check(input), answer) << file << ": " << name;
      if (!answer) {
        EXPECT_FALSE(check(start + input)) << file << ": " << name;
      }
    }
  }
}

// The verification vectors carry signatures their own wallets made: our recovery must find the
// message's address in each positive one, another address in the wrong signature and none in
// the malformed one. (The other negative ones fail for their times, domain or nonce; some of
// their signatures were not made over the text their fields write, so they say nothing here.)
TEST(SiweVectors, TheirSignaturesRecoverTheirAddresses) {
  int recovered = 0;
  for (const char* file : {"verification_positive.json", "verification_negative.json",
                           "validation_positive.json", "validation_negative.json"}) {
    const bool positive = std::string_view(file).find("positive") != std::string_view::npos;
    const Node vectors = load(file);
    for (const auto& [name, v] : vectors.members()) {
      const std::string message = writeMessage(v);
      auto signer = chain::recoverPersonalSigner(message, text(v, "signature").value_or(""));
      if (name == "malformed signature") {
        EXPECT_FALSE(signer.has_value()) << file << ": " << name;
      } else if (name == "wrong signature") {
        ASSERT_TRUE(signer.has_value()) << file << ": " << name << ": " << signer.error().text();
        EXPECT_NE(*signer, text(v, "address")) << file << ": " << name;
      } else if (positive) {
        ASSERT_TRUE(signer.has_value()) << file << ": " << name << ": " << signer.error().text();
        EXPECT_EQ(*signer, text(v, "address")) << file << ": " << name;
        ++recovered;
      }
    }
  }
  EXPECT_EQ(recovered, 5);  // the four positive verification vectors and the validation one
}

// Contract wallets (EIP-1271) sign through their contract, which only a call to the chain can
// check. This service recovers the signer's address from the signature, so such a message is
// refused ("invalid signature"): shown here, then the vectors' own expectation (accepted) is
// skipped as not applying.
TEST(SiweVectors, ContractWalletVectorsDoNotApply) {
  const Node vectors = load("eip1271.json");
  EXPECT_FALSE(vectors.members().empty());
  for (const auto& [name, v] : vectors.members()) {
    const std::string message = text(v, "message").value_or("");
    auto m = parseSiweMessage(message);
    ASSERT_TRUE(m.has_value()) << name << ": " << m.error().text();
    auto signer = chain::recoverPersonalSigner(message, text(v, "signature").value_or(""));
    EXPECT_TRUE(!signer || *signer != m->address) << name;
  }
  GTEST_SKIP() << "EIP-1271 contract-wallet signatures need a chain call to check; this service "
                  "recovers signer addresses, so it refuses them";
}

}  // namespace
}  // namespace auth

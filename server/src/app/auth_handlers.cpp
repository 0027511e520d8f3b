// Sign-in with a wallet: the nonce and verify endpoints, and reading the bearer token that the
// gallery's write routes require when writes must be signed.

#include <chrono>
#include <cstdint>
#include <string>

#include "app/app.h"
#include "app/respond.h"
#include "auth/signin.h"
#include "base/async.h"
#include "base/log.h"
#include "base/text.h"
#include "gallery/store.h"
#include "json/json.h"

namespace app {

namespace {

// Wall-clock milliseconds since the epoch; verify takes them as they are, while session lookups
// divide by 1000 for seconds.
std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The answer holds views, so it must be written while the text it points at is alive, as
// handleAuthNonce does with the nonce result.
struct NonceAnswer {
  std::string_view Nonce;
};
constexpr auto jsonFields(json::For<NonceAnswer>) {
  return json::fields("NonceAnswer", json::field("nonce", &NonceAnswer::Nonce));
}

// Its fields view into the sign-in result, which stays alive in handleAuthVerify until writeJSON
// has run.
struct VerifyAnswer {
  std::string_view Address;
  std::int64_t ExpiresAt = 0;
  std::string_view Token;
};
constexpr auto jsonFields(json::For<VerifyAnswer>) {
  using json::field;
  return json::fields("VerifyAnswer", field("address", &VerifyAnswer::Address),
                      field("expiresAt", &VerifyAnswer::ExpiresAt), field("token", &VerifyAnswer::Token));
}

// The text member `key` (exact name) of an object, or nullptr.
const std::string* textMember(const json::Node& object, std::string_view key) {
  // Only the first member of that name counts: a later duplicate is ignored, and a first one that
  // is not a string gives nullptr even when a later one is.
  for (const auto& [name, value] : object.members())
    if (name == key) return value.kind() == json::Node::Kind::String ? &value.text() : nullptr;
  return nullptr;
}

// The token of "Authorization: Bearer <token>" (scheme in any letter case), or "".
std::string_view bearerToken(const Request& r) {
  std::string_view value = base::text::trim(r.header("Authorization"));
  constexpr std::string_view kScheme = "bearer ";
  // The value is trimmed before this test, so a bare "Bearer" is no longer than the scheme and
  // gives an empty token.
  if (value.size() <= kScheme.size() || base::text::toLower(value.substr(0, kScheme.size())) != kScheme)
    return {};
  return base::text::trim(value.substr(kScheme.size()));
}

}  // namespace

base::Task<void> App::handleAuthNonce(const Request&, Response& w, const PathParams&) const {
  // On the blocking pool: a nonce store shared by replicas answers over the network.
  auto nonce = co_await base::offload([this] { return signIn->nonce(); });
  if (!nonce) {
    base::log::line("Warning: issuing a sign-in nonce failed: " + nonce.error().text());
    writeError(w, 500, "failed to issue a nonce");
    co_return;
  }
  // no-store keeps caches from storing and replaying the nonce.
  w.set("Cache-Control", "no-store");
  writeJSON(w, 200, NonceAnswer{*nonce});
}

base::Task<void> App::handleAuthVerify(const Request& r, Response& w, const PathParams&) const {
  auto body = json::parse(r.body, json::Ending::OnlyBlanks);
  const std::string* message = nullptr;
  const std::string* signature = nullptr;
  // A body that is not an object, or lacks either text, gets the same 400.
  if (body && body->kind() == json::Node::Kind::Object) {
    message = textMember(*body, "message");
    signature = textMember(*body, "signature");
  }
  if (!message || !signature) {
    writeError(w, 400, "body must be a JSON object with the texts message and signature");
    co_return;
  }
  // Capturing by reference holds because message and signature point into body, a local of this
  // coroutine frame that lives across the await.
  auto signedIn = co_await base::offload([&] { return signIn->verify(*message, *signature, nowMillis()); });
  if (!signedIn) {
    writeError(w, 401, signedIn.error());
    co_return;
  }
  base::log::line("Auth: wallet " + signedIn->address + " signed in");
  w.set("Cache-Control", "no-store");
  writeJSON(w, 200, VerifyAnswer{signedIn->address, signedIn->expiresAt, signedIn->token});
}

// signIn must be set, since it is used without a null check. A missing token gets a plain Bearer
// challenge; a rejected one gets invalid_token and the reason session() gave.
std::optional<auth::Session> App::requireSession(const Request& r, Response& w) const {
  const std::string_view token = bearerToken(r);
  if (token.empty()) {
    w.set("WWW-Authenticate", "Bearer");
    writeError(w, 401, "sign-in required - send Authorization: Bearer <token>");
    return std::nullopt;
  }
  // Sessions are checked in seconds: 1700000000123 ms becomes 1700000000.
  auto session = signIn->session(token, nowMillis() / 1000);
  if (!session) {
    w.set("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    writeError(w, 401, session.error());
    return std::nullopt;
  }
  return std::move(*session);
}

std::optional<auth::Session> App::viewerSession(const Request& r) const {
  const std::string_view token = bearerToken(r);
  // Without sign-in configured, without a token, or with a bad token, the viewer is anonymous and
  // no error is written.
  if (!signIn || token.empty()) return std::nullopt;
  auto session = signIn->session(token, nowMillis() / 1000);
  if (!session) return std::nullopt;
  return std::move(*session);
}

bool App::visibleTo(const gallery::GalleryItem& item, const Request& r) const {
  // A viewer is needed only for a private item under signed writes; with header-based writes every
  // item is visible.
  if (!signedWrites || item.IsPublic) return true;
  // The stored wallet is trimmed as well as lowered, the session's address only lowered, so a
  // stored " 0xAbC" matches a session for "0xabc".
  const std::optional<auth::Session> viewer = viewerSession(r);
  // Wallets compare without regard to letter case.
  return viewer &&
         base::text::toLower(base::text::trim(item.WalletAddress)) == base::text::toLower(viewer->address);
}

}  // namespace app

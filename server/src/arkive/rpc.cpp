#include "arkive/rpc.h"

#include <fmt/format.h>

#include <chrono>

#include "base/text.h"
#include "base/url.h"
#include "json/json.h"
#include "net/client/client.h"
#include "net/http/text.h"

namespace arkive {

namespace {

using json::Node;

// Every read runs under the caller's scope, which carries the deadline that matters; this
// limit only keeps a read made without one from hanging for ever.
constexpr std::chrono::minutes kExchangeLimit{5};

// Answers hold one call's result (a record of a few strings, hex-encoded); the whole catalogue
// never travels in one answer.
constexpr std::size_t kMaxAnswerBytes = std::size_t{4} << 20;
// Upstream text placed in an error is cut after this many bytes (and marked).
constexpr std::size_t kMaxShownBytes = 4096;

constexpr std::string_view kZeroAddress = "0x0000000000000000000000000000000000000000";

class HTTPTransport final : public Transport {
 public:
  explicit HTTPTransport(std::string url) : url_(std::move(url)), http_(kExchangeLimit) {}

  base::Task<base::Result<HttpReply>> post(const base::Scope& scope, const std::string& body) const override {
    net::http::OutRequest request;
    request.method = "POST";
    request.url = url_;
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = body;
    request.maxBodyBytes = kMaxAnswerBytes;
    auto response = co_await http_.send(scope, request);
    if (!response) co_return base::unexpected(response.error());
    co_return HttpReply{response->status, std::move(response->body)};
  }

 private:
  std::string url_;
  net::http::Client http_;
};

// Members of JSON-RPC answers are matched like Go's decoder does: exactly, else regardless of
// letter case.
const Node* memberOf(const Node& object, std::string_view key) {
  for (const auto& [k, v] : object.members()) {
    if (k == key) return &v;
  }
  for (const auto& [k, v] : object.members()) {
    if (base::text::equalFold(k, key)) return &v;
  }
  return nullptr;
}

base::Error rpcError(const Node& error) {
  if (error.kind() != Node::Kind::Object)
    return base::Error("invalid JSON-RPC response: malformed error member");
  const Node* message = memberOf(error, "message");
  if (message != nullptr && message->kind() == Node::Kind::String && !message->text().empty()) {
    return base::Error(base::text::cutText(message->text(), kMaxShownBytes));
  }
  std::int64_t code = 0;
  if (const Node* c = memberOf(error, "code"); c != nullptr) c->asInt64(code);
  return base::Error(fmt::format("json-rpc error {}", code));
}

bool hexPrefixed(std::string_view s) {
  return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

std::string hexArg(std::span<const std::uint8_t> data) {
  return "0x" + chain::abi::toHex(data);
}

}  // namespace

std::shared_ptr<const Transport> NewHTTPTransport(std::string url) {
  return std::make_shared<HTTPTransport>(std::move(url));
}

base::Status CheckEndpoint(std::string_view url) {
  auto parts = base::url::parse(url);
  if (!parts) return base::fail(fmt::format("parse {}: {}", base::text::goQuote(url), parts.error().text()));
  if (parts->scheme != "http" && parts->scheme != "https") {
    return base::fail(
        fmt::format("no known transport for URL scheme {}", base::text::goQuote(parts->scheme)));
  }
  return {};
}

std::string StatusLine(int status) {
  const std::string_view reason = net::http::statusText(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// --- JSON-RPC -----------------------------------------------------------------------------------

base::Task<base::Result<Node>> RPCClient::call(const base::Scope& scope, std::string_view method,
                                               std::string_view paramsJson) const {
  std::uint64_t id = nextID_.fetch_add(1, std::memory_order_relaxed);
  std::string body =
      fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}","params":{}}})", id, method, paramsJson);
  auto reply = co_await transport_->post(scope, body);
  if (!reply) co_return base::unexpected(reply.error());
  if (reply->status < 200 || reply->status > 299) {
    std::string status = StatusLine(reply->status);
    if (reply->body.empty()) co_return base::fail(status);
    co_return base::fail(status + ": " + base::text::cutText(reply->body, kMaxShownBytes));
  }
  auto doc = json::parse(reply->body, json::Ending::IgnoreRest);
  if (!doc) co_return base::fail(base::Error::wrap("invalid JSON-RPC response", doc.error()));
  if (doc->kind() != Node::Kind::Object) co_return base::fail("invalid JSON-RPC response: not a JSON object");
  if (const Node* error = memberOf(*doc, "error"); error != nullptr && !error->isNull()) {
    co_return base::fail(rpcError(*error));
  }
  const Node* result = memberOf(*doc, "result");
  if (result == nullptr) co_return base::fail("JSON-RPC response has no result");
  co_return *result;
}

base::Task<base::Result<chain::abi::Bytes>> RPCClient::callHex(const base::Scope& scope,
                                                               std::string_view method,
                                                               std::string_view paramsJson) const {
  auto result = co_await call(scope, method, paramsJson);
  if (!result) co_return base::unexpected(result.error());
  // A null result reads as no bytes, like an empty "0x".
  if (result->isNull()) co_return chain::abi::Bytes{};
  if (result->kind() != Node::Kind::String) co_return base::fail("invalid JSON-RPC result: not a hex string");
  const std::string& text = result->text();
  if (!hexPrefixed(text)) co_return base::fail("invalid JSON-RPC result: hex string without 0x prefix");
  auto bytes = chain::abi::fromHex(text);
  if (!bytes) co_return base::fail(base::Error::wrap("invalid JSON-RPC result", bytes.error()));
  co_return bytes;
}

base::Task<base::Result<chain::abi::Bytes>> RPCClient::ethCall(const base::Scope& scope,
                                                               const chain::Address& to,
                                                               const chain::abi::Bytes& input) const {
  // Members in the order Go's encoder writes a map: from, input, to.
  std::string params = fmt::format(R"([{{"from":"{}","input":"{}","to":"{}"}},"latest"])", kZeroAddress,
                                   hexArg(input), hexArg(to));
  co_return co_await callHex(scope, "eth_call", params);
}

base::Task<base::Result<chain::abi::Bytes>> RPCClient::getCode(const base::Scope& scope,
                                                               const chain::Address& address) const {
  const std::string params = fmt::format(R"(["{}","latest"])", hexArg(address));
  co_return co_await callHex(scope, "eth_getCode", params);
}

base::Task<base::Result<std::vector<chain::abi::Value>>> BoundContract::call(
    const base::Scope& scope, std::string_view function, std::span<const chain::abi::Value> args) const {
  const chain::abi::Function* f = iface_.find(function);
  if (f == nullptr) co_return base::fail(fmt::format("method '{}' not found", function));
  auto input = f->encodeCall(args);
  if (!input) co_return base::unexpected(input.error());
  auto output = co_await rpc_->ethCall(scope, address_, *input);
  if (!output) co_return base::unexpected(output.error());
  if (output->empty()) {
    // Nothing at all came back: tell a missing contract apart from a contract that answers
    // with nothing.
    auto code = co_await rpc_->getCode(scope, address_);
    if (!code) co_return base::unexpected(code.error());
    if (code->empty()) co_return base::fail("no contract code at given address");
  }
  co_return f->decodeOutput(*output);
}

}  // namespace arkive

#include "arkive/rpc.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>

#include "base/json.h"
#include "base/outbound.h"
#include "base/text.h"

namespace arkive {

namespace {

using base::json::Node;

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
    base::http::OutRequest request;
    request.method = "POST";
    request.url = url_;
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = body;
    request.maxBodyBytes = kMaxAnswerBytes;
    auto response = co_await http_.send(scope, request);
    if (!response) co_return std::unexpected(response.error());
    co_return HttpReply{response->status, std::move(response->body)};
  }

 private:
  std::string url_;
  base::http::Client http_;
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
  return "0x" + abi::toHex(data);
}

// --- endpoint URLs, checked the way the Go URL parser does -------------------------------------

// The scheme of a URL, "" when it has none; an error for a leading colon.
base::Result<std::string> schemeOf(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter) continue;
    if (other) {
      if (i == 0) return std::string();
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::fail("missing protocol scheme");
      return base::text::toLower(url.substr(0, i));
    }
    return std::string();
  }
  return std::string();
}

bool validEscapes(std::string_view s) {
  auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Checks the host and port of an authority ("user@host:port").
base::Status checkAuthority(std::string_view authority) {
  std::size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view port;
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return base::fail("missing ']' in host");
    port = host.substr(close + 1);
    if (!port.empty() && port[0] != ':') {
      return base::fail(fmt::format("invalid port {} after host", base::text::goQuote(port)));
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
  }
  for (std::size_t i = 1; i < port.size(); ++i) {
    if (port[i] < '0' || port[i] > '9') {
      return base::fail(fmt::format("invalid port {} after host", base::text::goQuote(port)));
    }
  }
  return {};
}

base::Status parseURL(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return base::fail("net/url: invalid control character in URL");
  }
  auto scheme = schemeOf(url);
  if (!scheme) return std::unexpected(scheme.error());
  std::string_view rest = scheme->empty() ? url : url.substr(scheme->size() + 1);
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (!validEscapes(rest)) return base::fail("invalid URL escape");
  if (!scheme->empty() && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?"));
    return checkAuthority(authority);
  }
  return {};
}

}  // namespace

std::shared_ptr<const Transport> NewHTTPTransport(std::string url) {
  return std::make_shared<HTTPTransport>(std::move(url));
}

base::Status CheckEndpoint(std::string_view url) {
  if (auto parsed = parseURL(url); !parsed) {
    return base::fail(fmt::format("parse {}: {}", base::text::goQuote(url), parsed.error().text()));
  }
  std::string scheme = schemeOf(url).value_or("");
  if (scheme != "http" && scheme != "https") {
    return base::fail(fmt::format("no known transport for URL scheme {}", base::text::goQuote(scheme)));
  }
  return {};
}

std::string StatusLine(int status) {
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return std::to_string(status);
}

// --- JSON-RPC -----------------------------------------------------------------------------------

base::Task<base::Result<Node>> RPCClient::call(const base::Scope& scope, std::string_view method,
                                               std::string_view paramsJson) const {
  std::uint64_t id = nextID_.fetch_add(1, std::memory_order_relaxed);
  std::string body =
      fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}","params":{}}})", id, method, paramsJson);
  auto reply = co_await transport_->post(scope, body);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status < 200 || reply->status > 299) {
    std::string status = StatusLine(reply->status);
    if (reply->body.empty()) co_return base::fail(status);
    co_return base::fail(status + ": " + base::text::cutText(reply->body, kMaxShownBytes));
  }
  auto doc = base::json::parse(reply->body, base::json::Ending::IgnoreRest);
  if (!doc) co_return base::fail(base::Error::wrap("invalid JSON-RPC response", doc.error()));
  if (doc->kind() != Node::Kind::Object) co_return base::fail("invalid JSON-RPC response: not a JSON object");
  if (const Node* error = memberOf(*doc, "error"); error != nullptr && !error->isNull()) {
    co_return base::fail(rpcError(*error));
  }
  const Node* result = memberOf(*doc, "result");
  if (result == nullptr) co_return base::fail("JSON-RPC response has no result");
  co_return *result;
}

base::Task<base::Result<abi::Bytes>> RPCClient::callHex(const base::Scope& scope, std::string_view method,
                                                        std::string_view paramsJson) const {
  auto result = co_await call(scope, method, paramsJson);
  if (!result) co_return std::unexpected(result.error());
  // A null result reads as no bytes, like an empty "0x".
  if (result->isNull()) co_return abi::Bytes{};
  if (result->kind() != Node::Kind::String) co_return base::fail("invalid JSON-RPC result: not a hex string");
  const std::string& text = result->text();
  if (!hexPrefixed(text)) co_return base::fail("invalid JSON-RPC result: hex string without 0x prefix");
  auto bytes = abi::fromHex(text);
  if (!bytes) co_return base::fail(base::Error::wrap("invalid JSON-RPC result", bytes.error()));
  co_return bytes;
}

base::Task<base::Result<abi::Bytes>> RPCClient::ethCall(const base::Scope& scope, const abi::Address& to,
                                                        const abi::Bytes& input) const {
  // Members in the order Go's encoder writes a map: from, input, to.
  std::string params = fmt::format(R"([{{"from":"{}","input":"{}","to":"{}"}},"latest"])", kZeroAddress,
                                   hexArg(input), hexArg(to));
  co_return co_await callHex(scope, "eth_call", params);
}

base::Task<base::Result<abi::Bytes>> RPCClient::getCode(const base::Scope& scope,
                                                        const abi::Address& address) const {
  const std::string params = fmt::format(R"(["{}","latest"])", hexArg(address));
  co_return co_await callHex(scope, "eth_getCode", params);
}

base::Task<base::Result<std::vector<abi::Value>>> BoundContract::call(
    const base::Scope& scope, std::string_view function, std::span<const abi::Value> args) const {
  const abi::Function* f = iface_.find(function);
  if (f == nullptr) co_return base::fail(fmt::format("method '{}' not found", function));
  auto input = f->encodeCall(args);
  if (!input) co_return std::unexpected(input.error());
  auto output = co_await rpc_->ethCall(scope, address_, *input);
  if (!output) co_return std::unexpected(output.error());
  if (output->empty()) {
    // Nothing at all came back: tell a missing contract apart from a contract that answers
    // with nothing.
    auto code = co_await rpc_->getCode(scope, address_);
    if (!code) co_return std::unexpected(code.error());
    if (code->empty()) co_return base::fail("no contract code at given address");
  }
  co_return f->decodeOutput(*output);
}

}  // namespace arkive

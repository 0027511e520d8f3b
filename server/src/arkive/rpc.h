#pragma once
// Read-only Ethereum JSON-RPC over HTTP(S): the transport, the JSON-RPC client (eth_call and
// eth_getCode) and a contract interface bound to an address.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/error.h"
#include "base/scope.h"
#include "chain/abi.h"
#include "json/json.h"

namespace arkive {

// What came back for one JSON-RPC request sent over HTTP: the status code and the body.
struct HttpReply {
  int status = 0;
  std::string body;
};

// Sends one JSON-RPC request body (POST, JSON in and out) under a scope. An error means no
// HTTP answer arrived (connection refused, scope ended, time limit).
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Task<base::Result<HttpReply>> post(const base::Scope& scope,
                                                   const std::string& body) const = 0;
};

// The transport over the outbound HTTP client, for an http:// or https:// endpoint. Each
// exchange is bounded by the caller's scope.
std::shared_ptr<const Transport> NewHTTPTransport(std::string url);

// Checks that an endpoint URL parses and has a scheme we carry (http or https); the error
// texts are those of the Go URL parser and RPC dialer, e.g.
//   parse "http://a b:x": invalid port ":x" after host
//   no known transport for URL scheme "ws"
base::Status CheckEndpoint(std::string_view url);

// "429 Too Many Requests": the standard reason phrase of a status code after the code
// (just the code when the phrase is not known).
std::string StatusLine(int status);

class RPCClient {
 public:
  explicit RPCClient(std::shared_ptr<const Transport> transport) : transport_(std::move(transport)) {}

  // eth_call of `input` at `to` from the zero address, on the latest block.
  base::Task<base::Result<chain::abi::Bytes>> ethCall(const base::Scope& scope, const chain::Address& to,
                                                      const chain::abi::Bytes& input) const;
  // eth_getCode of `address` on the latest block.
  base::Task<base::Result<chain::abi::Bytes>> getCode(const base::Scope& scope,
                                                      const chain::Address& address) const;

 private:
  // One request of `method` with the JSON text of its parameter list; the answer's result.
  base::Task<base::Result<json::Node>> call(const base::Scope& scope, std::string_view method,
                                            std::string_view paramsJson) const;
  base::Task<base::Result<chain::abi::Bytes>> callHex(const base::Scope& scope, std::string_view method,
                                                      std::string_view paramsJson) const;

  std::shared_ptr<const Transport> transport_;
  mutable std::atomic<std::uint64_t> nextID_{1};
};

// A contract interface bound to an address and a JSON-RPC client; reads go through call().
class BoundContract {
 public:
  BoundContract(chain::abi::Interface iface, chain::Address address, std::shared_ptr<const RPCClient> rpc)
      : iface_(std::move(iface)), address_(address), rpc_(std::move(rpc)) {}

  // Calls a view function and decodes its outputs. An empty answer from an address without
  // code gives "no contract code at given address".
  base::Task<base::Result<std::vector<chain::abi::Value>>> call(
      const base::Scope& scope, std::string_view function, std::span<const chain::abi::Value> args) const;

  const chain::Address& address() const { return address_; }
  const chain::abi::Interface& interface() const { return iface_; }

 private:
  chain::abi::Interface iface_;
  chain::Address address_;
  std::shared_ptr<const RPCClient> rpc_;
};

}  // namespace arkive

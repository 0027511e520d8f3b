#pragma once
// Opening the listening socket of the HTTP server. Error texts read like those of Go's
// net.Listen("tcp", address), which the fatal start-up line prints:
//   listen tcp :4000: bind: address already in use
//   listen tcp: address 4000: missing port in address
//   listen tcp: lookup nosuchhost: no such host
// Private to base.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace net::http::detail {

struct ListenSocket {
  int fd = -1;
  int family = 0;          // AF_INET or AF_INET6
  std::uint16_t port = 0;  // the bound port
  std::string boundText;   // the bound address, "[::]:4000" or "127.0.0.1:4000"
};

// Parses "host:port" (host "" = every interface, dual-stack IPv6 when available, else IPv4;
// port "" or "0" = any free port; names resolve, IPv4 preferred), then creates, binds and
// listens. The caller owns the returned descriptor.
base::Result<ListenSocket> openListenSocket(const std::string& address);

// An errno value as Go prints it: the C library's text with a lower-case first letter.
std::string errnoText(int err);

}  // namespace net::http::detail

/*
 * Turns a "host:port" listen address into a bound, listening TCP socket, with error texts shaped
 * like Go's net.Listen. openListenSocket runs the steps in a fixed order: splitHostPort, parsePort
 * (numbers or service names), resolve (empty host to the IPv6 wildcard, then IP literals, then a
 * name lookup that prefers IPv4), openSocket, and boundSocket, which reads back the address and
 * port actually bound. openSocket clears IPV6_V6ONLY for the wildcard and falls back to the IPv4
 * wildcard when IPv6 cannot be used. Parse and lookup failures get the "listen tcp: " prefix;
 * openSocket's already carry "listen tcp <addr>:".
 */
#include "net/http/listen.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

namespace net::http::detail {

namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// Example: "4000" gives "address 4000: missing port in address", which openListenSocket turns into
// "listen tcp: address 4000: missing port in address".
base::unexpected<base::Error> addrError(std::string_view addr, std::string_view why) {
  return base::fail("address " + std::string(addr) + ": " + std::string(why));
}

// "host:port", "[v6]:port"; the same checks and texts as Go's net.SplitHostPort.
base::Result<HostPort> splitHostPort(std::string_view hp) {
  // The port is whatever follows the last colon: in "[::1]:80" the colon is at 5.
  const std::size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return addrError(hp, "missing port in address");
  std::size_t j = 0, k = 0;
  std::string_view host;
  if (hp.front() == '[') {
    const std::size_t end = hp.find(']');
    if (end == std::string_view::npos) return addrError(hp, "missing ']' in address");
    if (end + 1 == hp.size()) return addrError(hp, "missing port in address");
    // In bracketed form the last colon must come right after ']': "[::1]:80" has end 4 and colon 5
    // and passes, "[::1]:8:0" fails as too many colons, "[::1]x:80" as a missing port.
    if (end + 1 != colon) {
      if (hp[end + 1] == ':') return addrError(hp, "too many colons in address");
      return addrError(hp, "missing port in address");
    }
    host = hp.substr(1, end - 1);
    // j and k start the searches for stray brackets just past the pair already accounted for;
    // unbracketed they stay 0, so any bracket at all is unexpected.
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, colon);
    // An IPv6 literal must be bracketed: "::1:80" fails here rather than being split at its last
    // colon.
    if (host.find(':') != std::string_view::npos) return addrError(hp, "too many colons in address");
  }
  if (hp.find('[', j) != std::string_view::npos) return addrError(hp, "unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return addrError(hp, "unexpected ']' in address");
  return HostPort{std::string(host), std::string(hp.substr(colon + 1))};
}

// Decimal ports as Go reads them (sign allowed, huge values saturate); names are looked up.
base::Result<std::uint16_t> parsePort(const std::string& service) {
  // An empty port means 0, so the kernel picks any free port.
  if (service.empty()) return 0;
  std::string_view digits = service;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  bool numeric = true;
  long long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      numeric = false;
      break;
    }
    // The value saturates at 2^32 so a long digit run cannot overflow; "99999999999" becomes
    // 4294967296 and fails the range check below.
    value = std::min(value * 10 + (c - '0'), 1LL << 32);
  }
  if (numeric) {
    if (negative) value = -value;
    if (value < 0 || value > 65535) return addrError(service, "invalid port");
    return static_cast<std::uint16_t>(value);
  }
  // A non-numeric port is looked up in the system's services database for tcp, e.g. "http"; s_port
  // is in network byte order, hence the ntohs below.
  servent entry{}, *found = nullptr;
  char buffer[1024];
  // getservbyname_r can return 0 yet find nothing, so both the result code and found are checked.
  if (getservbyname_r(service.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 || !found) {
    return base::fail("lookup tcp/" + service + ": unknown port");
  }
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

// A socket address plus what opening and reporting it need: wildcard marks the any-address that
// openSocket makes dual-stack, and ipText is the text used in error messages.
struct Target {
  sockaddr_storage addr{};
  socklen_t length = 0;
  int family = AF_INET6;
  bool wildcard = false;
  std::string ipText;  // "" for the wildcard written as ""
};

Target ipv4(const in_addr& a, std::uint16_t port) {
  Target t;
  auto* sa = reinterpret_cast<sockaddr_in*>(&t.addr);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(port);
  sa->sin_addr = a;
  t.length = sizeof(sockaddr_in);
  t.family = AF_INET;
  t.wildcard = a.s_addr == htonl(INADDR_ANY);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, text, sizeof text);
  t.ipText = text;
  return t;
}

Target ipv6(const in6_addr& a, std::uint32_t scope, std::string_view zone, std::uint16_t port) {
  Target t;
  auto* sa = reinterpret_cast<sockaddr_in6*>(&t.addr);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(port);
  sa->sin6_addr = a;
  sa->sin6_scope_id = scope;
  t.length = sizeof(sockaddr_in6);
  t.family = AF_INET6;
  // Only the unscoped "::" counts as the wildcard; "::%eth0" is bound as given, without dual-stack
  // handling.
  t.wildcard = IN6_IS_ADDR_UNSPECIFIED(&a) && scope == 0;
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &a, text, sizeof text);
  t.ipText = text;
  // The zone is kept in the text as written, e.g. "fe80::1%eth0".
  if (!zone.empty()) t.ipText += "%" + std::string(zone);
  return t;
}

std::optional<Target> literal(const std::string& host, std::uint16_t port) {
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return ipv4(a4, port);
  const std::size_t percent = host.find('%');
  const std::string ip = host.substr(0, percent);
  in6_addr a6{};
  if (inet_pton(AF_INET6, ip.c_str(), &a6) != 1) return std::nullopt;
  std::string zone;
  std::uint32_t scope = 0;
  if (percent != std::string::npos) {
    zone = host.substr(percent + 1);
    // A zone is first taken as an interface name; if no such interface exists it is read as a
    // number, and strtoul gives 0 for text that is not one.
    scope = if_nametoindex(zone.c_str());
    if (scope == 0) scope = static_cast<std::uint32_t>(std::strtoul(zone.c_str(), nullptr, 10));
  }
  return ipv6(a6, scope, zone, port);
}

base::Result<Target> resolve(const std::string& host, std::uint16_t port) {
  // An empty host means every interface; ipText is cleared so the error reads "listen tcp :4000:
  // ...".
  if (host.empty()) {
    Target t = ipv6(in6addr_any, 0, {}, port);
    t.ipText.clear();
    return t;
  }
  if (auto t = literal(host, port)) return *t;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) {
    // Not-found results read "no such host"; any other resolver error uses the C library's text
    // with its first letter lowered.
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return base::fail("lookup " + host + ": " + why);
  }
  std::optional<Target> pick;
  // The first IPv4 address wins at once; an IPv6 one is kept only while no address has been picked
  // and is replaced by any later IPv4.
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ipv4(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, port);
      break;
    }
    if (ai->ai_family == AF_INET6 && !pick) {
      const auto* sa = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      pick = ipv6(sa->sin6_addr, sa->sin6_scope_id, {}, port);
    }
  }
  freeaddrinfo(list);
  if (!pick) return base::fail("lookup " + host + ": no such host");
  return *pick;
}

// Brackets only addresses containing a colon: ("::", 4000) gives "[::]:4000", ("", 4000) gives
// ":4000".
std::string joinHostPort(const std::string& ip, std::uint16_t port) {
  const std::string p = std::to_string(port);
  return ip.find(':') != std::string::npos ? "[" + ip + "]:" + p : ip + ":" + p;
}

// A failed system call, as net.OpError prints it: "listen tcp <addr>: <call>: <errno text>".
struct SysFailure {
  std::string call;
  int err = 0;
};

// SO_REUSEADDR is set before bind so a restart can bind the port while old connections linger in
// TIME_WAIT; the backlog is capped by the kernel's own maximum.
std::optional<SysFailure> bindAndListen(int fd, const Target& t) {
  const int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return SysFailure{"setsockopt", errno};
  if (bind(fd, reinterpret_cast<const sockaddr*>(&t.addr), t.length) != 0) return SysFailure{"bind", errno};
  if (listen(fd, 65535) != 0) return SysFailure{"listen", errno};
  return std::nullopt;
}

// Loops at most twice: a retry happens only for the dual-stack wildcard, and after the fallback
// the family is AF_INET, so dualStack is false on the second pass.
base::Result<int> openSocket(Target& t, const std::string& addrText) {
  for (;;) {
    const bool dualStack = t.family == AF_INET6 && t.wildcard;
    std::optional<SysFailure> failure;
    const int fd = socket(t.family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      failure = SysFailure{"socket", errno};
    } else {
      const int zero = 0;
      // Clearing IPV6_V6ONLY lets the IPv6 wildcard accept IPv4 connections too, as mapped
      // addresses.
      if (dualStack && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
        failure = SysFailure{"setsockopt", errno};
      } else {
        failure = bindAndListen(fd, t);
      }
      // The descriptor is returned open on success; on any failure it is closed before the retry
      // or the error.
      if (!failure) return fd;
      close(fd);
    }
    // Without IPv6 the wildcard falls back to IPv4 alone.
    const bool noIpv6 = failure->err == EAFNOSUPPORT || failure->err == EADDRNOTAVAIL ||
                        failure->call == "setsockopt" || failure->call == "socket";
    // The IPv4 fallback keeps the port and the original ipText, so later errors still name the
    // address as the caller wrote it.
    if (dualStack && noIpv6) {
      in_addr any{};
      any.s_addr = htonl(INADDR_ANY);
      const std::uint16_t port = ntohs(reinterpret_cast<sockaddr_in6*>(&t.addr)->sin6_port);
      const std::string ipText = t.ipText;
      t = ipv4(any, port);
      t.ipText = ipText;
      continue;
    }
    // E.g. "listen tcp :4000: bind: address already in use".
    return base::fail("listen tcp " + addrText + ": " + failure->call + ": " + errnoText(failure->err));
  }
}

// Reads the address the kernel actually bound, so a requested port 0 reports the port chosen; on
// failure the descriptor is closed, so the caller never receives one it must clean up.
base::Result<ListenSocket> boundSocket(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    const int err = errno;
    close(fd);
    return base::fail("listen tcp: getsockname: " + errnoText(err));
  }
  ListenSocket out;
  out.fd = fd;
  out.family = ss.ss_family;
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof text);
    out.port = ntohs(sa->sin6_port);
  } else {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text);
    out.port = ntohs(sa->sin_port);
  }
  out.boundText = joinHostPort(text, out.port);
  return out;
}

}  // namespace

// Example: "Address already in use" becomes "address already in use".
std::string errnoText(int err) {
  std::string text = std::system_category().message(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

base::Result<ListenSocket> openListenSocket(const std::string& address) {
  // Only parse and lookup errors get this prefix; openSocket's are returned unchanged because they
  // already carry "listen tcp <addr>:".
  auto wrap = [](const base::Error& e) { return base::fail("listen tcp: " + e.text()); };
  auto hp = splitHostPort(address);
  if (!hp) return wrap(hp.error());
  auto port = parsePort(hp->port);
  if (!port) return wrap(port.error());
  auto target = resolve(hp->host, *port);
  if (!target) return wrap(target.error());
  const std::string addrText = joinHostPort(target->ipText, *port);
  auto fd = openSocket(*target, addrText);
  if (!fd) return base::unexpected(fd.error());
  return boundSocket(*fd);
}

}  // namespace net::http::detail

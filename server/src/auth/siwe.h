#pragma once
// Sign-in messages (EIP-4361): the exact text grammar a wallet signs, read into its fields.
// Pure text work: no clock, no signature, no network.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace auth {

struct SiweMessage {
  std::string scheme;  // empty when the first line names no scheme
  std::string domain;
  std::string address;                   // as written: "0x" and 40 hex digits in checksum case
  std::optional<std::string> statement;  // absent when the message has none
  std::string uri;
  std::string version;  // always "1"
  std::string chainId;  // decimal digits as written
  std::string nonce;
  // The times as written, and as Unix milliseconds (digits past the millisecond dropped).
  std::string issuedAt;
  std::optional<std::string> expirationTime;
  std::optional<std::string> notBefore;
  std::int64_t issuedAtMs = 0;
  std::optional<std::int64_t> expirationTimeMs;
  std::optional<std::int64_t> notBeforeMs;
  std::optional<std::string> requestId;
  std::optional<std::vector<std::string>> resources;  // present when the "Resources:" line is
};

// Reads a message that follows the grammar exactly: line feeds only, no trailing line feed,
// fields in their fixed order, the address in EIP-55 checksum case. The error names the first
// rule broken (for logs and tests; the API answers with one fixed text).
base::Result<SiweMessage> parseSiweMessage(std::string_view text);

// An RFC 3339 date-time ("2021-09-30T16:25:24Z", "2021-09-30T18:25:24.5+02:00") as Unix
// milliseconds; nullopt when the text is not one or names no real date.
std::optional<std::int64_t> parseRfc3339(std::string_view text);

// RFC 3986 syntax checks used by the grammar.
bool isUri(std::string_view text);        // absolute URI with optional query and fragment
bool isAuthority(std::string_view text);  // [ userinfo "@" ] host [ ":" port ]
// A site's domain: host [ ":" port ], a host that is not empty and, with the colon, a port.
bool isHostAndPort(std::string_view text);

// The origin of a URI: its scheme and host in lower case (an IPv6 address in its shortest
// form), and its port without leading zeros, the scheme's own when none is written (80 for
// http, 443 for https). nullopt when the text is not a URI or names no host ("urn:x",
// "javascript:alert(1)", "file:///etc/hosts"). Userinfo is no part of an origin.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};
std::optional<Origin> originOf(std::string_view uri);

// The rules the grammar is built from, each applied to a whole text.
namespace rules {
bool scheme(std::string_view text);     // ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool statement(std::string_view text);  // *( reserved / unreserved / " " )
bool userinfo(std::string_view text);   // *( unreserved / pct-encoded / sub-delims / ":" )
bool ipvFuture(std::string_view text);  // "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool regName(std::string_view text);    // *( unreserved / pct-encoded / sub-delims )
bool segmentNz(std::string_view text);  // 1*pchar
bool fragment(std::string_view text);   // *( pchar / "/" / "?" ), as a query
}  // namespace rules

}  // namespace auth

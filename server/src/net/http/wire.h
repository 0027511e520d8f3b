#pragma once
// Byte-level pieces of the HTTP/1.1 server that need no socket: request-target splitting,
// header tokens, the Date value and the response head. Private to base.

#include <optional>
#include <string>
#include <string_view>

#include "net/http/server.h"

namespace net::http::wire {

// ASCII case-insensitive equality.
bool iequals(std::string_view a, std::string_view b);

// True when `token` occurs in the comma/blank separated header value `v`, ignoring ASCII case.
bool hasToken(std::string_view v, std::string_view token);

// Whether a Host header value holds only bytes a host and port may be written with
// (letters, digits and "!$%&'()*+,-.:;=[]_~"); the empty value passes.
bool validHost(std::string_view v);

struct TargetParts {
  std::string_view path;   // still escaped; "" when the target has none
  std::string_view query;  // after "?", without it
};

// Splits a request-target the way the request line is read: origin form "/p?q", absolute
// form "http://host/p?q", "*", and for CONNECT the authority form "host:443". Nothing is
// returned for a target that is none of these or whose path holds a "%" that is not followed
// by two hexadecimal digits.
std::optional<TargetParts> splitTarget(std::string_view method, std::string_view target);

// The current time as an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT"), formatted at most once
// per second and thread.
std::string_view httpDate();

// What the head of a response depends on besides the response itself.
struct HeadContext {
  bool http11 = true;        // the request was HTTP/1.1 (else HTTP/1.0)
  bool head = false;         // the request method is HEAD
  bool closeAfter = false;   // the connection closes after this response (may be raised)
  bool keepAlive10 = false;  // an HTTP/1.0 request that asked for keep-alive
};

// Writes status line and header block (ending with the blank line) into `out`, replacing its
// contents. Handler lines come in order, except invalid names and Content-Length /
// Transfer-Encoding lines, which the server owns; values lose CR/LF and outer blanks. Then
// Date (unless the handler set one), Content-Length when the status allows a body (left out
// for HEAD with an empty body), and Connection when the connection closes or an HTTP/1.0
// client keeps it. A handler "Connection: close" raises `ctx.closeAfter`. Returns whether the
// body is to be sent.
bool writeHead(std::string& out, const Response& response, HeadContext& ctx);

}  // namespace net::http::wire

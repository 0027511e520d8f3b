#pragma once
// The access log line of one answered request (GALLERY_ACCESS_LOG=true):
//   access 127.0.0.1:53412 "GET /api/gallery?limit=5" 200 1234 0.412ms
// remote address, method, path and query, status, answer body bytes, time in milliseconds.
// Method, path and query come from the client: control characters, bytes outside ASCII, quotes
// and backslashes are escaped (\", \\, \xHH), so a line cannot be split or forged. No header
// value is written, so no key or token can reach the log. A request refused before its request
// line was read whole shows "-" in place of method, path and query.

#include <string>

#include "net/http/server.h"

namespace app {

std::string accessLogLine(const net::http::Answered& a);

}  // namespace app

#pragma once
// The small words of HTTP that both the server and the outbound clients need.

#include <string_view>

namespace net::http {

// A token as header names and methods must be (RFC 9110 tchar).
bool validToken(std::string_view s);

// The standard reason phrase, "" for codes without one.
std::string_view statusText(int code);

}  // namespace net::http

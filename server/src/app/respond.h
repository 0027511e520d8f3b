#pragma once
// The only two ways a response body is written.

#include <string>

#include "base/error.h"
#include "json/json.h"
#include "net/http/server.h"

namespace app {

// Writes a complete JSON response: Content-Type "application/json" (replacing any earlier
// value, keeping other headers such as CORS ones), the status, and the encoded payload followed
// by a line feed. A payload that cannot be encoded leaves the body empty.
template <class T>
void writeJSON(net::http::Response& w, int status, const T& payload) {
  w.set("Content-Type", "application/json");
  w.status = status;
  w.body.clear();
  json::Writer out(w.body);
  out.value(payload);
  if (out.ok()) {
    w.body.push_back('\n');
  } else {
    w.body.clear();
  }
}

// Writes {"error": <message>, "status": <status>} with the same status.
void writeError(net::http::Response& w, int status, const base::Error& err);
void writeError(net::http::Response& w, int status, const std::string& message);

}  // namespace app

#include "app/respond.h"

namespace app {

void writeError(net::http::Response& w, int status, const std::string& message) {
  json::Object body;
  body.set("error", message).set("status", status);
  writeJSON(w, status, body);
}

void writeError(net::http::Response& w, int status, const base::Error& err) {
  writeError(w, status, err.text());
}

}  // namespace app

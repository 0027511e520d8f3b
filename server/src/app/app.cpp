#include "app/app.h"

#include "app/respond.h"
#include "base/log.h"

namespace app {

base::Result<std::unique_ptr<App>> App::New(config::Config cfg) {
  auto app = std::make_unique<App>();
  if (cfg.R2Enabled) {
    // Object storage lands with its client; until then the keys are not used.
  } else {
    base::log::line("R2 direct access disabled (set AWS_ACCESS_KEY_ID or SHARED_AWS_ACCESS_ID to enable)");
  }
  app->cfg = std::move(cfg);
  return app;
}

std::vector<std::string> App::allowedOrigins() const {
  if (cfg.AllowedOrigins && !cfg.AllowedOrigins->empty()) return *cfg.AllowedOrigins;
  return {"*"};
}

std::unique_ptr<base::http::Handler> App::Router() const {
  std::vector<Route> routes = {
      {"GET", "/health", &App::handleHealth, false},
      {"POST", "/api/jobs", &App::handleCreateJob, true},
      {"GET", "/api/jobs/{id}", &App::handleJobStatus, true},
  };
  return std::make_unique<RequestRouter>(*this, std::move(routes), allowedOrigins());
}

void App::handleHealth(const Request&, Response& w, const PathParams&) const {
  base::json::Object body;
  body.set("status", "ok");
  writeJSON(w, 200, body);
}

}  // namespace app

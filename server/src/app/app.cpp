#include "app/app.h"

#include "app/openapi.h"
#include "app/respond.h"
#include "arkive/client.h"
#include "auth/signin.h"
#include "base/log.h"
#include "base/text.h"
#include "gallery/store.h"
#include "kelvo/client.h"
#include "models/preset.h"
#include "r2/client.h"

namespace app {

namespace {

// Sign-in settings. A mistake in them ends start-up: running with writes open, or with a key
// that is easy to guess, when the operator asked for proof would be worse than not running.
base::Status setUpWalletAuth(const config::Config& cfg, App& app) {
  if (cfg.WalletAuth != "header" && cfg.WalletAuth != "signed")
    return base::fail("GALLERY_WALLET_AUTH must be \"header\" or \"signed\", not \"" + cfg.WalletAuth + "\"");
  app.signedWrites = cfg.WalletAuth == "signed";
  if (!cfg.AuthSecret.empty() && cfg.AuthSecret.size() < auth::kMinSecretBytes)
    return base::fail("GALLERY_AUTH_SECRET must be at least 32 bytes");
  std::int64_t sessionSeconds = 0;
  if (!base::text::parseInt64(cfg.AuthSessionSeconds, sessionSeconds) || sessionSeconds <= 0)
    return base::fail("GALLERY_AUTH_SESSION_SECONDS must be a positive number of seconds");
  if (cfg.AuthDomain.empty() || cfg.AuthSecret.empty()) {
    if (app.signedWrites)
      return base::fail("GALLERY_WALLET_AUTH=signed needs GALLERY_AUTH_DOMAIN and GALLERY_AUTH_SECRET");
    return {};
  }
  app.signIn = std::make_shared<auth::SignIn>(cfg.AuthDomain, cfg.AuthSecret, sessionSeconds,
                                              std::make_shared<auth::MemoryNonceStore>());
  base::log::print("Wallet sign-in enabled for {} (sessions of {}s); gallery writes need {}", cfg.AuthDomain,
                   sessionSeconds, app.signedWrites ? "a signed-in wallet" : "the X-Wallet-Address header");
  return {};
}

}  // namespace

base::Result<std::unique_ptr<App>> App::New(config::Config cfg) {
  auto app = std::make_unique<App>();
  if (auto st = setUpWalletAuth(cfg, *app); !st) return base::fail(st.error());
  // The presets are the one thing the service cannot run without: their error ends start-up.
  auto catalog = models::LoadCatalog(cfg.ModelPresetPath);
  if (!catalog) return base::fail(catalog.error());
  app->catalog = std::make_shared<const models::Catalog>(std::move(*catalog));

  // A registry that cannot be set up is reported and replaced by a disabled client.
  auto registry = arkive::NewClient(cfg.ArkiveRPCURL, cfg.ArkiveContractAddress, cfg.ArkiveEnabled);
  if (!registry) {
    base::log::line("Warning: Arkive client initialization failed: " + registry.error().text());
    registry = arkive::NewClient("", "", false);
  }
  app->arkiveClient = std::move(*registry);

  // The gallery's start line counts public items only.
  app->galleryStore = gallery::NewStore(cfg.GalleryStorePath, 500);
  base::log::print("Gallery store initialized with {} items", app->galleryStore->List("", 1000, 0).Total);

  if (cfg.R2Enabled) {
    auto storage = r2::NewClient(cfg.R2TransientEndpoint, cfg.R2TransientBucket, cfg.R2PermanentBucket,
                                 cfg.R2AccessKeyID, cfg.R2AccessKeySecret, cfg.R2SharedAccessKeyID,
                                 cfg.R2SharedAccessKey);
    if (!storage) {
      base::log::line("Warning: R2 client initialization failed: " + storage.error().text());
    } else {
      app->r2Client = std::move(*storage);
      base::log::print("R2 client initialized (transient: {}, permanent: {})", cfg.R2TransientBucket,
                       cfg.R2PermanentBucket);
    }
  } else {
    base::log::line("R2 direct access disabled (set AWS_ACCESS_KEY_ID or SHARED_AWS_ACCESS_ID to enable)");
  }
  // The Kelvo API client comes last; it cannot fail.
  app->client = kelvo::NewClient(cfg.APIBaseURL, cfg.ClientAgent);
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
      {"GET", "/api/openapi.json", &App::handleOpenAPI, false},
      {"GET", "/api/models", &App::handleListModels, true},
      {"GET", "/api/models/{id}", &App::handleGetModel, true},
      {"POST", "/api/jobs", &App::handleCreateJob, true},
      {"GET", "/api/jobs/{id}", &App::handleJobStatus, true},
      // Gallery reads answer from memory on the I/O threads; changes wait for the disk on a worker.
      {"GET", "/api/gallery", &App::handleListGallery, false},
      {"POST", "/api/gallery", &App::handleAddToGallery, true},
      {"GET", "/api/gallery/wallet/{wallet}", &App::handleListByWallet, false},
      {"GET", "/api/gallery/{id}", &App::handleGetGalleryItem, false},
      {"GET", "/api/gallery/{id}/media", &App::handleGetGalleryMedia, true},
      {"DELETE", "/api/gallery/{id}", &App::handleDeleteGalleryItem, true},
  };
  if (signIn) {
    // On a worker: a nonce store shared by replicas answers over the network.
    routes.push_back({"GET", "/api/auth/nonce", &App::handleAuthNonce, true});
    routes.push_back({"POST", "/api/auth/verify", &App::handleAuthVerify, true});
  }
  return std::make_unique<RequestRouter>(*this, std::move(routes), allowedOrigins());
}

namespace {

// The health answer, {"status":"ok"}: a record, so that answering builds no map.
struct HealthStatus {
  std::string_view Status;
};

void writeJson(base::json::Writer& w, const HealthStatus& h) {
  w.beginObject().field("status", h.Status).endObject();
}

}  // namespace

void App::handleHealth(const Request&, Response& w, const PathParams&) const {
  writeJSON(w, 200, HealthStatus{"ok"});
}

// The document is JSON already (made at build time), so it is sent as it is.
void App::handleOpenAPI(const Request&, Response& w, const PathParams&) const {
  w.status = 200;
  w.set("Content-Type", "application/json");
  w.body.assign(openapiDocument());
}

}  // namespace app

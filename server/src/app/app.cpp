#include "app/app.h"

#include <unistd.h>

#include <filesystem>

#include "app/budget.h"
#include "app/metrics.h"
#include "app/openapi.h"
#include "app/rate_limit.h"
#include "app/respond.h"
#include "app/shared_limits.h"
#include "arkive/client.h"
#include "auth/pg_nonce.h"
#include "auth/signin.h"
#include "auth/siwe.h"
#include "base/log.h"
#include "base/text.h"
#include "gallery/gallery.h"
#include "gallery/pg_store.h"
#include "gallery/store.h"
#include "kelvo/client.h"
#include "models/preset.h"
#include "r2/client.h"

namespace app {

namespace {

// Every change rewrites the whole gallery file; beyond this many items that costs too much.
constexpr std::int64_t kFileStoreMaxItems = 20000;

base::Result<std::shared_ptr<gallery::Gallery>> openGallery(const config::Config& cfg) {
  const std::int64_t maxItems = cfg.GalleryMaxItems;
  if (cfg.GalleryDatabaseURL.empty()) {
    if (maxItems > kFileStoreMaxItems) {
      return base::fail("GALLERY_MAX_ITEMS: the gallery file holds at most " +
                        std::to_string(kFileStoreMaxItems) + " items (every change rewrites it whole), got " +
                        std::to_string(maxItems) + "; set GALLERY_DATABASE_URL for a larger gallery");
    }
    return gallery::FileGallery(
        gallery::NewStore(cfg.GalleryStorePath, maxItems, cfg.GalleryMaxItemsPerWallet));
  }
  gallery::DatabaseOptions options;
  options.url = cfg.GalleryDatabaseURL;
  options.maxItems = maxItems;
  options.maxPerWallet = cfg.GalleryMaxItemsPerWallet;
  options.importPath = cfg.GalleryStorePath;
  auto db = gallery::OpenDatabaseGallery(options);
  if (!db) return base::fail(db.error());
  base::log::print("Gallery store: PostgreSQL database (up to {} items{})", maxItems,
                   maxItems <= gallery::kMemoryItemsLimit ? ", kept in memory" : ", read from the database");
  return db;
}

// What sign-in messages must name: the domain's form is checked, the site's origin and chains
// are read when set.
base::Result<auth::SiteRules> siteRules(const config::Config& cfg) {
  // Messages name the domain as host[:port]; a value of another form could never match one.
  if (!cfg.AuthDomain.empty() && !auth::isHostAndPort(cfg.AuthDomain))
    return base::fail(
        "GALLERY_AUTH_DOMAIN must be a host with an optional port (example.com, "
        "localhost:3000, [::1]:8080), not \"" +
        cfg.AuthDomain + "\"");
  auth::SiteRules rules;
  if (!cfg.AuthURI.empty()) {
    auto origin = auth::parseSiteOrigin(cfg.AuthURI);
    if (!origin) return base::fail("GALLERY_AUTH_URI: " + origin.error().text());
    rules.uri = std::move(*origin);
  }
  if (!cfg.AuthChainIDs.empty()) {
    auto chains = auth::parseChainIds(cfg.AuthChainIDs);
    if (!chains) return base::fail("GALLERY_AUTH_CHAIN_IDS: " + chains.error().text());
    rules.chainIds = std::move(*chains);
  }
  return rules;
}

// Sign-in settings. A mistake in them ends start-up: running with writes open, or with a key
// that is easy to guess, when the operator asked for proof would be worse than not running.
base::Status setUpWalletAuth(const config::Config& cfg, App& app) {
  app.signedWrites = cfg.WalletAuth == config::WalletProof::signIn;
  if (!cfg.AuthSecret.empty() && cfg.AuthSecret.size() < auth::kMinSecretBytes)
    return base::fail("GALLERY_AUTH_SECRET must be at least 32 bytes");
  const std::int64_t sessionSeconds = cfg.AuthSession.count();
  auto rules = siteRules(cfg);
  if (!rules) return base::fail(rules.error());
  if (cfg.AuthDomain.empty() || cfg.AuthSecret.empty()) {
    if (app.signedWrites)
      return base::fail("GALLERY_WALLET_AUTH=signed needs GALLERY_AUTH_DOMAIN and GALLERY_AUTH_SECRET");
    return {};
  }
  // Nonces prove themselves (a MAC under the secret every replica shares), so issuing one stores
  // nothing; the used ones are remembered, in the shared database when there is one (each
  // nonce signs in once whichever replica sees it), else in this process.
  std::shared_ptr<auth::SpentNonces> spent;
  if (cfg.GalleryDatabaseURL.empty()) {
    spent = std::make_shared<auth::MemorySpentNonces>();
  } else {
    auto db = auth::OpenDatabaseSpentNonces(pg::ConnInfo(cfg.GalleryDatabaseURL));
    if (!db) return base::fail(db.error());
    spent = std::move(*db);
  }
  auto nonces = std::make_shared<auth::SignedNonceStore>(cfg.AuthSecret, std::move(spent));
  app.signIn = std::make_shared<auth::SignIn>(cfg.AuthDomain, cfg.AuthSecret, sessionSeconds,
                                              std::move(nonces), std::move(*rules));
  base::log::print(
      "Wallet sign-in enabled for {} (URI {}, chains {}; sessions of {}s, used nonces kept {}); "
      "gallery writes need {}",
      cfg.AuthDomain, cfg.AuthURI.empty() ? "any" : "on " + cfg.AuthURI,
      cfg.AuthChainIDs.empty() ? "any" : cfg.AuthChainIDs, sessionSeconds,
      cfg.GalleryDatabaseURL.empty() ? "in this process" : "in the database",
      app.signedWrites ? "a signed-in wallet" : "the X-Wallet-Address header");
  return {};
}

// Gallery changes are refused while its file cannot be written; the operator hears of it at
// start rather than at the first refused change.
void warnIfGalleryUnsavable(const std::string& path) {
  if (path.empty()) return;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  if (::access(dir.c_str(), F_OK) != 0) {
    base::log::line("Warning: gallery directory " + dir + " does not exist: changes cannot be saved");
  } else if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    base::log::line("Warning: gallery directory " + dir + " is not writable: changes cannot be saved");
  }
}

// Whether the listen address's host is a loopback one ("127.0.0.1:4000", "localhost:4000",
// "[::1]:4000"); an empty host is every interface.
bool loopbackListener(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  std::string_view host = address.substr(0, colon == std::string_view::npos ? address.size() : colon);
  if (host == "localhost") return true;
  const auto ip = base::ip::parse(host);
  if (!ip) return false;
  return ip->v4 ? ip->bytes[12] == 127 : *ip == *base::ip::parse("::1");
}

void setUpRateLimits(const config::Config& cfg, App& app) {
  if (cfg.RateLimits.empty()) return;
  app.limiter = std::make_shared<RateLimiter>(cfg.RateLimits, static_cast<std::size_t>(cfg.RateClients));
  std::string classes;
  for (const config::RateRule& rule : cfg.RateLimits)
    classes += (classes.empty() ? "" : ", ") + app.limiter->policy(rule.rateClass) + " burst " +
               std::to_string(rule.burst);
  base::log::print("Rate limits per client: {} (up to {} clients tracked; {} trusted proxy ranges)", classes,
                   cfg.RateClients, cfg.TrustedProxies.size());
  // A service on a loopback address has a proxy in front of it: unless that proxy is trusted,
  // every visitor arrives from its address, and one busy visitor uses up everyone's limit.
  if (cfg.TrustedProxies.empty() && loopbackListener(cfg.Address))
    base::log::line("Warning: rate limits are on and the service listens on a loopback address (" +
                    cfg.Address +
                    ") with no GALLERY_TRUSTED_PROXIES: behind a proxy every visitor counts as one client");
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

  if (cfg.GalleryDatabaseURL.empty()) warnIfGalleryUnsavable(cfg.GalleryStorePath);
  auto store = openGallery(cfg);
  if (!store) return base::fail(store.error());
  app->galleryStore = std::move(*store);
  app->galleryReadsBlock = app->galleryStore->ReadsBlock();
  // The gallery's start line counts public items only (its text is kept for the log readers that
  // know it); the next one gives both figures, so a private item is not taken for a lost one.
  auto listed = app->galleryStore->List("", 1, 0);
  const std::int64_t publicItems = listed ? listed->Total : 0;
  base::log::print("Gallery store initialized with {} items", publicItems);
  if (auto all = app->galleryStore->Size())
    base::log::print("Gallery holds {} items, {} of them public", *all, publicItems);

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
  setUpRateLimits(cfg, *app);
  const bool sharedLimits = app->limiter && (app->limiter->limits(config::RateClass::jobs) ||
                                             app->limiter->limits(config::RateClass::writes));
  if (!cfg.GalleryDatabaseURL.empty() && (sharedLimits || cfg.DefaultKeyJobsPerDay > 0)) {
    auto counts = SharedCounts::Open(pg::ConnInfo(cfg.GalleryDatabaseURL));
    if (!counts) return base::fail(counts.error());
    app->sharedCounts = std::move(*counts);
    if (sharedLimits)
      base::log::line("Rate limits of jobs and writes: counted in the database, across replicas");
  }
  if (cfg.DefaultKeyJobsPerDay > 0) {
    app->keyBudget = std::make_shared<DailyBudget>(cfg.DefaultKeyJobsPerDay);
    base::log::print("Jobs on the service key: at most {} per UTC day (counted {})", cfg.DefaultKeyJobsPerDay,
                     app->sharedCounts ? "in the database, across replicas" : "in this process");
  }
  app->cfg = std::move(cfg);
  if (app->cfg.MetricsEnabled) {
    std::vector<ServiceMetrics::RouteName> names;
    for (const Route& r : app->routes()) names.push_back({r.method, r.pattern});
    app->metrics = std::make_shared<ServiceMetrics>(names);
    app->metrics->watchExchanges(app->cfg.APIBaseURL, app->cfg.ArkiveRPCURL, app->cfg.R2TransientEndpoint);
    app->metrics->watchGallery(app->galleryStore);
    app->metrics->watchKelvo(app->client);
    if (app->arkiveClient->IsEnabled()) app->metrics->watchRegistry(app->arkiveClient);
    if (app->keyBudget) app->metrics->watchBudget(app->keyBudget);
  }
  return app;
}

std::vector<std::string> App::allowedOrigins() const {
  if (cfg.AllowedOrigins && !cfg.AllowedOrigins->empty()) return *cfg.AllowedOrigins;
  return {"*"};
}

std::vector<Route> App::routes() const {
  constexpr auto reads = config::RateClass::reads, jobs = config::RateClass::jobs,
                 writes = config::RateClass::writes, signInClass = config::RateClass::auth;
  // Probes and the scrape are never limited: a limit on them would hide the service from its
  // own monitoring exactly when it is busiest.
  std::vector<Route> routes = {
      {"GET", "/health", &App::handleHealth},
      {"GET", "/ready", &App::handleReady},
      {"GET", "/api/openapi.json", &App::handleOpenAPI, reads},
      {"GET", "/api/models", &App::handleListModels, reads},
      {"GET", "/api/models/{id}", &App::handleGetModel, reads},
      {"POST", "/api/jobs", &App::handleCreateJob, jobs},
      {"GET", "/api/jobs/{id}", &App::handleJobStatus, reads},
      {"GET", "/api/gallery", &App::handleListGallery, reads},
      {"POST", "/api/gallery", &App::handleAddToGallery, writes},
      {"GET", "/api/gallery/wallet/{wallet}", &App::handleListByWallet, reads},
      {"GET", "/api/gallery/{id}", &App::handleGetGalleryItem, reads},
      {"GET", "/api/gallery/{id}/media", &App::handleGetGalleryMedia, reads},
      {"DELETE", "/api/gallery/{id}", &App::handleDeleteGalleryItem, writes},
  };
  if (signIn) {
    routes.push_back({"GET", "/api/auth/nonce", &App::handleAuthNonce, signInClass});
    routes.push_back({"POST", "/api/auth/verify", &App::handleAuthVerify, signInClass});
  }
  if (cfg.MetricsEnabled) routes.push_back({"GET", "/metrics", &App::handleMetrics});
  return routes;
}

std::unique_ptr<net::http::Handler> App::Router() const {
  return std::make_unique<RequestRouter>(
      *this, routes(), Cors(allowedOrigins(), signIn != nullptr, limiter != nullptr), metrics.get());
}

base::Task<void> App::handleMetrics(const Request&, Response& w, const PathParams&) const {
  w.status = 200;
  w.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.body = metrics->scrape();
  co_return;
}

namespace {

// The health answer, {"status":"ok"}: a record, so that answering builds no map.
struct HealthStatus {
  std::string_view Status;
};

constexpr auto jsonFields(json::For<HealthStatus>) {
  return json::fields("HealthStatus", json::field("status", &HealthStatus::Status));
}

}  // namespace

base::Task<void> App::handleHealth(const Request&, Response& w, const PathParams&) const {
  writeJSON(w, 200, HealthStatus{"ok"});
  co_return;
}

// Readiness, unlike liveness: whether every store the service needs can be reached now. On the
// blocking pool: a database store asks the server (under a short limit).
base::Task<void> App::handleReady(const Request&, Response& w, const PathParams&) const {
  const bool ready = co_await base::offload([this] { return galleryStore->Ready(); });
  writeJSON(w, ready ? 200 : 503, HealthStatus{ready ? "ready" : "unavailable"});
  co_return;
}

// The document is JSON already (made at build time), so it is sent as it is.
base::Task<void> App::handleOpenAPI(const Request&, Response& w, const PathParams&) const {
  w.status = 200;
  w.set("Content-Type", "application/json");
  w.body.assign(openapiDocument());
  co_return;
}

}  // namespace app

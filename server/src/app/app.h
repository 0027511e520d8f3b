#pragma once
// The application record: one instance of every component, built once at start-up and shared,
// unchanged, by every request. Its methods are the router and the request handlers.

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "app/router.h"
#include "base/async.h"
#include "base/error.h"
#include "config/config.h"
#include "net/http/server.h"

namespace models {
class Catalog;
}
namespace kelvo {
class Client;
}
namespace arkive {
class Client;
}
namespace gallery {
class Gallery;
class Store;
struct GalleryItem;
}  // namespace gallery
namespace r2 {
class Client;
}
namespace auth {
class SignIn;
struct Session;
}  // namespace auth

namespace app {

class ServiceMetrics;
class RateLimiter;
class DailyBudget;
class SharedCounts;
using net::http::Request;
using net::http::Response;

class App {
 public:
  // Builds every component from the configuration. Fails when the presets cannot be loaded or
  // the gallery cannot be opened (bad GALLERY_MAX_ITEMS, database unreachable).
  static base::Result<std::unique_ptr<App>> New(config::Config cfg);

  // The HTTP handler: CORS layer, route table, handlers. The App must outlive it.
  std::unique_ptr<net::http::Handler> Router() const;

  // The configured origins when there are any, else the single entry "*".
  std::vector<std::string> allowedOrigins() const;

  base::Task<void> handleHealth(const Request& r, Response& w, const PathParams& p) const;
  base::Task<void> handleReady(const Request& r, Response& w, const PathParams& p) const;
  base::Task<void> handleMetrics(const Request& r, Response& w, const PathParams& p) const;
  base::Task<void> handleOpenAPI(const Request& r, Response& w, const PathParams& p) const;
  base::Task<void> handleListModels(const Request& r, Response& w, const PathParams& p) const;
  base::Task<void> handleGetModel(const Request& r, Response& w, const PathParams& p) const;
  base::Task<void> handleCreateJob(const Request& r, Response& w, const PathParams& p) const;
  base::Task<void> handleJobStatus(const Request& r, Response& w, const PathParams& p) const;

  // Gallery endpoints.
  base::Task<void> handleListGallery(const Request& r, Response& w, const PathParams& p) const;
  base::Task<void> handleAddToGallery(const Request& r, Response& w, const PathParams& p) const;
  base::Task<void> handleListByWallet(const Request& r, Response& w, const PathParams& p) const;
  base::Task<void> handleGetGalleryItem(const Request& r, Response& w, const PathParams& p) const;
  base::Task<void> handleDeleteGalleryItem(const Request& r, Response& w, const PathParams& p) const;
  base::Task<void> handleGetGalleryMedia(const Request& r, Response& w, const PathParams& p) const;

  // Sign-in with a wallet (registered only when sign-in is configured).
  base::Task<void> handleAuthNonce(const Request& r, Response& w, const PathParams& p) const;
  base::Task<void> handleAuthVerify(const Request& r, Response& w, const PathParams& p) const;

  // The session of the request's "Authorization: Bearer" token. requireSession answers 401 and
  // gives nullopt when there is none or it is not good; viewerSession just gives nullopt.
  std::optional<auth::Session> requireSession(const Request& r, Response& w) const;
  std::optional<auth::Session> viewerSession(const Request& r) const;
  // Whether the request may see the item: with signed writes a private item is its owner's only.
  bool visibleTo(const gallery::GalleryItem& item, const Request& r) const;

  // A gallery read from a handler: at once when the store answers from memory, on the blocking
  // pool when its reads may wait on the network.
  template <class F>
  base::Task<std::invoke_result_t<F>> readGallery(F read) const {
    if (galleryReadsBlock) co_return co_await base::offload(std::move(read));
    co_return read();
  }

  config::Config cfg;
  std::shared_ptr<const models::Catalog> catalog;
  std::shared_ptr<const kelvo::Client> client;
  std::shared_ptr<arkive::Client> arkiveClient;    // may be a disabled client
  std::shared_ptr<gallery::Gallery> galleryStore;  // the file or the shared database
  bool galleryReadsBlock = false;                  // galleryStore->ReadsBlock()
  std::shared_ptr<const r2::Client> r2Client;      // null when object storage is off
  std::shared_ptr<auth::SignIn> signIn;     // null when GALLERY_AUTH_DOMAIN or GALLERY_AUTH_SECRET is unset
  bool signedWrites = false;                // GALLERY_WALLET_AUTH=signed
  std::shared_ptr<ServiceMetrics> metrics;  // null when metrics are off (GALLERY_METRICS=false)
  std::shared_ptr<RateLimiter> limiter;     // null when no limit is set (GALLERY_RATE_LIMITS)
  std::shared_ptr<DailyBudget> keyBudget;   // null when GALLERY_DEFAULT_KEY_JOBS_PER_DAY is 0
  // Jobs and writes limits and the key's budget across replicas (GALLERY_DATABASE_URL); null
  // without a database, or when neither is set.
  std::shared_ptr<SharedCounts> sharedCounts;

 private:
  std::vector<Route> routes() const;
};

}  // namespace app

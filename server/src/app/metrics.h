#pragma once
// The service's series, on the base metrics registry: requests by route pattern, method and
// status with a latency histogram per route, requests in flight and open connections;
// exchanges with each upstream by outcome, with latency histograms; gallery size and last save;
// registry cache age and last walk; Kelvo API reads shared by requests; process figures. Counting is
// lock-free (relaxed atomics).
//
// Labels never hold a raw path, id or address: a request is counted under the pattern of the
// route it matched, or under "unmatched" or "preflight".

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/metrics.h"

namespace gallery {
class Gallery;
}
namespace arkive {
class Client;
}
namespace kelvo {
class Client;
}
namespace app {
class DailyBudget;
}

namespace app {

class ServiceMetrics {
 public:
  struct RouteName {
    std::string method;
    std::string pattern;
  };
  // `routes` in the order of the route table; their series are numbered the same way.
  explicit ServiceMetrics(const std::vector<RouteName>& routes);
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  std::size_t unmatchedSeries() const { return routes_.size() - 2; }
  std::size_t preflightSeries() const { return routes_.size() - 1; }
  void recordRequest(std::size_t series, int status, std::chrono::nanoseconds elapsed);

  enum class Upstream { kelvoAPI, registryNode, objectStorage };
  enum class Outcome { ok, rejected, failed };  // a 2xx answer, another answer, no answer
  void recordExchange(Upstream upstream, Outcome outcome, std::chrono::nanoseconds elapsed);
  // Counts every outbound exchange whose URL begins with one of these base URLs.
  void watchExchanges(std::string kelvoBaseURL, std::string registryURL, std::string storageURL);

  void watchGallery(std::shared_ptr<const gallery::Gallery> store);
  void watchRegistry(std::shared_ptr<const arkive::Client> registry);
  // How often requests shared the Kelvo API reads (statistics, job status) with others.
  void watchKelvo(std::shared_ptr<const kelvo::Client> kelvo);
  void watchBudget(std::shared_ptr<const DailyBudget> budget);

  // Requests refused with 429 by the rate limiter, by class (config::RateClass order).
  std::array<base::metrics::Counter, 4> rateLimited;
  base::metrics::Gauge inFlight;
  base::metrics::Counter shareRefusals;  // publishes refused: the wallet held its share
  base::metrics::Gauge openConnections;  // kept by the HTTP server

  std::string scrape() const { return registry_.scrape(); }

 private:
  struct RouteSeries {
    std::string method, pattern;
    std::array<base::metrics::Counter, 600> byStatus;
    base::metrics::Histogram latency;
  };
  struct UpstreamSeries {
    std::array<base::metrics::Counter, 3> byOutcome;
    base::metrics::Histogram latency;
  };
  static void onExchange(void* self, std::string_view url, int status, std::chrono::nanoseconds elapsed);

  std::vector<std::unique_ptr<RouteSeries>> routes_;
  std::array<UpstreamSeries, 3> upstreams_;
  std::array<std::string, 3> upstreamURLs_;
  base::metrics::Registry registry_;
};

}  // namespace app

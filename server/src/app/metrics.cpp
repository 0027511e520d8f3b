#include "app/metrics.h"

#include <string_view>

#include "app/budget.h"
#include "arkive/client.h"
#include "config/config.h"
#include "gallery/gallery.h"
#include "kelvo/client.h"
#include "net/client/client.h"

namespace app {

namespace {

constexpr std::array<std::string_view, 3> kUpstreamNames = {"kelvo_api", "registry_node", "object_storage"};
constexpr std::array<std::string_view, 3> kOutcomeNames = {"ok", "rejected", "failed"};

double seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

ServiceMetrics::ServiceMetrics(const std::vector<RouteName>& routes) {
  for (const RouteName& r : routes) {
    routes_.push_back(std::make_unique<RouteSeries>());
    routes_.back()->method = r.method;
    routes_.back()->pattern = r.pattern;
  }
  for (const RouteName& r : {RouteName{"any", "unmatched"}, RouteName{"OPTIONS", "preflight"}}) {
    routes_.push_back(std::make_unique<RouteSeries>());
    routes_.back()->method = r.method;
    routes_.back()->pattern = r.pattern;
  }

  registry_.add([this](base::metrics::Writer& w) {
    w.family("gallery_http_requests_total", "counter",
             "Requests answered, by route pattern, method and status.");
    for (const auto& r : routes_) {
      for (std::size_t code = 0; code < r->byStatus.size(); ++code) {
        const std::uint64_t n = r->byStatus[code].value();
        if (n == 0) continue;
        const std::string status = std::to_string(code);
        w.sample("gallery_http_requests_total",
                 {{"route", r->pattern}, {"method", r->method}, {"status", status}}, n);
      }
    }
    w.family("gallery_http_request_duration_seconds", "histogram",
             "Time from a whole request to its answer, by route pattern and method.");
    for (const auto& r : routes_) {
      w.histogram("gallery_http_request_duration_seconds", {{"route", r->pattern}, {"method", r->method}},
                  r->latency);
    }
    w.family("gallery_rate_limited_requests_total", "counter",
             "Requests refused by the rate limits (429), by class.");
    for (std::size_t c = 0; c < rateLimited.size(); ++c) {
      w.sample("gallery_rate_limited_requests_total",
               {{"class", config::rateClassName(static_cast<config::RateClass>(c))}}, rateLimited[c].value());
    }
    w.family("gallery_http_requests_in_flight", "gauge", "Requests being handled.");
    w.sample("gallery_http_requests_in_flight", {}, inFlight.value());
    w.family("gallery_http_connections_open", "gauge", "Open client connections.");
    w.sample("gallery_http_connections_open", {}, openConnections.value());

    w.family(
        "gallery_upstream_exchanges_total", "counter",
        "Exchanges with upstreams by outcome: ok (2xx answer), rejected (another answer), failed (none).");
    for (std::size_t u = 0; u < upstreams_.size(); ++u) {
      for (std::size_t o = 0; o < kOutcomeNames.size(); ++o) {
        w.sample("gallery_upstream_exchanges_total",
                 {{"upstream", kUpstreamNames[u]}, {"outcome", kOutcomeNames[o]}},
                 upstreams_[u].byOutcome[o].value());
      }
    }
    w.family("gallery_upstream_exchange_duration_seconds", "histogram", "Time of exchanges with upstreams.");
    for (std::size_t u = 0; u < upstreams_.size(); ++u) {
      w.histogram("gallery_upstream_exchange_duration_seconds", {{"upstream", kUpstreamNames[u]}},
                  upstreams_[u].latency);
    }
  });
  registry_.add([this](base::metrics::Writer& w) {
    w.family("gallery_share_refusals_total", "counter",
             "Publishes refused because the wallet already held its share of the gallery.");
    w.sample("gallery_share_refusals_total", {}, shareRefusals.value());
  });
  registry_.add(&base::metrics::writeProcessMetrics);
}

void ServiceMetrics::recordRequest(std::size_t series, int status, std::chrono::nanoseconds elapsed) {
  if (series >= routes_.size()) series = unmatchedSeries();
  RouteSeries& r = *routes_[series];
  r.byStatus[status >= 0 && static_cast<std::size_t>(status) < r.byStatus.size() ? status : 0].add();
  r.latency.observe(elapsed);
}

void ServiceMetrics::recordExchange(Upstream upstream, Outcome outcome, std::chrono::nanoseconds elapsed) {
  UpstreamSeries& u = upstreams_[static_cast<std::size_t>(upstream)];
  u.byOutcome[static_cast<std::size_t>(outcome)].add();
  u.latency.observe(elapsed);
}

void ServiceMetrics::onExchange(void* self, std::string_view url, int status,
                                std::chrono::nanoseconds elapsed) {
  auto& m = *static_cast<ServiceMetrics*>(self);
  for (std::size_t u = 0; u < m.upstreamURLs_.size(); ++u) {
    const std::string& base = m.upstreamURLs_[u];
    if (base.empty() || !url.starts_with(base)) continue;
    const Outcome outcome = status == 0                     ? Outcome::failed
                            : status >= 200 && status < 300 ? Outcome::ok
                                                            : Outcome::rejected;
    m.recordExchange(static_cast<Upstream>(u), outcome, elapsed);
    return;
  }
}

void ServiceMetrics::watchExchanges(std::string kelvoBaseURL, std::string registryURL,
                                    std::string storageURL) {
  upstreamURLs_ = {std::move(kelvoBaseURL), std::move(registryURL), std::move(storageURL)};
  net::http::observeExchanges(&ServiceMetrics::onExchange, this);
}

void ServiceMetrics::watchGallery(std::shared_ptr<const gallery::Gallery> store) {
  registry_.add([store = std::move(store)](base::metrics::Writer& w) {
    // A replica that reads pages from the database does not know the count without asking it,
    // and a scrape never waits on the database.
    if (const std::optional<std::int64_t> items = store->Size()) {
      w.family("gallery_items", "gauge", "Items in the gallery, public or not.");
      w.sample("gallery_items", {}, static_cast<std::uint64_t>(*items));
    }
    const gallery::Store::SaveOutcome save = store->LastSave();
    if (save.finishedAtMillis == 0) return;  // nothing saved since the start
    w.family("gallery_last_save_timestamp_seconds", "gauge", "When the last save of the gallery ended.");
    w.sample("gallery_last_save_timestamp_seconds", {}, static_cast<double>(save.finishedAtMillis) / 1000.0);
    w.family("gallery_last_save_success", "gauge", "1 when the last save of the gallery succeeded, else 0.");
    w.sample("gallery_last_save_success", {}, static_cast<std::int64_t>(save.ok ? 1 : 0));
  });
}

void ServiceMetrics::watchBudget(std::shared_ptr<const DailyBudget> budget) {
  registry_.add([budget = std::move(budget)](base::metrics::Writer& w) {
    w.family("gallery_default_key_jobs_today", "gauge", "Jobs submitted on the service key this UTC day.");
    w.sample("gallery_default_key_jobs_today", {}, budget->usedToday());
    w.family("gallery_default_key_jobs_per_day", "gauge", "The daily job budget of the service key.");
    w.sample("gallery_default_key_jobs_per_day", {}, budget->perDay());
    w.family("gallery_default_key_jobs_refused_total", "counter",
             "Jobs refused (429) because the service key's daily budget was used up.");
    w.sample("gallery_default_key_jobs_refused_total", {}, budget->refused());
  });
}

void ServiceMetrics::watchRegistry(std::shared_ptr<const arkive::Client> registry) {
  registry_.add([registry = std::move(registry)](base::metrics::Writer& w) {
    const arkive::Client::WalkFigures f = registry->Figures();
    if (f.cacheAge) {
      w.family("gallery_registry_cache_age_seconds", "gauge", "Age of the registry model cache.");
      w.sample("gallery_registry_cache_age_seconds", {}, seconds(*f.cacheAge));
    }
    if (f.lastWalk) {
      w.family("gallery_registry_last_walk_duration_seconds", "gauge",
               "How long the last registry walk took.");
      w.sample("gallery_registry_last_walk_duration_seconds", {}, seconds(*f.lastWalk));
    }
  });
}

void ServiceMetrics::watchKelvo(std::shared_ptr<const kelvo::Client> kelvo) {
  registry_.add([kelvo = std::move(kelvo)](base::metrics::Writer& w) {
    const kelvo::Client::SharingFigures f = kelvo->Sharing();
    const std::array<std::pair<std::string_view, const base::SharedCallFigures*>, 2> reads = {
        {{"model_stats", &f.statistics}, {"job_status", &f.jobStatus}}};
    w.family("gallery_kelvo_reads_started_total", "counter",
             "Kelvo API reads started, by call; requests asking meanwhile share the read in flight.");
    for (const auto& [call, figures] : reads) {
      w.sample("gallery_kelvo_reads_started_total", {{"call", call}}, figures->started);
    }
    w.family("gallery_kelvo_reads_joined_total", "counter",
             "Requests answered from a Kelvo API read another request had started, by call.");
    for (const auto& [call, figures] : reads) {
      w.sample("gallery_kelvo_reads_joined_total", {{"call", call}}, figures->joined);
    }
    w.family("gallery_kelvo_read_waiters", "gauge", "Requests waiting for a Kelvo API read, by call.");
    for (const auto& [call, figures] : reads) {
      w.sample("gallery_kelvo_read_waiters", {{"call", call}}, figures->waiting);
    }
  });
}

}  // namespace app

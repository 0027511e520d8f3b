#include "config/config.h"

#include <charconv>
#include <cstdlib>

#include "base/text.h"

namespace config {

namespace {

// The value exactly as set; an unset variable reads as empty.
std::string rawEnv(const char* key) {
  const char* v = std::getenv(key);
  return v ? std::string(v) : std::string();
}

// Reads the settings of the table one at a time, in the forms settings of one kind share. A
// value that cannot be used either keeps its default and is reported (warn), or stops the start
// (fail; the first such error is kept). A default is written once, as text, and a blank value
// reads as that text.
class Reader {
 public:
  void at(const Setting& s) {
    setting_ = &s;
    name_.assign(s.name);
  }

  // Trimmed; the default when blank.
  std::string text() const { return getEnv(name_.c_str(), setting_->fallback); }
  // Exactly as set.
  std::string raw() const { return rawEnv(name_.c_str()); }

  // "true" or "false".
  bool flag() {
    const std::string t = text();
    if (t == "true" || t == "false") return t == "true";
    warn(quoted(t) + " is neither true nor false; using " + std::string(setting_->fallback));
    return setting_->fallback == "true";
  }

  // A whole number of seconds from 0 to a day.
  std::chrono::seconds seconds() {
    const std::string t = text();
    if (const auto v = wholeSeconds(t)) return *v;
    warn(quoted(t) + " is not a whole number of seconds from 0 to 86400; using " +
         std::string(setting_->fallback));
    return wholeSeconds(setting_->fallback).value_or(std::chrono::seconds{0});
  }

  // A whole number of at least `min`.
  std::uint64_t count(std::int64_t min) {
    const std::string t = text();
    if (const auto v = atLeast(t, min)) return *v;
    warn(quoted(t) + " is not a whole number of at least " + std::to_string(min) + "; using " +
         std::string(setting_->fallback));
    return atLeast(setting_->fallback, min).value_or(static_cast<std::uint64_t>(min));
  }

  // NAME="value", as messages name a value.
  std::string quoted(std::string_view value) const { return name_ + "=\"" + std::string(value) + "\""; }

  void warn(std::string message) { warnings.push_back(std::move(message)); }
  void fail(std::string message) {
    if (!error) error = base::Error(std::move(message));
  }

  std::vector<std::string> warnings;
  std::optional<base::Error> error;

 private:
  static std::optional<std::chrono::seconds> wholeSeconds(std::string_view t) {
    int value = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec != std::errc() || end != t.data() + t.size() || value < 0 || value > 86400) return std::nullopt;
    return std::chrono::seconds(value);
  }
  static std::optional<std::uint64_t> atLeast(std::string_view t, std::int64_t min) {
    std::int64_t v = 0;
    if (!base::text::parseInt64(t, v) || v < min) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }

  const Setting* setting_ = nullptr;
  std::string name_;
};

// One setting: as --help lists it, and how Load reads it into Config.
struct Row {
  Setting setting;
  void (*read)(Reader& in, Config& c);
};

// Deployment settings default to neutral placeholders under the reserved .example domain: a
// real deployment sets them. The registry's two are the registry client's own defaults too
// (arkive/defaults.h; a unit test holds them equal).
const Row kRows[] = {
    {{"GALLERY_SERVER_ADDR", ":4000", "listen address, host:port (empty host: every interface)"},
     [](Reader& in, Config& c) { c.Address = in.text(); }},
    {{"KELVO_API_URL", "https://kelvo.example/api/v2", "Kelvo API base URL"},
     [](Reader& in, Config& c) { c.APIBaseURL = in.text(); }},
    {{"KELVO_CLIENT_AGENT", "KELVO-Art-Gallery:v2", "Client-Agent header sent to the Kelvo API"},
     [](Reader& in, Config& c) { c.ClientAgent = in.text(); }},
    {{"KELVO_API_KEY", "", "API key for jobs whose request carries none (taken raw)"},
     [](Reader& in, Config& c) { c.DefaultAPIKey = in.raw(); }},
    {{"MODEL_PRESETS_PATH", "./server/config/model_presets.json", "presets file"},
     [](Reader& in, Config& c) { c.ModelPresetPath = in.text(); }},
    {{"GALLERY_ALLOWED_ORIGINS", "", "comma-separated CORS origins (unset: every origin)"},
     [](Reader& in, Config& c) { c.AllowedOrigins = splitAndClean(in.raw()); }},
    {{"GALLERY_STORE_PATH", "./data/gallery.json", "gallery file (with a database: imported once)"},
     [](Reader& in, Config& c) { c.GalleryStorePath = in.text(); }},
    {{"GALLERY_DATABASE_URL", "", "PostgreSQL connection string (unset: the gallery file)"},
     [](Reader& in, Config& c) { c.GalleryDatabaseURL = in.text(); }},
    {{"GALLERY_MAX_ITEMS", "500", "items the gallery keeps, newest first (file store: at most 20000)"},
     [](Reader& in, Config& c) {
       const std::string t = in.text();
       if (!base::text::parseInt64(t, c.GalleryMaxItems) || c.GalleryMaxItems < 1)
         in.fail("GALLERY_MAX_ITEMS: want a whole number of at least 1, got \"" + t + "\"");
     }},
    {{"GALLERY_MAX_ITEMS_PER_WALLET", "0",
      "items one wallet may hold; a publish beyond it answers 403 (items without a wallet count "
      "as one owner; 0: no limit)"},
     [](Reader& in, Config& c) {
       // A mistyped share would leave the gallery open to being filled by one writer: it stops
       // the start rather than falling back to no limit.
       const std::string t = in.text();
       if (!base::text::parseInt64(t, c.GalleryMaxItemsPerWallet) || c.GalleryMaxItemsPerWallet < 0)
         in.fail("GALLERY_MAX_ITEMS_PER_WALLET: want a whole number (0: no limit), got \"" + t + "\"");
     }},
    {{"ARKIVE_ENABLED", "true", "registry on when true, off when false"},
     [](Reader& in, Config& c) {
       // On exactly when "true": any other text turns the registry off, and is named unless it
       // is "false".
       const std::string t = in.text();
       c.ArkiveEnabled = t == "true";
       if (!c.ArkiveEnabled && t != "false")
         in.warn(in.quoted(t) + " is neither true nor false; the registry is off");
     }},
    {{"ARKIVE_RPC_URL", "https://base-rpc.example", "Ethereum JSON-RPC endpoint of the registry"},
     [](Reader& in, Config& c) { c.ArkiveRPCURL = in.text(); }},
    {{"ARKIVE_CONTRACT", "0x2a18f27471f9FCbc7777062d2C824344A29C7d2c", "registry contract address"},
     [](Reader& in, Config& c) { c.ArkiveContractAddress = in.text(); }},
    {{"R2_TRANSIENT_ACCOUNT", "https://r2-account.example", "S3 endpoint URL of the object storage account"},
     [](Reader& in, Config& c) { c.R2TransientEndpoint = in.text(); }},
    {{"R2_TRANSIENT_BUCKET", "tessel-transient", "bucket of the transient key pair"},
     [](Reader& in, Config& c) { c.R2TransientBucket = in.text(); }},
    {{"R2_PERMANENT_BUCKET", "tessel-permanent", "bucket of the shared key pair"},
     [](Reader& in, Config& c) { c.R2PermanentBucket = in.text(); }},
    {{"AWS_ACCESS_KEY_ID", "", "transient key pair: access key id (taken raw)"},
     [](Reader& in, Config& c) { c.R2AccessKeyID = in.raw(); }},
    {{"AWS_SECRET_ACCESS_KEY", "", "transient key pair: secret (taken raw)"},
     [](Reader& in, Config& c) { c.R2AccessKeySecret = in.raw(); }},
    {{"SHARED_AWS_ACCESS_ID", "", "shared key pair: access key id (taken raw)"},
     [](Reader& in, Config& c) { c.R2SharedAccessKeyID = in.raw(); }},
    {{"SHARED_AWS_ACCESS_KEY", "", "shared key pair: secret (taken raw)"},
     [](Reader& in, Config& c) { c.R2SharedAccessKey = in.raw(); }},
    {{"GALLERY_HEADER_TIMEOUT_SECONDS", "60", "the whole request head must arrive within it (0: no limit)"},
     [](Reader& in, Config& c) { c.HeaderTimeout = in.seconds(); }},
    {{"GALLERY_BODY_TIMEOUT_SECONDS", "60", "longest pause while a request body arrives (0: no limit)"},
     [](Reader& in, Config& c) { c.BodyTimeout = in.seconds(); }},
    {{"GALLERY_IDLE_TIMEOUT_SECONDS", "120",
      "longest wait for the next request on a connection (0: no limit)"},
     [](Reader& in, Config& c) { c.IdleTimeout = in.seconds(); }},
    {{"GALLERY_METRICS", "true", "serve GET /metrics (Prometheus text format)"},
     [](Reader& in, Config& c) { c.MetricsEnabled = in.flag(); }},
    {{"GALLERY_ACCESS_LOG", "false", "log one line per answered request"},
     [](Reader& in, Config& c) { c.AccessLog = in.flag(); }},
    {{"GALLERY_CONNECTION_BUDGET_MB", "256",
      "MiB that unfinished requests may hold at once (oldest closed past it)"},
     [](Reader& in, Config& c) { c.ConnectionBudgetBytes = in.count(1) << 20; }},
    {{"GALLERY_DESCRIPTOR_RESERVE", "256", "descriptors never used for new connections"},
     [](Reader& in, Config& c) { c.DescriptorReserve = in.count(0); }},
    // A mistake in the sign-in settings ends start-up: running with writes open, or with a key
    // that is easy to guess, when the operator asked for proof would be worse than not running.
    {{"GALLERY_WALLET_AUTH", "header",
      "header: gallery writes believe X-Wallet-Address; signed: they need a sign-in token"},
     [](Reader& in, Config& c) {
       const std::string t = in.text();
       c.WalletAuth = t == "signed" ? WalletProof::signIn : WalletProof::header;
       if (t != "header" && t != "signed")
         in.fail("GALLERY_WALLET_AUTH must be \"header\" or \"signed\", not \"" + t + "\"");
     }},
    {{"GALLERY_AUTH_DOMAIN", "", "the domain sign-in messages must name (required with signed)"},
     [](Reader& in, Config& c) { c.AuthDomain = in.text(); }},
    {{"GALLERY_AUTH_SECRET", "",
      "key of session tokens, at least 32 bytes, same on every replica (taken raw)"},
     [](Reader& in, Config& c) { c.AuthSecret = in.raw(); }},
    {{"GALLERY_AUTH_SESSION_SECONDS", "86400", "how long a session token lasts"},
     [](Reader& in, Config& c) {
       std::int64_t seconds = 0;
       if (!base::text::parseInt64(in.text(), seconds) || seconds <= 0)
         in.fail("GALLERY_AUTH_SESSION_SECONDS must be a positive number of seconds");
       c.AuthSession = std::chrono::seconds(seconds);
     }},
    {{"GALLERY_AUTH_URI", "",
      "the site's origin (https://app.example.com): sign-in messages must be on it (empty: any URI)"},
     [](Reader& in, Config& c) { c.AuthURI = in.text(); }},
    {{"GALLERY_AUTH_CHAIN_IDS", "", "comma-separated chain IDs sign-in messages may name (empty: any)"},
     [](Reader& in, Config& c) { c.AuthChainIDs = in.text(); }},
    // A limit that does not read ends start-up: running unlimited when the operator asked for
    // limits would be the very exposure the setting is there to close.
    {{"GALLERY_RATE_LIMITS", "",
      "requests per client, class=count/unit:burst separated by commas (classes jobs, writes, auth, "
      "reads; units s, min, h, day), e.g. jobs=10/min:5 (empty: no limits)"},
     [](Reader& in, Config& c) {
       auto rules = parseRateLimits(in.text());
       if (!rules) return in.fail("GALLERY_RATE_LIMITS: " + rules.error().text());
       c.RateLimits = std::move(*rules);
     }},
    {{"GALLERY_TRUSTED_PROXIES", "",
      "comma-separated addresses and CIDR ranges of proxies whose X-Forwarded-For names the client "
      "(empty: none)"},
     [](Reader& in, Config& c) {
       const std::string text = in.text();
       for (std::string_view item : base::text::split(text, ',')) {
         item = base::text::trim(item);
         if (item.empty()) continue;
         const auto range = base::ip::parseRange(item);
         if (!range)
           return in.fail("GALLERY_TRUSTED_PROXIES: \"" + std::string(item) +
                          "\" is not an IP address or a CIDR range");
         c.TrustedProxies.push_back(*range);
       }
     }},
    {{"GALLERY_RATE_CLIENTS", "100000",
      "clients the rate limiter tracks at most (least recently seen go first)"},
     [](Reader& in, Config& c) { c.RateClients = in.count(1); }},
    {{"GALLERY_DEFAULT_KEY_JOBS_PER_DAY", "0",
      "jobs per UTC day on KELVO_API_KEY, for requests that bring no key of their own (0: no budget)"},
     [](Reader& in, Config& c) { c.DefaultKeyJobsPerDay = in.count(0); }},
};

}  // namespace

std::string_view rateClassName(RateClass c) {
  switch (c) {
    case RateClass::jobs:
      return "jobs";
    case RateClass::writes:
      return "writes";
    case RateClass::auth:
      return "auth";
    case RateClass::reads:
      return "reads";
  }
  return "reads";
}

base::Result<std::vector<RateRule>> parseRateLimits(std::string_view text) {
  std::vector<RateRule> rules;
  for (std::string_view item : base::text::split(text, ',')) {
    item = base::text::trim(item);
    if (item.empty()) continue;
    const std::string bad =
        "\"" + std::string(item) +
        "\" is not class=count/unit:burst (classes jobs, writes, auth, reads; units s, min, "
        "h, day)";
    const std::size_t eq = item.find('='), slash = item.find('/'), colon = item.find(':');
    if (eq == std::string_view::npos || slash == std::string_view::npos || colon == std::string_view::npos ||
        !(eq < slash && slash < colon))
      return base::fail(bad);
    const std::string_view name = item.substr(0, eq), count = item.substr(eq + 1, slash - eq - 1),
                           unit = item.substr(slash + 1, colon - slash - 1), burst = item.substr(colon + 1);
    RateRule rule;
    bool known = false;
    for (RateClass c : {RateClass::jobs, RateClass::writes, RateClass::auth, RateClass::reads}) {
      if (rateClassName(c) == name) {
        rule.rateClass = c;
        known = true;
      }
    }
    // Whole numbers written with digits only: "+5" or " 5" is a typing slip, not a limit.
    const auto number = [](std::string_view t, std::uint64_t& out) {
      std::int64_t v = 0;
      if (t.empty() || t.size() > 12 || t.find_first_not_of("0123456789") != std::string_view::npos ||
          !base::text::parseInt64(t, v) || v < 1)
        return false;
      out = static_cast<std::uint64_t>(v);
      return true;
    };
    if (unit == "s") {
      rule.unit = std::chrono::seconds(1);
    } else if (unit == "min") {
      rule.unit = std::chrono::minutes(1);
    } else if (unit == "h") {
      rule.unit = std::chrono::hours(1);
    } else if (unit == "day") {
      rule.unit = std::chrono::hours(24);
    }
    if (!known || rule.unit.count() == 0 || !number(count, rule.count) || !number(burst, rule.burst))
      return base::fail(bad);
    for (const RateRule& r : rules)
      if (r.rateClass == rule.rateClass) return base::fail("class " + std::string(name) + " is given twice");
    rules.push_back(rule);
  }
  return rules;
}

std::vector<Setting> Settings() {
  std::vector<Setting> settings;
  for (const Row& row : kRows) settings.push_back(row.setting);
  return settings;
}

Loaded Load() {
  Reader in;
  Config c;
  for (const Row& row : kRows) {
    in.at(row.setting);
    row.read(in, c);
  }
  // Object storage is on when either key pair names an access key, a blank one included.
  c.R2Enabled = !c.R2AccessKeyID.empty() || !c.R2SharedAccessKeyID.empty();
  if (in.error) return {std::move(in.warnings), base::fail(std::move(*in.error))};
  return {std::move(in.warnings), std::move(c)};
}

std::string getEnv(const char* key, std::string_view fallback) {
  std::string value = rawEnv(key);
  std::string_view trimmed = base::text::trim(value);
  if (trimmed.empty()) return std::string(fallback);
  return std::string(trimmed);
}

std::optional<std::vector<std::string>> splitAndClean(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (std::string_view piece : base::text::split(raw, ',')) {
    std::string_view trimmed = base::text::trim(piece);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

}  // namespace config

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
};

}  // namespace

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

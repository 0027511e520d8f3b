#include "config/config.h"

#include <charconv>
#include <cstdlib>

#include "arkive/defaults.h"
#include "base/text.h"

namespace config {

namespace {

// The value exactly as set; an unset variable reads as empty.
std::string rawEnv(const char* key) {
  const char* v = std::getenv(key);
  return v ? std::string(v) : std::string();
}

// A whole number of seconds, 0 to a day; anything else keeps the default and is reported.
int seconds(Config& c, const char* key, int fallback) {
  const std::string text = getEnv(key, "");
  if (text.empty()) return fallback;
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 86400) {
    c.Problems.push_back(std::string(key) + "=\"" + text +
                         "\" is not a whole number of seconds from 0 to 86400; using " +
                         std::to_string(fallback));
    return fallback;
  }
  return value;
}

// "true" or "false"; blank gives the default; anything else keeps the default and is reported.
bool flag(Config& c, const char* key, bool fallback) {
  const std::string text = getEnv(key, "");
  if (text.empty()) return fallback;
  if (text == "true" || text == "false") return text == "true";
  c.Problems.push_back(std::string(key) + "=\"" + text + "\" is neither true nor false; using " +
                       (fallback ? "true" : "false"));
  return fallback;
}

// A whole number of at least `min`; blank gives the default; anything else keeps the default and
// is reported.
std::uint64_t count(Config& c, const char* key, std::uint64_t fallback, std::uint64_t min) {
  const std::string text = getEnv(key, "");
  if (text.empty()) return fallback;
  std::int64_t v = 0;
  if (!base::text::parseInt64(text, v) || v < static_cast<std::int64_t>(min)) {
    c.Problems.push_back(std::string(key) + "=\"" + text + "\" is not a whole number of at least " +
                         std::to_string(min) + "; using " + std::to_string(fallback));
    return fallback;
  }
  return static_cast<std::uint64_t>(v);
}

}  // namespace

std::vector<Setting> Settings() {
  return {
      {"GALLERY_SERVER_ADDR", kDefaultAddress, "listen address, host:port (empty host: every interface)"},
      {"KELVO_API_URL", kDefaultKelvoAPIURL, "Kelvo API base URL"},
      {"KELVO_CLIENT_AGENT", kDefaultClientAgent, "Client-Agent header sent to the Kelvo API"},
      {"KELVO_API_KEY", "", "API key for jobs whose request carries none (taken raw)"},
      {"MODEL_PRESETS_PATH", kDefaultPresetPath, "presets file"},
      {"GALLERY_ALLOWED_ORIGINS", "", "comma-separated CORS origins (unset: every origin)"},
      {"GALLERY_STORE_PATH", kDefaultGalleryPath, "gallery file (with a database: imported once)"},
      {"GALLERY_DATABASE_URL", "", "PostgreSQL connection string (unset: the gallery file)"},
      {"GALLERY_MAX_ITEMS", "500", "items the gallery keeps, newest first (file store: at most 20000)"},
      {"ARKIVE_ENABLED", "true", "registry on when true, off when false"},
      {"ARKIVE_RPC_URL", arkive::kDefaultRPCURL, "Ethereum JSON-RPC endpoint of the registry"},
      {"ARKIVE_CONTRACT", arkive::kDefaultContractAddress, "registry contract address"},
      {"R2_TRANSIENT_ACCOUNT", kDefaultR2Endpoint, "S3 endpoint URL of the object storage account"},
      {"R2_TRANSIENT_BUCKET", kDefaultTransientBucket, "bucket of the transient key pair"},
      {"R2_PERMANENT_BUCKET", kDefaultPermanentBucket, "bucket of the shared key pair"},
      {"AWS_ACCESS_KEY_ID", "", "transient key pair: access key id (taken raw)"},
      {"AWS_SECRET_ACCESS_KEY", "", "transient key pair: secret (taken raw)"},
      {"SHARED_AWS_ACCESS_ID", "", "shared key pair: access key id (taken raw)"},
      {"SHARED_AWS_ACCESS_KEY", "", "shared key pair: secret (taken raw)"},
      {"GALLERY_HEADER_TIMEOUT_SECONDS", "60", "the whole request head must arrive within it (0: no limit)"},
      {"GALLERY_BODY_TIMEOUT_SECONDS", "60", "longest pause while a request body arrives (0: no limit)"},
      {"GALLERY_IDLE_TIMEOUT_SECONDS", "120",
       "longest wait for the next request on a connection (0: no limit)"},
      {"GALLERY_METRICS", "true", "serve GET /metrics (Prometheus text format)"},
      {"GALLERY_ACCESS_LOG", "false", "log one line per answered request"},
      {"GALLERY_CONNECTION_BUDGET_MB", "256",
       "MiB that unfinished requests may hold at once (oldest closed past it)"},
      {"GALLERY_DESCRIPTOR_RESERVE", "256", "descriptors never used for new connections"},
      {"GALLERY_WALLET_AUTH", kDefaultWalletAuth,
       "header: gallery writes believe X-Wallet-Address; signed: they need a sign-in token"},
      {"GALLERY_AUTH_DOMAIN", "", "the domain sign-in messages must name (required with signed)"},
      {"GALLERY_AUTH_SECRET", "",
       "key of session tokens, at least 32 bytes, same on every replica (taken raw)"},
      {"GALLERY_AUTH_SESSION_SECONDS", kDefaultAuthSessionSeconds, "how long a session token lasts"},
      {"GALLERY_AUTH_URI", "",
       "the site's origin (https://app.example.com): sign-in messages must be on it (empty: any URI)"},
      {"GALLERY_AUTH_CHAIN_IDS", "", "comma-separated chain IDs sign-in messages may name (empty: any)"},
  };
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

Config Load() {
  Config c;
  c.Address = getEnv("GALLERY_SERVER_ADDR", kDefaultAddress);
  c.APIBaseURL = getEnv("KELVO_API_URL", kDefaultKelvoAPIURL);
  c.ClientAgent = getEnv("KELVO_CLIENT_AGENT", kDefaultClientAgent);
  c.DefaultAPIKey = rawEnv("KELVO_API_KEY");
  c.ModelPresetPath = getEnv("MODEL_PRESETS_PATH", kDefaultPresetPath);
  c.AllowedOrigins = splitAndClean(rawEnv("GALLERY_ALLOWED_ORIGINS"));
  c.GalleryStorePath = getEnv("GALLERY_STORE_PATH", kDefaultGalleryPath);
  c.GalleryDatabaseURL = getEnv("GALLERY_DATABASE_URL", "");
  c.GalleryMaxItems = getEnv("GALLERY_MAX_ITEMS", "");
  c.ArkiveEnabledText = getEnv("ARKIVE_ENABLED", "true");
  c.ArkiveEnabled = c.ArkiveEnabledText == "true";
  if (!c.ArkiveEnabled && c.ArkiveEnabledText != "false") {
    c.Problems.push_back("ARKIVE_ENABLED=\"" + c.ArkiveEnabledText +
                         "\" is neither true nor false; the registry is off");
  }
  c.ArkiveRPCURL = getEnv("ARKIVE_RPC_URL", arkive::kDefaultRPCURL);
  c.ArkiveContractAddress = getEnv("ARKIVE_CONTRACT", arkive::kDefaultContractAddress);
  c.R2Enabled = !rawEnv("AWS_ACCESS_KEY_ID").empty() || !rawEnv("SHARED_AWS_ACCESS_ID").empty();
  c.R2TransientEndpoint = getEnv("R2_TRANSIENT_ACCOUNT", kDefaultR2Endpoint);
  c.R2TransientBucket = getEnv("R2_TRANSIENT_BUCKET", kDefaultTransientBucket);
  c.R2PermanentBucket = getEnv("R2_PERMANENT_BUCKET", kDefaultPermanentBucket);
  c.R2AccessKeyID = rawEnv("AWS_ACCESS_KEY_ID");
  c.R2AccessKeySecret = rawEnv("AWS_SECRET_ACCESS_KEY");
  c.R2SharedAccessKeyID = rawEnv("SHARED_AWS_ACCESS_ID");
  c.R2SharedAccessKey = rawEnv("SHARED_AWS_ACCESS_KEY");
  c.HeaderTimeoutSeconds = seconds(c, "GALLERY_HEADER_TIMEOUT_SECONDS", 60);
  c.BodyTimeoutSeconds = seconds(c, "GALLERY_BODY_TIMEOUT_SECONDS", 60);
  c.IdleTimeoutSeconds = seconds(c, "GALLERY_IDLE_TIMEOUT_SECONDS", 120);
  c.MetricsEnabled = flag(c, "GALLERY_METRICS", true);
  c.AccessLog = flag(c, "GALLERY_ACCESS_LOG", false);
  c.ConnectionBudgetBytes = count(c, "GALLERY_CONNECTION_BUDGET_MB", 256, 1) << 20;
  c.DescriptorReserve = count(c, "GALLERY_DESCRIPTOR_RESERVE", 256, 0);
  c.WalletAuth = getEnv("GALLERY_WALLET_AUTH", kDefaultWalletAuth);
  c.AuthDomain = getEnv("GALLERY_AUTH_DOMAIN", "");
  c.AuthSecret = rawEnv("GALLERY_AUTH_SECRET");
  c.AuthSessionSeconds = getEnv("GALLERY_AUTH_SESSION_SECONDS", kDefaultAuthSessionSeconds);
  c.AuthURI = getEnv("GALLERY_AUTH_URI", "");
  c.AuthChainIDs = getEnv("GALLERY_AUTH_CHAIN_IDS", "");
  return c;
}

}  // namespace config

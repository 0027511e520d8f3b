#include "config/config.h"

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

}  // namespace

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
  c.ArkiveEnabled = getEnv("ARKIVE_ENABLED", "true") == "true";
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
  c.WalletAuth = getEnv("GALLERY_WALLET_AUTH", kDefaultWalletAuth);
  c.AuthDomain = getEnv("GALLERY_AUTH_DOMAIN", "");
  c.AuthSecret = rawEnv("GALLERY_AUTH_SECRET");
  c.AuthSessionSeconds = getEnv("GALLERY_AUTH_SESSION_SECONDS", kDefaultAuthSessionSeconds);
  return c;
}

}  // namespace config

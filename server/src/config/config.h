#pragma once
// Service configuration, read once from the environment at start-up.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// Built-in defaults for deployment settings. They are neutral placeholders under the reserved
// .example domain: a real deployment sets the variables.
inline constexpr std::string_view kDefaultAddress = ":4000";
inline constexpr std::string_view kDefaultKelvoAPIURL = "https://kelvo.example/api/v2";
inline constexpr std::string_view kDefaultClientAgent = "KELVO-Art-Gallery:v2";
inline constexpr std::string_view kDefaultPresetPath = "./server/config/model_presets.json";
inline constexpr std::string_view kDefaultGalleryPath = "./data/gallery.json";
inline constexpr std::string_view kDefaultR2Endpoint = "https://r2-account.example";
inline constexpr std::string_view kDefaultTransientBucket = "tessel-transient";
inline constexpr std::string_view kDefaultPermanentBucket = "tessel-permanent";
inline constexpr std::string_view kDefaultWalletAuth = "header";
inline constexpr std::string_view kDefaultAuthSessionSeconds = "86400";

struct Config {
  std::string Address;
  std::string APIBaseURL;
  std::string ClientAgent;
  std::string DefaultAPIKey;
  std::string ModelPresetPath;
  // Absent when the variable is unset or empty; present but possibly empty otherwise.
  std::optional<std::vector<std::string>> AllowedOrigins;
  std::string GalleryStorePath;
  bool ArkiveEnabled = false;
  std::string ArkiveRPCURL;
  std::string ArkiveContractAddress;
  bool R2Enabled = false;
  std::string R2TransientEndpoint;
  std::string R2TransientBucket;
  std::string R2PermanentBucket;
  std::string R2AccessKeyID;
  std::string R2AccessKeySecret;
  std::string R2SharedAccessKeyID;
  std::string R2SharedAccessKey;
  // Wallet proof for gallery writes: "header" (the X-Wallet-Address header is believed) or
  // "signed" (a session token from signing in with the wallet). Checked by app::App::New.
  std::string WalletAuth;
  std::string AuthDomain;          // the domain sign-in messages must name
  std::string AuthSecret;          // key of the session tokens, exactly as set; never logged
  std::string AuthSessionSeconds;  // session length as written
};

// Reads every setting from the process environment. Cannot fail and logs nothing.
Config Load();

// The variable's value with Unicode white space trimmed from both ends, or `fallback` when that
// is empty (unset, empty or blank).
std::string getEnv(const char* key, std::string_view fallback);

// "a, b ,,c" -> {"a","b","c"}; "" -> absent; ", ," -> present and empty.
std::optional<std::vector<std::string>> splitAndClean(std::string_view raw);

}  // namespace config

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
  // PostgreSQL connection string for the shared gallery; empty: the gallery file.
  std::string GalleryDatabaseURL;
  // The raw GALLERY_MAX_ITEMS value (checked when the gallery is opened); empty: the default.
  std::string GalleryMaxItems;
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
  std::string AuthURI;             // the site's origin sign-in messages must be on; empty: any
  std::string AuthChainIDs;        // the chains sign-in messages may name, as written; empty: any

  // Operation settings.
  std::string ArkiveEnabledText;  // ARKIVE_ENABLED as read (trimmed, "true" when blank)
  int HeaderTimeoutSeconds = 60;  // the whole request head must arrive within it; 0: no limit
  int BodyTimeoutSeconds = 60;    // longest pause while a request body arrives; 0: no limit
  int IdleTimeoutSeconds = 120;   // longest wait for the next request on a connection; 0: no limit
  bool MetricsEnabled = true;     // GET /metrics
  bool AccessLog = false;         // one log line per answered request
  // What is wrong with the settings (values that cannot be used, and what is used instead),
  // for start-up to log as warnings.
  std::vector<std::string> Problems;
  // Bounds of the HTTP server: what unfinished requests may hold at once (bytes), and how many
  // descriptors are kept from new connections.
  std::uint64_t ConnectionBudgetBytes = std::uint64_t{256} << 20;
  std::uint64_t DescriptorReserve = 256;
};

// One setting as `--help` lists it.
struct Setting {
  std::string_view name;
  std::string_view fallback;  // the default, as text
  std::string_view meaning;
};

// Every setting the service reads, in the order Load reads them.
std::vector<Setting> Settings();

// Reads every setting from the process environment. Cannot fail and logs nothing: unusable
// values fall back to their defaults and are described in `Problems`.
Config Load();

// The variable's value with Unicode white space trimmed from both ends, or `fallback` when that
// is empty (unset, empty or blank).
std::string getEnv(const char* key, std::string_view fallback);

// "a, b ,,c" -> {"a","b","c"}; "" -> absent; ", ," -> present and empty.
std::optional<std::vector<std::string>> splitAndClean(std::string_view raw);

}  // namespace config

#pragma once
// Service configuration: every setting, read once from the environment at start-up, checked and
// typed. Nothing after Load reads a setting's text again.
//
// A new setting is a member of Config and one row of the table in config.cpp (its name, its
// default as text, its meaning for --help, and how it is read); then the one place that uses the
// member reads it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace config {

// How a gallery write shows whose wallet it acts for.
enum class WalletProof {
  header,  // the X-Wallet-Address header is believed
  signIn,  // a session token from signing in with the wallet (GALLERY_WALLET_AUTH=signed)
};

// The kinds of request limited separately, each at its own rate.
enum class RateClass {
  jobs,    // POST /api/jobs
  writes,  // gallery publish and delete
  auth,    // the two sign-in routes
  reads,   // every other /api route
};
constexpr std::size_t kRateClasses = 4;
std::string_view rateClassName(RateClass c);

// One class's limit, "jobs=10/min:5": `count` requests per `unit` sustained, `burst` at once.
struct RateRule {
  RateClass rateClass = RateClass::reads;
  std::uint64_t count = 0;
  std::chrono::seconds unit{0};
  std::uint64_t burst = 0;
};

// GALLERY_RATE_LIMITS's text read into rules, at most one per class; "" is none. An error
// names the part that does not read.
base::Result<std::vector<RateRule>> parseRateLimits(std::string_view text);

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
  std::int64_t GalleryMaxItems = 0;  // items the gallery keeps, at least 1
  // Items one wallet may hold (items without a wallet count as one owner); 0: no limit.
  std::int64_t GalleryMaxItemsPerWallet = 0;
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

  // Connections; a time limit of zero is none.
  std::chrono::seconds HeaderTimeout{0};  // the whole request head must arrive within it
  std::chrono::seconds BodyTimeout{0};    // longest pause while a request body arrives
  std::chrono::seconds IdleTimeout{0};    // longest wait for the next request on a connection
  bool MetricsEnabled = false;            // GET /metrics
  bool AccessLog = false;                 // one log line per answered request
  // What unfinished requests may hold at once (bytes), and how many descriptors are kept from
  // new connections.
  std::uint64_t ConnectionBudgetBytes = 0;
  std::uint64_t DescriptorReserve = 0;

  // Signing in with a wallet.
  WalletProof WalletAuth = WalletProof::header;
  std::string AuthDomain;               // the domain sign-in messages must name
  std::string AuthSecret;               // key of the session tokens, exactly as set; never logged
  std::chrono::seconds AuthSession{0};  // how long a session token lasts (positive)
  std::string AuthURI;                  // the site's origin sign-in messages must be on; empty: any
  std::string AuthChainIDs;             // the chains sign-in messages may name, as written; empty: any

  // Limits for a public site.
  std::vector<RateRule> RateLimits;             // empty: no request is limited
  std::vector<base::ip::Range> TrustedProxies;  // peers whose X-Forwarded-For is believed
  std::uint64_t RateClients = 0;                // clients the limiter tracks at most
  std::uint64_t DefaultKeyJobsPerDay = 0;       // jobs on the configured key per UTC day; 0: no budget
};

// What Load found.
struct Loaded {
  // Values that cannot be used, each with what is used instead: start-up logs them as warnings.
  std::vector<std::string> warnings;
  // The settings, or the first value that must stop the start, named in the error's text.
  base::Result<Config> config;
};

// Reads every setting from the process environment, in the order of Settings(). Logs nothing.
Loaded Load();

// One setting as `--help` lists it.
struct Setting {
  std::string_view name;
  std::string_view fallback;  // the default, as text
  std::string_view meaning;
};

// Every setting the service reads, in the order Load reads them.
std::vector<Setting> Settings();

// The variable's value with Unicode white space trimmed from both ends, or `fallback` when that
// is empty (unset, empty or blank).
std::string getEnv(const char* key, std::string_view fallback);

// "a, b ,,c" -> {"a","b","c"}; "" -> absent; ", ," -> present and empty.
std::optional<std::vector<std::string>> splitAndClean(std::string_view raw);

}  // namespace config

#pragma once
// The Arkive registry client: read-only calls to the model registry contract on Base Mainnet
// (the number of models and one model by number), the decoding of a model record, and the
// rate-limited walk over every model with its 30-minute catalogue cache.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "arkive/rpc.h"
#include "base/async.h"
#include "base/error.h"
#include "base/scope.h"
#include "chain/abi.h"

namespace arkive {

// The registry's kind code of a model, copied as it is.
using ModelType = std::uint8_t;

// Generation limits of one model.
struct ModelConstraints {
  std::uint16_t StepsMin = 0;
  std::uint16_t StepsMax = 0;
  double CfgMin = 0;
  double CfgMax = 0;
  std::uint8_t ClipSkip = 0;
  std::vector<std::string> AllowedSamplers;
  std::vector<std::string> AllowedSchedulers;
};

// One decoded registry record. Never changed after decoding: the cache and every map handed
// out share it read-only.
struct OnChainModel {
  std::array<std::uint8_t, 32> ModelHash{};
  arkive::ModelType ModelType = 0;
  std::string FileName;
  std::string DisplayName;
  std::string Description;
  bool IsNSFW = false;
  std::uint64_t SizeBytes = 0;
  bool Inpainting = false;
  bool Img2Img = false;
  bool Controlnet = false;
  bool Lora = false;
  std::string BaseModel;
  std::string Architecture;
  bool IsActive = false;
  std::shared_ptr<const ModelConstraints> Constraints;  // absent in every record read today
};

using ModelRef = std::shared_ptr<const OnChainModel>;
// The catalogue: name keys to records.
using ModelMap = std::map<std::string, ModelRef>;

// Time for the catalogue cache and the pacing of a walk; tests substitute their own.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Waits until `until` or until the scope ends (cancelled or past its deadline), whichever
  // comes first. True when the scope has ended.
  virtual base::Task<bool> waitUntil(const base::Scope& scope, TimePoint until) const = 0;
};

// The steady clock, waiting on the scope.
std::shared_ptr<const Clock> SteadyClock();

struct ClientOptions {
  // How requests reach the endpoint; null: HTTP(S) to the endpoint URL.
  std::shared_ptr<const Transport> transport;
  // Spacing of the reads of one walk.
  std::chrono::nanoseconds paceInterval = std::chrono::milliseconds(300);
  // Null: SteadyClock().
  std::shared_ptr<const Clock> clock;
};

class Client {
 public:
  // True only for a client set up with the registry switched on.
  bool IsEnabled() const { return enabled; }

  // The number of models: the low 64 bits of the registry's count read as a signed number.
  // A disabled client answers 0 without contacting anything.
  base::Task<base::Result<std::int64_t>> GetModelCount(const base::Scope& scope) const;

  // The model under `modelID` (1 or more); nullptr when the number holds no model (or the
  // client is disabled).
  base::Task<base::Result<ModelRef>> GetModel(const base::Scope& scope, std::int64_t modelID) const;

  // Every active model under its name keys: from the cache while it is valid, else by a walk
  // over the numbers 1..count at one read per pacing interval, cut short when the scope ends.
  // std::nullopt for a disabled client. The map is the caller's own copy.
  base::Task<base::Result<std::optional<ModelMap>>> FetchAllModels(const base::Scope& scope);

  // The model known under `name` exactly, or under its lower-case form, or under a key that
  // equals it once both are lower-cased and "." and "-" become "_"; nullptr when none is.
  base::Task<base::Result<ModelRef>> FindModel(const base::Scope& scope, std::string_view name);

  // For monitoring: how old the model cache is (absent before the first fill) and how long
  // the last walk took (absent before the first).
  struct WalkFigures {
    std::optional<std::chrono::nanoseconds> cacheAge;
    std::optional<std::chrono::nanoseconds> lastWalk;
  };
  WalkFigures Figures() const;
  // How many callers are waiting for the walk in progress (0 when none runs): concurrent
  // callers that find the cache cold share one walk and all receive its outcome.
  std::size_t WalkWaiters() const;

 private:
  friend base::Result<std::unique_ptr<Client>> NewClient(std::string_view, std::string_view, bool,
                                                         const ClientOptions&);
  Client() = default;

  std::optional<ModelMap> cachedCatalog() const;
  void logCacheHit(std::size_t keys, Clock::TimePoint expiry) const;
  base::Task<base::Result<std::optional<ModelMap>>> walkRegistry(const base::Scope& scope);

  // The walk in progress, shared by every caller that finds the cache cold while it runs: they
  // wait for its outcome instead of walking the registry once each.
  struct Walk;
  std::shared_ptr<Walk> joinOrStartWalk(bool& leader);
  mutable std::mutex walkMu;
  std::shared_ptr<Walk> walk;  // guarded by walkMu; null when no walk runs

  std::string rpcURL;
  chain::Address contractAddress{};
  std::shared_ptr<const RPCClient> ethClient;
  std::shared_ptr<const BoundContract> contract;
  bool enabled = false;

  mutable std::shared_mutex mu;
  ModelMap modelCache;                               // guarded by mu
  Clock::TimePoint cacheExpiry;                      // guarded by mu; the zero time until the first fill
  std::optional<Clock::TimePoint> cacheFilled;       // guarded by mu
  std::optional<std::chrono::nanoseconds> lastWalk;  // guarded by mu
  std::chrono::nanoseconds cacheTTL{0};

  std::chrono::nanoseconds paceInterval{0};
  std::shared_ptr<const Clock> clock;
};

// Sets up the client. Disabled: nothing is logged or contacted and no error is possible.
// Enabled: an empty endpoint or address takes the default; the address text is parsed
// leniently; errors "failed to connect to Ethereum RPC: %w" (unparsable URL, scheme other
// than http/https) and "failed to parse ABI: %w".
base::Result<std::unique_ptr<Client>> NewClient(std::string_view rpcURL, std::string_view contractAddress,
                                                bool enabled, const ClientOptions& options = {});

// --- internal to the module, declared here for its tests ---------------------------------------

// Turns the decoded getModel tuple into a record: nullptr for an all-zero model hash,
// "expected struct, got %T" for a value that is not a record; missing or mistyped members
// take their defaults.
base::Result<ModelRef> parseModelViaReflection(const chain::abi::Value& value);

// The description derived from a display name (never empty).
std::string generateDescription(std::string_view displayName);

}  // namespace arkive

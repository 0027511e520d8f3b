// The two model endpoints: every preset, or one, merged with the Kelvo API's live statistics and
// the registry's records.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/model_names.h"
#include "app/model_view.h"
#include "app/respond.h"
#include "base/log.h"
#include "base/text.h"
#include "kelvo/client.h"
#include "models/preset.h"

namespace app {

namespace {

// Shared by the statistics request and the registry reads of one model request.
constexpr std::chrono::seconds kModelDeadline{15};

// --- The registry's side of the model endpoints ------------------------------------------------

bool registryEnabled(const App& app) {
  return app.arkiveClient && app.arkiveClient->IsEnabled();
}

// The registry catalogue for the list answer, or nothing when it cannot be read: the list then
// goes on without registry records.
base::Task<std::optional<RegistryMap>> registryCatalog(const App& app, const base::Scope& scope) {
  auto models = co_await app.arkiveClient->FetchAllModels(scope);
  if (!models) {
    base::log::line("Warning: failed to fetch chain models: " + models.error().text());
    co_return std::nullopt;
  }
  co_return std::move(*models);
}

// The registry record for one preset id, matched leniently by the registry client; null when
// none matches or the registry cannot be read (the registry client logs its own failures).
base::Task<RegistryRef> registryRecord(const App& app, const base::Scope& scope,
                                       const std::string& presetID) {
  auto model = co_await app.arkiveClient->FindModel(scope, presetID);
  co_return model ? *model : nullptr;
}

// --------------------------------------------------------------------------------------------------

// A catalogue entry under the preset's id exactly, else under its lower-case form.
RegistryRef registryEntry(const RegistryMap& chain, const std::string& presetID) {
  if (auto it = chain.find(presetID); it != chain.end()) return it->second;
  if (auto it = chain.find(base::text::toLower(presetID)); it != chain.end()) return it->second;
  return nullptr;
}

// Busy models as the Kelvo API reports them, also those no preset names, for the operator.
void logBusyModels(const std::vector<kelvo::ModelStatus>& stats) {
  for (const kelvo::ModelStatus& s : stats) {
    const std::int64_t workers = kelvo::ParseCount(s);
    const std::int64_t queued = kelvo::ParseQueued(s);
    if (queued <= 0 && workers <= 0) continue;
    base::log::print("Kelvo API: name={} workers={} queued={} eta={:.1f}", base::text::goQuote(s.Name),
                     workers, queued, kelvo::ParseETA(s));
  }
}

}  // namespace

base::Task<void> App::handleListModels(const Request& r, Response& w, const PathParams&) const {
  const base::Scope scope = r.scope.withTimeout(kModelDeadline);
  auto stats = co_await client->FetchModelStats(scope);
  if (!stats) co_return writeError(w, 502, stats.error());
  logBusyModels(*stats);
  const StatsIndex byName = buildStatsIndex(*stats);

  ModelList answer;
  answer.ChainSource = registryEnabled(*this);
  std::optional<RegistryMap> chain;
  if (answer.ChainSource) chain = co_await registryCatalog(*this, scope);

  for (const models::ModelPreset& preset : catalog->List()) {
    const RegistryRef record = chain ? registryEntry(*chain, preset.ID) : nullptr;
    answer.Models.push_back(buildModelView(preset, lookupModelStats(preset.ID, byName), record.get()));
  }
  // Byte order of the display names (std::string compares its chars as unsigned).
  std::sort(answer.Models.begin(), answer.Models.end(),
            [](const ModelView& a, const ModelView& b) { return a.DisplayName < b.DisplayName; });
  writeJSON(w, 200, answer);
}

base::Task<void> App::handleGetModel(const Request& r, Response& w, const PathParams& p) const {
  const std::string id(p.get("id"));
  const std::optional<models::ModelPreset> preset = catalog->Get(id);
  if (!preset) co_return writeError(w, 404, "model " + id + " not found");

  const base::Scope scope = r.scope.withTimeout(kModelDeadline);
  auto stats = co_await client->FetchModelStats(scope);
  if (!stats) co_return writeError(w, 502, stats.error());
  const StatsIndex byName = buildStatsIndex(*stats);

  RegistryRef record;
  if (registryEnabled(*this)) record = co_await registryRecord(*this, scope, preset->ID);
  writeJSON(w, 200, buildModelView(*preset, lookupModelStats(preset->ID, byName), record.get()));
}

}  // namespace app

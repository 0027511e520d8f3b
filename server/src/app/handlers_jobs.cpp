// POST /api/jobs and GET /api/jobs/{id}: submit a generation job to the Kelvo API and report
// its status. Nothing is stored: the Kelvo API is the only record of a job.

#include <chrono>

#include "app/app.h"
#include "app/budget.h"
#include "app/jobs.h"
#include "app/respond.h"
#include "app/shared_limits.h"
#include "base/log.h"
#include "base/text.h"
#include "kelvo/client.h"
#include "models/preset.h"

namespace app {

namespace {

constexpr auto kCreateJobDeadline = std::chrono::seconds(30);
constexpr auto kJobStatusDeadline = std::chrono::seconds(20);

}  // namespace

base::Task<void> App::handleCreateJob(const Request& r, Response& w, const PathParams&) const {
  CreateJobRequest req;
  if (auto st = json::decode(r.body, req, json::Ending::IgnoreRest); !st) {
    writeError(w, 400, "invalid payload: " + st.error().text());
    co_return;
  }
  if (auto st = Validate(req); !st) {
    writeError(w, 400, st.error());
    co_return;
  }
  std::optional<models::ModelPreset> preset = catalog->Get(req.ModelID);
  if (!preset) {
    writeError(w, 400, "unknown model: " + req.ModelID);
    co_return;
  }

  // A key sent with the request wins, untrimmed; the configured one is the fallback.
  const bool ownKey = !req.APIKey.empty();
  std::string apiKey = std::move(req.APIKey);
  if (apiKey.empty()) apiKey = cfg.DefaultAPIKey;
  const std::string modelID = req.ModelID;
  // The request's images move into the payload: a job request is held once, not twice.
  kelvo::CreateJobPayload payload = buildCreateJobPayload(std::move(req), *preset);
  base::log::print(
      "📤 Creating job: modelId={}, preset.ID={}, preset.Type={}, kelvoName={}, payload.Models={}, "
      "mediaType={}",
      modelID, preset->ID, preset->Type, getKelvoModelName(preset->ID),
      base::text::goList(payload.Models.value_or(std::vector<std::string>{})), payload.MediaType);
  if (auto params = json::encode(payload.Params)) base::log::print("📤 Job params: {}", *params);

  const base::Scope scope = r.scope.withTimeout(kCreateJobDeadline);
  if (apiKey.empty()) {
    writeError(w, 400, "apiKey is required");
    co_return;
  }

  // Only jobs on the service's own key spend the operator's credits. A place is taken before
  // the submission, so that concurrent requests cannot pass the budget together, and is kept
  // when the submission fails: one that timed out may still have created the job.
  if (!ownKey && keyBudget) {
    std::optional<bool> shared;
    if (sharedCounts) {
      const std::uint64_t perDay = keyBudget->perDay();
      shared = co_await base::offload([this, perDay] { return sharedCounts->takeBudget(perDay); });
    }
    const DailyBudget::Taken place = shared ? keyBudget->record(*shared) : keyBudget->take();
    if (!place.allowed) {
      w.set("Retry-After", std::to_string(place.retryAfter));
      writeError(w, 429, "daily job budget of the service key is used up");
      co_return;
    }
  }

  auto created = co_await client->CreateJob(scope, std::move(payload), apiKey, cfg.ClientAgent);
  if (!created) {
    writeError(w, 502, created.error());
    co_return;
  }
  json::Object body;
  body.set("jobId", created->ID).set("status", "queued");
  writeJSON(w, 202, body);
}

base::Task<void> App::handleJobStatus(const Request& r, Response& w, const PathParams& p) const {
  const std::string jobID(p.get("id"));
  if (jobID.empty()) {
    writeError(w, 400, "job id required");
    co_return;
  }
  const base::Scope scope = r.scope.withTimeout(kJobStatusDeadline);
  auto status = co_await client->JobStatus(scope, jobID);
  if (!status) {
    writeError(w, 502, status.error());
    co_return;
  }
  writeJSON(w, 200, buildJobView(*status));
}

}  // namespace app

#pragma once
// Jobs: the front end's job request and its translation into a Kelvo job payload, and the view
// of a job's status that the front end polls.
//
// Everything here is pure apart from the log lines of buildCreateJobPayload; the handlers that
// use it live in handlers_jobs.cpp.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "kelvo/types.h"
#include "models/preset.h"

namespace app {

// Generation parameters of a job request. A number that is 0 or negative counts as not given.
struct GenerationParams {
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::int64_t Steps = 0;
  double CfgScale = 0;
  std::string Sampler;
  std::string Scheduler;
  std::string Seed;  // must arrive as a JSON string
  double Denoise = 0;
  std::int64_t Length = 0;
  std::int64_t FPS = 0;
  bool Tiling = false;
  bool HiresFix = false;
};

// Body of POST /api/jobs. Every member is optional for decoding.
struct CreateJobRequest {
  std::string ModelID;
  std::string Prompt;
  std::string NegativePrompt;
  std::string APIKey;  // never logged, never echoed; travels only in the apikey header
  std::string WalletAddress;
  GenerationParams Params;
  bool NSFW = false;
  bool Public = false;
  std::string SourceImage;
  std::string SourceMask;
  std::string SourceProcessing;
  std::string MediaType;
};

// Decoding builds only these members ("params" as a record); other members of a body are
// skipped unread.
constexpr auto jsonFields(json::For<GenerationParams>) {
  using json::field;
  using P = GenerationParams;
  return json::fields("GenerationParams", field("width", &P::Width), field("height", &P::Height),
                      field("steps", &P::Steps), field("cfgScale", &P::CfgScale),
                      field("sampler", &P::Sampler), field("scheduler", &P::Scheduler),
                      field("seed", &P::Seed), field("denoise", &P::Denoise), field("length", &P::Length),
                      field("fps", &P::FPS), field("tiling", &P::Tiling), field("hiresFix", &P::HiresFix));
}

constexpr auto jsonFields(json::For<CreateJobRequest>) {
  using json::field;
  using R = CreateJobRequest;
  return json::fields("CreateJobRequest", field("modelId", &R::ModelID), field("prompt", &R::Prompt),
                      field("negativePrompt", &R::NegativePrompt), field("apiKey", &R::APIKey),
                      field("walletAddress", &R::WalletAddress), field("params", &R::Params),
                      field("nsfw", &R::NSFW), field("public", &R::Public),
                      field("sourceImage", &R::SourceImage), field("sourceMask", &R::SourceMask),
                      field("sourceProcessing", &R::SourceProcessing), field("mediaType", &R::MediaType));
}

// Longest seed and longest name (model id, sampler, scheduler, media type, ...) a job request
// may carry.
inline constexpr std::size_t kMaxSeedBytes = 64;
inline constexpr std::size_t kMaxJobNameBytes = 256;

// "prompt is required" or "modelId is required" (tested in that order, on trimmed values), then
// "<field> is too long (at most N bytes)" for a text over its limit; the request is not changed.
base::Status Validate(const CreateJobRequest& req);

// Value choice. pickString keeps the value untrimmed when its trimmed form is not empty.
std::string pickString(const std::string& value, const std::string& fallback);
std::int64_t pickInt(std::int64_t value, std::int64_t fallback);
double pickFloat(double value, double fallback);
// The lower bound is tested first, so min > max gives min for small values, max for large ones.
std::int64_t clampInt(std::int64_t value, std::int64_t min, std::int64_t max);
double clampFloat(double value, double min, double max);
// The user value when positive, else the fallback; held within the range when there is one
// (the range's Step is not applied).
std::int64_t pickIntInRange(std::int64_t user, std::int64_t fallback,
                            const std::optional<models::RangeInt>& range);
double pickFloatInRange(double user, double fallback, const std::optional<models::RangeFloat>& range);

// The Kelvo sampler name: the lower-cased name looked up first, then the name as sent, else
// "k_euler". Surrounding blanks are not removed.
std::string mapSamplerName(std::string_view name);

// The Kelvo model name of a preset: its entry in presetToKelvoName, else the id itself.
std::string getKelvoModelName(const std::string& presetID);

// Fills the Kelvo payload from the request and the preset the request names. Cannot fail; logs
// the prompt lengths and, for video presets, the chosen video parameters and the params object.
kelvo::CreateJobPayload buildCreateJobPayload(CreateJobRequest req, const models::ModelPreset& preset);

// One result of a job, classified as image or video.
struct GenerationView {
  std::string ID;
  std::string Seed;
  std::string Kind;      // "image" or "video"
  std::string MimeType;  // the Kelvo mime, possibly empty
  std::string URL;       // left out when empty
  std::string Base64;    // a data URL; left out when empty
};

// GET /api/jobs/{id}. No member is left out; Generations is written as [] when empty.
struct JobView {
  std::string JobID;
  std::string Status;  // "faulted", "completed", "processing" or "queued"
  bool Faulted = false;
  double WaitTime = 0;
  std::int64_t QueuePosition = 0;
  std::int64_t Processing = 0;
  std::int64_t Finished = 0;
  std::int64_t Waiting = 0;
  std::vector<GenerationView> Generations;
};

constexpr auto jsonFields(json::For<GenerationView>) {
  using json::field;
  using json::omitEmpty;
  using G = GenerationView;
  return json::fields("GenerationView", field("id", &G::ID), field("seed", &G::Seed), field("kind", &G::Kind),
                      field("mimeType", &G::MimeType), omitEmpty("url", &G::URL),
                      omitEmpty("base64", &G::Base64));
}

constexpr auto jsonFields(json::For<JobView>) {
  using json::field;
  using V = JobView;
  return json::fields("JobView", field("jobId", &V::JobID), field("status", &V::Status),
                      field("faulted", &V::Faulted), field("waitTime", &V::WaitTime),
                      field("queuePosition", &V::QueuePosition), field("processing", &V::Processing),
                      field("finished", &V::Finished), field("waiting", &V::Waiting),
                      field("generations", &V::Generations));
}

JobView buildJobView(const kelvo::JobStatusResponse& status);

// Inline image data as a data URL: a value already starting with "data:image" as is, a longer
// bare base64 text (over 50 bytes after trimming) behind "data:image/webp;base64,", else "".
std::string normalizeBase64(std::string_view raw);

// The first text whose trimmed form is not empty, untrimmed; "" when there is none.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);

// A generation seed as text: a string as is, a number in its %v form (12345, 1.234567e+06),
// true/false, "<nil>" for null or absent, and compact JSON for a list or an object.
std::string seedText(const json::Raw& seed);

}  // namespace app

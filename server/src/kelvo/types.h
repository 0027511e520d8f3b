#pragma once
// Wire records of the Kelvo API.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace kelvo {

// One value of the job payload's "params" object: a number, a text or a flag.
struct ParamValue {
  enum class Kind { Int, Real, Text, Bool } kind = Kind::Int;
  std::int64_t i = 0;
  double r = 0;
  std::string s;
  bool b = false;

  static ParamValue Int(std::int64_t v) { return {Kind::Int, v, 0, {}, false}; }
  static ParamValue Real(double v) { return {Kind::Real, 0, v, {}, false}; }
  static ParamValue Text(std::string v) { return {Kind::Text, 0, 0, std::move(v), false}; }
  static ParamValue Bool(bool v) { return {Kind::Bool, 0, 0, {}, v}; }
};

// Body of a job submission. Members are written in this order.
struct CreateJobPayload {
  std::string Prompt;
  std::string NegativePrompt;                      // left out when empty
  std::optional<std::vector<std::string>> Models;  // null when absent
  bool NSFW = false;
  bool CensorNSFW = false;
  bool TrustedWorkers = false;
  bool R2 = false;
  bool Shared = false;
  std::optional<std::map<std::string, ParamValue>> Params;  // keys in byte order; null when absent
  std::string SourceImage;                                  // left out when empty
  std::string SourceProcessing;                             // left out when empty
  std::string SourceMask;                                   // left out when empty
  std::optional<std::map<std::string, json::Node>> Extra;   // left out when absent or empty
  std::string WalletAddress;                                // "wallet_id", left out when empty
  std::string MediaType;                                    // left out when empty
};

struct CreateJobResponse {
  std::string ID;
  std::string Message;
  double Kudos = 0;
};

struct Generation {
  std::string ID;
  std::string Img;
  std::string ImgURL;
  std::string Image;
  std::string Mime;
  json::Raw Seed;  // any JSON value; absent when missing
  std::string WorkerID;
  std::string Worker;
  std::string State;
  std::string Video;
};

struct JobStatusResponse {
  std::string ID;
  bool Done = false;
  bool Faulted = false;
  std::int64_t Processing = 0;
  std::int64_t Finished = 0;
  std::int64_t Waiting = 0;
  std::int64_t QueuePosition = 0;
  double WaitTime = 0;
  std::string Message;
  std::vector<Generation> Generations;
};

// One model's live statistics; the numeric members are kept raw and read leniently.
struct ModelStatus {
  std::string Name;
  json::Raw Performance;
  json::Raw Queued;
  json::Raw Jobs;
  json::Raw Eta;
  std::string Type;
  json::Raw Count;
};

// Lenient number reading: a JSON number, or a JSON string holding a decimal number; 0 otherwise.
double parseFloat(const json::Raw& raw);
std::int64_t ParseCount(const ModelStatus& s);   // workers, fraction cut toward zero
std::int64_t ParseQueued(const ModelStatus& s);  // fraction cut toward zero
double ParseETA(const ModelStatus& s);

void writeJson(json::Writer& w, const ParamValue& v);

// JSON forms. Keys of the Kelvo API are lower snake case.
constexpr auto jsonFields(json::For<CreateJobPayload>) {
  using json::field;
  using json::omitEmpty;
  using P = CreateJobPayload;
  return json::fields(
      "CreateJobPayload", field("prompt", &P::Prompt), omitEmpty("negative_prompt", &P::NegativePrompt),
      field("models", &P::Models), field("nsfw", &P::NSFW), field("censor_nsfw", &P::CensorNSFW),
      field("trusted_workers", &P::TrustedWorkers), field("r2", &P::R2), field("shared", &P::Shared),
      field("params", &P::Params), omitEmpty("source_image", &P::SourceImage),
      omitEmpty("source_processing", &P::SourceProcessing), omitEmpty("source_mask", &P::SourceMask),
      omitEmpty("extra", &P::Extra), omitEmpty("wallet_id", &P::WalletAddress),
      omitEmpty("media_type", &P::MediaType));
}

constexpr auto jsonFields(json::For<CreateJobResponse>) {
  using json::field;
  using R = CreateJobResponse;
  return json::fields("CreateJobResponse", field("id", &R::ID), field("message", &R::Message),
                      field("kudos", &R::Kudos));
}

constexpr auto jsonFields(json::For<Generation>) {
  using json::field;
  using G = Generation;
  return json::fields("Generation", field("id", &G::ID), field("img", &G::Img), field("img_url", &G::ImgURL),
                      field("image", &G::Image), field("mime", &G::Mime), field("seed", &G::Seed),
                      field("worker_id", &G::WorkerID), field("worker_name", &G::Worker),
                      field("state", &G::State), field("video", &G::Video));
}

constexpr auto jsonFields(json::For<JobStatusResponse>) {
  using json::field;
  using S = JobStatusResponse;
  return json::fields("JobStatusResponse", field("id", &S::ID), field("done", &S::Done),
                      field("faulted", &S::Faulted), field("processing", &S::Processing),
                      field("finished", &S::Finished), field("waiting", &S::Waiting),
                      field("queue_position", &S::QueuePosition), field("wait_time", &S::WaitTime),
                      field("message", &S::Message), field("generations", &S::Generations));
}

constexpr auto jsonFields(json::For<ModelStatus>) {
  using json::field;
  using M = ModelStatus;
  return json::fields("ModelStatus", field("name", &M::Name), field("performance", &M::Performance),
                      field("queued", &M::Queued), field("jobs", &M::Jobs), field("eta", &M::Eta),
                      field("type", &M::Type), field("count", &M::Count));
}

}  // namespace kelvo

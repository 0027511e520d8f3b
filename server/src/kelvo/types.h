#pragma once
// Wire records of the Kelvo API.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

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
  std::string NegativePrompt;                           // left out when empty
  std::optional<std::vector<std::string>> Models;       // null when absent
  bool NSFW = false;
  bool CensorNSFW = false;
  bool TrustedWorkers = false;
  bool R2 = false;
  bool Shared = false;
  std::optional<std::map<std::string, ParamValue>> Params;  // keys in byte order; null when absent
  std::string SourceImage;                              // left out when empty
  std::string SourceProcessing;                         // left out when empty
  std::string SourceMask;                               // left out when empty
  std::optional<std::map<std::string, base::json::Node>> Extra;  // left out when absent or empty
  std::string WalletAddress;                            // "wallet_id", left out when empty
  std::string MediaType;                                // left out when empty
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
  base::json::Raw Seed;  // any JSON value; absent when missing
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
  base::json::Raw Performance;
  base::json::Raw Queued;
  base::json::Raw Jobs;
  base::json::Raw Eta;
  std::string Type;
  base::json::Raw Count;
};

// Lenient number reading: a JSON number, or a JSON string holding a decimal number; 0 otherwise.
double parseFloat(const base::json::Raw& raw);
std::int64_t ParseCount(const ModelStatus& s);   // workers, fraction cut toward zero
std::int64_t ParseQueued(const ModelStatus& s);  // fraction cut toward zero
double ParseETA(const ModelStatus& s);

void writeJson(base::json::Writer& w, const ParamValue& v);
void writeJson(base::json::Writer& w, const CreateJobPayload& p);
base::Status readJson(const base::json::Node& n, CreateJobResponse& out);
base::Status readJson(const base::json::Node& n, Generation& out);
base::Status readJson(const base::json::Node& n, JobStatusResponse& out);
base::Status readJson(const base::json::Node& n, ModelStatus& out);

}  // namespace kelvo

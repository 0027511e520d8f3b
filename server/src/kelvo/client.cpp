#include "kelvo/client.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "json/json.h"

namespace kelvo {

namespace {

using json::Ending;
using net::http::Header;
using net::http::OutRequest;

// The text an encoder reports for a real it cannot write, in the form the logs and callers
// expect ("json: unsupported value: NaN").
std::string unsupportedValue(double v) {
  if (std::isnan(v)) return "json: unsupported value: NaN";
  return v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
}

// Encodes the payload once; the same bytes are logged and sent. Only a parameter can hold a
// real, so a failed encoding is explained by the first non-finite parameter in key order.
base::Result<std::string> encodePayload(const CreateJobPayload& payload) {
  // Sized up front for the images (base64 needs no escapes) and a margin for the rest, so that
  // a body of many megabytes is written once instead of grown through a chain of copies.
  std::string encoded;
  encoded.reserve(payload.SourceImage.size() + payload.SourceMask.size() + payload.Prompt.size() +
                  payload.NegativePrompt.size() + 4096);
  json::Writer w(encoded);
  w.value(payload);
  if (w.ok()) return encoded;
  if (payload.Params) {
    for (const auto& [key, value] : *payload.Params) {
      if (value.kind == ParamValue::Kind::Real && !std::isfinite(value.r))
        return base::fail(unsupportedValue(value.r));
    }
  }
  return base::fail("json: unsupported value");
}

// The most each call reads of an answer: statistics are a list of a few hundred models, a job
// status a few generations (images may come inline as base64), a created job an id.
constexpr std::size_t kMaxStatsBytes = std::size_t{4} << 20;
constexpr std::size_t kMaxStatusBytes = std::size_t{8} << 20;
constexpr std::size_t kMaxCreatedBytes = std::size_t{1} << 20;
// Upstream text placed in an error or a log line is cut after this many bytes (and marked).
constexpr std::size_t kMaxShownBytes = 4096;

// Keys shorter than this are not looked for: masking every "a" of an answer would only
// garble it, and a key that short guards nothing.
constexpr std::size_t kShortestMaskedKey = 8;

// The answer as it may be shown: an upstream that quotes the key back ("invalid key sk-...")
// must not carry it into a log line or into the error the caller answers with.
std::string withoutKey(std::string text, std::string_view apiKey) {
  if (apiKey.size() < kShortestMaskedKey) return text;
  for (std::size_t at = text.find(apiKey); at != std::string::npos; at = text.find(apiKey, at + 3)) {
    text.replace(at, apiKey.size(), "***");
  }
  return text;
}

// The key as the upstream reads it: HTTP drops the blanks around a header value, so that is
// the form an answer can quote back.
std::string_view keyAsSent(std::string_view apiKey) {
  const std::size_t first = apiKey.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return apiKey.substr(first, apiKey.find_last_not_of(" \t") - first + 1);
}

}  // namespace

Client::Client(std::string baseURL, std::string clientAgent,
               std::shared_ptr<const net::http::Client> httpClient)
    : baseURL(std::move(baseURL)),
      httpClient(std::move(httpClient)),
      clientAgent(std::move(clientAgent)),
      statsCalls(this->httpClient->totalLimit()),
      statusCalls(this->httpClient->totalLimit()) {}

namespace {

// The exchanges of the two shared reads.
OutRequest statsRequest(const std::string& baseURL, const std::string& clientAgent) {
  return OutRequest{.method = "GET",
                    .url = baseURL + "/status/models",
                    .headers = {{"Client-Agent", clientAgent}},
                    .maxBodyBytes = kMaxStatsBytes};
}

OutRequest statusRequest(const std::string& baseURL, const std::string& clientAgent,
                         const std::string& jobID) {
  // The id stays one path segment whatever it holds: no "/", "?" or "#" can reshape the URL.
  return OutRequest{.method = "GET",
                    .url = baseURL + "/generate/status/" + base::url::escapePathSegment(jobID),
                    .headers = {{"Client-Agent", clientAgent}},
                    .maxBodyBytes = kMaxStatusBytes};
}

}  // namespace

// The calls the shared reads make. They are built, and the shared waits made, outside any
// co_await expression: GCC 12 can destroy twice a temporary that owns something there.
auto Client::statsCall() const {
  return [this](const base::Scope& s) { return fetchModelStats(s); };
}

auto Client::statusCall(std::string jobID) const {
  return [this, jobID = std::move(jobID)](const base::Scope& s) { return fetchJobStatus(s, jobID); };
}

// A caller whose scope ends while it waits for a shared exchange fails as its own exchange would
// have: sending under a scope that has ended fails at once, with the request's own error text,
// and sends nothing.
base::Task<base::Result<std::vector<ModelStatus>>> Client::FetchModelStats(const base::Scope& scope) const {
  auto sharedWait = statsCalls.run(scope, 0, statsCall());
  auto shared = co_await std::move(sharedWait);
  if (shared.failure) std::rethrow_exception(shared.failure);
  if (shared.value) co_return *shared.value;
  auto alone = co_await fetchModelStats(scope);
  co_return alone;
}

base::Task<base::Result<JobStatusResponse>> Client::JobStatus(const base::Scope& scope,
                                                              const std::string& jobID) const {
  auto sharedWait = statusCalls.run(scope, jobID, statusCall(jobID));
  auto shared = co_await std::move(sharedWait);
  if (shared.failure) std::rethrow_exception(shared.failure);
  if (shared.value) co_return *shared.value;
  auto alone = co_await fetchJobStatus(scope, jobID);
  co_return alone;
}

Client::SharingFigures Client::Sharing() const {
  return SharingFigures{statsCalls.figures(), statusCalls.figures()};
}

base::Task<base::Result<std::vector<ModelStatus>>> Client::fetchModelStats(const base::Scope& scope) const {
  const OutRequest req = statsRequest(baseURL, clientAgent);
  auto res = co_await httpClient->send(scope, req);
  if (!res) co_return base::fail(res.error());
  if (res->status >= 300) {
    co_return base::fail("models request failed: " + base::text::cutText(res->body, kMaxShownBytes));
  }

  // Only the first JSON value counts; an empty body is the decoder's end-of-input error and a
  // null body an empty list.
  std::vector<ModelStatus> stats;
  if (auto decoded = json::decode(res->body, stats, Ending::IgnoreRest); !decoded) {
    co_return base::fail(decoded.error());
  }
  co_return stats;
}

base::Task<base::Result<CreateJobResponse>> Client::CreateJob(const base::Scope& scope,
                                                              CreateJobPayload payload,
                                                              const std::string& apiKey,
                                                              const std::string& clientHeader) const {
  auto body = encodePayload(payload);
  if (!body) co_return base::fail(body.error());

  const std::vector<std::string> models = payload.Models.value_or(std::vector<std::string>{});
  base::log::print("🌐 Kelvo API request: models={}, media_type={}, prompt_len={}", base::text::goList(models),
                   payload.MediaType, payload.Prompt.size());
  // The encoded body now holds the source image and mask: the payload's own copies go at once
  // rather than stay in this frame while the upstream answers, and the log line reads the body
  // in place (it shows its first few kilobytes).
  payload = CreateJobPayload{};
  base::log::line("🌐 Kelvo API full payload: ", *body);

  OutRequest req{.method = "POST", .url = baseURL + "/generate/async", .maxBodyBytes = kMaxCreatedBytes};
  req.headers.push_back(Header{"Content-Type", "application/json"});
  req.headers.push_back(Header{"Client-Agent", clientHeader});
  // The key travels in this header only; it never enters the payload or a log line. A key of
  // blanks is still a key: the header goes out, empty once HTTP has dropped the blanks.
  if (!apiKey.empty()) req.headers.push_back(Header{"Apikey", apiKey});
  req.body = std::move(*body);

  auto res = co_await httpClient->send(scope, req);
  if (!res) co_return base::fail(res.error());
  const std::string shown = base::text::cutText(withoutKey(res->body, keyAsSent(apiKey)), kMaxShownBytes);
  base::log::print("🌐 Kelvo API response: status={}, body={}", res->status, shown);

  if (res->status != 202) co_return base::fail(fmt::format("create job failed ({}): {}", res->status, shown));
  CreateJobResponse created;
  if (auto decoded = json::decode(res->body, created, Ending::OnlyBlanks); !decoded) {
    co_return base::fail(decoded.error());
  }
  co_return created;
}

base::Task<base::Result<JobStatusResponse>> Client::fetchJobStatus(const base::Scope& scope,
                                                                   const std::string& jobID) const {
  const OutRequest req = statusRequest(baseURL, clientAgent, jobID);
  auto res = co_await httpClient->send(scope, req);
  if (!res) co_return base::fail(res.error());
  if (res->status != 200) {
    co_return base::fail(fmt::format("job status failed ({}): {}", res->status,
                                     base::text::cutText(res->body, kMaxShownBytes)));
  }

  JobStatusResponse status;
  if (auto decoded = json::decode(res->body, status, Ending::OnlyBlanks); !decoded) {
    co_return base::fail(decoded.error());
  }
  co_return status;
}

std::shared_ptr<const Client> NewClient(std::string baseURL, std::string clientAgent) {
  auto http = std::make_shared<const net::http::Client>(std::chrono::seconds(30));
  return std::make_shared<const Client>(std::move(baseURL), std::move(clientAgent), std::move(http));
}

}  // namespace kelvo

/*
 * Turns a validated job request and a model preset into the upstream job payload, and turns an
 * upstream status reply into the view sent back to the front end. On the way in, Validate checks
 * the required fields and their lengths. buildCreateJobPayload then processes the prompts, takes
 * each generation value from the request or the preset default, and clamps it to the preset's
 * range where one exists. It also maps the sampler name and moves the bulky image data across. On
 * the way out, buildJobView derives a status word and gives each generation a kind, a link and
 * inline data.
 */
#include "app/jobs.h"

#include <fmt/format.h>

#include <map>

#include "app/model_names.h"
#include "base/log.h"
#include "base/text.h"
#include "prompts/enhance.h"

namespace app {

using json::Node;
using kelvo::ParamValue;

// The trimmed prompt and model ID must be non-empty. The length limits below are then checked on
// the untrimmed values in table order, and the error names the first value over its limit.
base::Status Validate(const CreateJobRequest& req) {
  if (base::text::trim(req.Prompt).empty()) return base::fail("prompt is required");
  if (base::text::trim(req.ModelID).empty()) return base::fail("modelId is required");
  // Texts that travel upstream as they are get limits that fit their use; prompts are cut to
  // their length later instead, and source images are bounded by the body limit.
  struct Limit {
    std::string_view key;
    const std::string& value;
    std::size_t max;
  };
  const Limit limits[] = {
      {"modelId", req.ModelID, kMaxJobNameBytes},
      {"apiKey", req.APIKey, kMaxJobNameBytes},
      {"walletAddress", req.WalletAddress, kMaxJobNameBytes},
      {"sourceProcessing", req.SourceProcessing, kMaxJobNameBytes},
      {"mediaType", req.MediaType, kMaxJobNameBytes},
      {"params.sampler", req.Params.Sampler, kMaxJobNameBytes},
      {"params.scheduler", req.Params.Scheduler, kMaxJobNameBytes},
      {"params.seed", req.Params.Seed, kMaxSeedBytes},
  };
  for (const Limit& l : limits) {
    if (l.value.size() > l.max)
      return base::fail(fmt::format("{} is too long (at most {} bytes)", l.key, l.max));
  }
  return {};
}

// A value that is empty or only whitespace gives the fallback; any other value is returned
// untrimmed.
std::string pickString(const std::string& value, const std::string& fallback) {
  return base::text::trim(value).empty() ? fallback : value;
}

// Zero and negative values count as unset, so a request cannot ask for 0 of anything.
std::int64_t pickInt(std::int64_t value, std::int64_t fallback) {
  return value > 0 ? value : fallback;
}

double pickFloat(double value, double fallback) {
  return value > 0 ? value : fallback;
}

std::int64_t clampInt(std::int64_t value, std::int64_t min, std::int64_t max) {
  if (value < min) return min;
  if (value > max) return max;
  return value;
}

double clampFloat(double value, double min, double max) {
  if (value < min) return min;
  if (value > max) return max;
  return value;
}

// The range applies to the preset default too. With default 512 and range 256..1024, a user value
// of 0 gives 512 and 2048 gives 1024; with no range the value passes through unclamped.
std::int64_t pickIntInRange(std::int64_t user, std::int64_t fallback,
                            const std::optional<models::RangeInt>& range) {
  const std::int64_t v = pickInt(user, fallback);
  return range ? clampInt(v, range->Min, range->Max) : v;
}

double pickFloatInRange(double user, double fallback, const std::optional<models::RangeFloat>& range) {
  const double v = pickFloat(user, fallback);
  return range ? clampFloat(v, range->Min, range->Max) : v;
}

namespace {

// Sampler names a front end may send (both the workflow names and the Kelvo names themselves)
// to the names the Kelvo API knows.
const std::map<std::string, std::string, std::less<>>& samplerTable() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"uni_pc", "dpmsolver"},
      {"unipc", "dpmsolver"},
      {"uni_pc_bh2", "dpmsolver"},
      {"dpm_2", "k_dpm_2"},
      {"dpm_2_ancestral", "k_dpm_2_a"},
      {"euler", "k_euler"},
      {"euler_ancestral", "k_euler_a"},
      {"heun", "k_heun"},
      {"lms", "k_lms"},
      {"dpm_fast", "k_dpm_fast"},
      {"dpm_adaptive", "k_dpm_adaptive"},
      {"dpmpp_2s_ancestral", "k_dpmpp_2s_a"},
      {"dpmpp_2m", "k_dpmpp_2m"},
      {"dpmpp_sde", "k_dpmpp_sde"},
      {"ddim", "DDIM"},
      {"k_euler", "k_euler"},
      {"k_euler_a", "k_euler_a"},
      {"k_dpm_2", "k_dpm_2"},
      {"k_dpm_2_a", "k_dpm_2_a"},
      {"k_heun", "k_heun"},
      {"k_lms", "k_lms"},
      {"k_dpm_fast", "k_dpm_fast"},
      {"k_dpm_adaptive", "k_dpm_adaptive"},
      {"k_dpmpp_2s_a", "k_dpmpp_2s_a"},
      {"k_dpmpp_2m", "k_dpmpp_2m"},
      {"k_dpmpp_sde", "k_dpmpp_sde"},
      {"DDIM", "DDIM"},
      {"dpmsolver", "dpmsolver"},
      {"lcm", "lcm"},
  };
  return table;
}

}  // namespace

// The name is looked up lower-cased first and then as sent, and a name found in neither form gives
// "k_euler". For example, "Euler" maps to "k_euler" through its lower-cased form.
std::string mapSamplerName(std::string_view name) {
  const auto& table = samplerTable();
  if (auto it = table.find(base::text::toLower(name)); it != table.end()) return it->second;
  if (auto it = table.find(name); it != table.end()) return it->second;
  return "k_euler";
}

// Preset IDs absent from presetToKelvoName are sent upstream as they are.
std::string getKelvoModelName(const std::string& presetID) {
  if (auto it = presetToKelvoName.find(presetID); it != presetToKelvoName.end()) return it->second;
  return presetID;
}

namespace {

// The chosen generation values of one job.
struct Chosen {
  std::string sampler;
  std::string scheduler;
  std::int64_t width, height, steps, length, fps;
  double cfg, denoise;
};

// Each value is the request's when it is set (positive or non-blank), else the preset default, and
// is then clamped to the preset limit if one exists. The sampler is mapped after the fallback, so
// a default sampler is mapped too; the scheduler is passed on unmapped.
Chosen chooseValues(const GenerationParams& p, const models::ModelPreset& preset) {
  const models::ModelDefaults& d = preset.Defaults;
  const models::ModelLimits& l = preset.Limits;
  Chosen c;
  c.sampler = mapSamplerName(pickString(p.Sampler, d.Sampler));
  c.width = pickIntInRange(p.Width, d.Width, l.Width);
  c.height = pickIntInRange(p.Height, d.Height, l.Height);
  c.steps = pickIntInRange(p.Steps, d.Steps, l.Steps);
  c.cfg = pickFloatInRange(p.CfgScale, d.CfgScale, l.CfgScale);
  c.denoise = pickFloat(p.Denoise, d.Denoise);  // never held within a range
  c.scheduler = pickString(p.Scheduler, d.Scheduler);
  c.length = pickIntInRange(p.Length, d.Length, l.Length);
  c.fps = pickIntInRange(p.FPS, d.FPS, l.FPS);
  return c;
}

// karras is true only when the scheduler is "karras" in any letter case.
std::map<std::string, ParamValue> buildParams(const Chosen& c, const GenerationParams& p) {
  std::map<std::string, ParamValue> params = {
      {"sampler_name", ParamValue::Text(c.sampler)},
      {"scheduler", ParamValue::Text(c.scheduler)},
      {"cfg_scale", ParamValue::Real(c.cfg)},
      {"steps", ParamValue::Int(c.steps)},
      {"karras", ParamValue::Bool(base::text::equalFold(c.scheduler, "karras"))},
      {"hires_fix", ParamValue::Bool(p.HiresFix)},
      {"tiling", ParamValue::Bool(p.Tiling)},
      {"denoising_strength", ParamValue::Real(c.denoise)},
  };
  // Width, height, length and fps are sent only when positive, so a zero default with no range
  // leaves the key out. A length is sent under both of its keys.
  if (c.width > 0) params["width"] = ParamValue::Int(c.width);
  if (c.height > 0) params["height"] = ParamValue::Int(c.height);
  if (!p.Seed.empty()) params["seed"] = ParamValue::Text(p.Seed);
  if (c.length > 0) {
    params["length"] = ParamValue::Int(c.length);
    params["video_length"] = ParamValue::Int(c.length);
  }
  if (c.fps > 0) params["fps"] = ParamValue::Int(c.fps);
  return params;
}

// An explicit sourceProcessing is used unchecked. Otherwise, whether the source image is empty
// decides between the img and txt forms of the image or video mode.
std::string sourceProcessingFor(const CreateJobRequest& req, bool video) {
  if (!req.SourceProcessing.empty()) return req.SourceProcessing;
  const bool hasSource = !req.SourceImage.empty();
  if (video) return hasSource ? "img2video" : "txt2video";
  return hasSource ? "img2img" : "txt2img";
}

}  // namespace

// Taking req by value lets its strings be moved into the payload.
kelvo::CreateJobPayload buildCreateJobPayload(CreateJobRequest req, const models::ModelPreset& preset) {
  // Only the exact lower-case type makes a video job; "Video" is handled as an image model.
  const bool video = preset.Type == "video";
  prompts::ProcessedPrompts prompts = prompts::ProcessPrompts(req.Prompt, req.NegativePrompt, preset.ID);
  base::log::print("Prompt processing: original={} chars, enhanced={} chars, negative={} chars",
                   req.Prompt.size(), prompts.Prompt.size(), prompts.NegativePrompt.size());

  const Chosen c = chooseValues(req.Params, preset);
  if (video) {
    base::log::print(
        "🎬 Video params: preset={}, userLen={}→{}, userFPS={}→{}, userSteps={}→{}, userCfg={:.2f}→{:.2f}",
        preset.ID, req.Params.Length, c.length, req.Params.FPS, c.fps, req.Params.Steps, c.steps,
        req.Params.CfgScale, c.cfg);
  }

  kelvo::CreateJobPayload payload;
  payload.Prompt = std::move(prompts.Prompt);
  payload.NegativePrompt = std::move(prompts.NegativePrompt);
  payload.Models = std::vector<std::string>{getKelvoModelName(preset.ID)};
  payload.NSFW = req.NSFW;
  // CensorNSFW is always the inverse of NSFW.
  payload.CensorNSFW = !req.NSFW;
  payload.TrustedWorkers = true;
  payload.R2 = true;
  payload.Shared = req.Public;
  payload.Params = buildParams(c, req.Params);
  payload.SourceProcessing = sourceProcessingFor(req, video);
  // The source image and mask are the bulk of a request (up to 32 MiB): moved, never copied.
  payload.SourceImage = std::move(req.SourceImage);
  payload.SourceMask = std::move(req.SourceMask);
  payload.WalletAddress = std::move(req.WalletAddress);
  // An empty mediaType falls back to the preset's type as written, whatever its case, even though
  // the video flag above needs the exact lower-case word.
  payload.MediaType = req.MediaType.empty() ? preset.Type : req.MediaType;

  if (video) {
    base::log::print("🎬 Video job payload: model={}, mediaType={}, sourceProc={}, params={}",
                     payload.Models->front(), payload.MediaType, payload.SourceProcessing,
                     json::encode(*payload.Params).value_or(""));
  }
  return payload;
}

// ---------------------------------------------------------------------------------------------
// Job views

std::string normalizeBase64(std::string_view raw) {
  // Leading and trailing whitespace is dropped. A data URI is kept as is, a bare payload longer
  // than 50 characters gets a webp data prefix, and anything shorter gives an empty string.
  const std::string_view s = base::text::trim(raw);
  if (s.empty()) return "";
  if (s.starts_with("data:image")) return std::string(s);
  if (s.size() > 50) return "data:image/webp;base64," + std::string(s);
  return "";  // too short to be an image
}

// Whitespace-only entries are skipped; the first real entry is returned untrimmed, and if there is
// none the result is an empty string.
std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!base::text::trim(v).empty()) return std::string(v);
  }
  return "";
}

std::string seedText(const json::Raw& seed) {
  // An absent seed and a JSON null both give "<nil>"; arrays and objects come back as their JSON
  // text.
  if (!seed.present()) return "<nil>";
  const Node& n = *seed.node;
  switch (n.kind()) {
    case Node::Kind::Null:
      return "<nil>";
    case Node::Kind::String:
      return n.text();
    case Node::Kind::Bool:
      return base::text::goBool(n.boolean());
    case Node::Kind::Number: {
      double v = 0;
      // A literal beyond the range of a double has no %v form; it is shown as written.
      return n.asDouble(v) ? base::text::goFloatV(v) : n.text();
    }
    case Node::Kind::Array:
    case Node::Kind::Object:
      return n.toJson();
  }
  return "<nil>";
}

namespace {

// The order sets precedence: a faulted job reads "faulted" even when done, and a job with no
// processing count reads "queued".
std::string statusWord(const kelvo::JobStatusResponse& s) {
  if (s.Faulted) return "faulted";
  if (s.Done) return "completed";
  if (s.Processing > 0) return "processing";
  return "queued";
}

GenerationView buildGenerationView(const kelvo::Generation& g) {
  GenerationView v;
  v.ID = g.ID;
  v.MimeType = g.Mime;
  v.Seed = seedText(g.Seed);
  // A non-empty video link always makes a video view. Otherwise a MIME type containing "video" in
  // any case makes a video view from the first non-blank link. Everything else is an image, with
  // its link from ImgURL or Img and its inline data from Image.
  if (!g.Video.empty()) {
    v.Kind = "video";
    v.URL = g.Video;
  } else if (base::text::toLower(g.Mime).find("video") != std::string::npos) {
    v.Kind = "video";
    v.URL = firstNonEmpty({g.Video, g.ImgURL, g.Img});
  } else {
    v.Kind = "image";
    v.URL = firstNonEmpty({g.ImgURL, g.Img});
    v.Base64 = normalizeBase64(g.Image);
    // Inline data that came as the link belongs in base64, not in url.
    if (v.Base64.empty() && v.URL.starts_with("data:image")) {
      // For example, an empty Image with an ImgURL starting "data:image" leaves url empty and puts
      // that link in base64.
      v.Base64 = std::move(v.URL);
      v.URL.clear();
    }
  }
  return v;
}

}  // namespace

// Counters are copied as received, and generations keep their upstream order, one view each.
JobView buildJobView(const kelvo::JobStatusResponse& status) {
  JobView view;
  view.JobID = status.ID;
  view.Status = statusWord(status);
  view.Faulted = status.Faulted;
  view.WaitTime = status.WaitTime;
  view.QueuePosition = status.QueuePosition;
  view.Processing = status.Processing;
  view.Finished = status.Finished;
  view.Waiting = status.Waiting;
  view.Generations.reserve(status.Generations.size());
  for (const kelvo::Generation& g : status.Generations) view.Generations.push_back(buildGenerationView(g));
  return view;
}

}  // namespace app

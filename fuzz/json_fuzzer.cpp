// The JSON reading layer on every document the service reads, followed by the writing of what
// was read: whatever decodes must encode again (the writer fails only on non-finite reals,
// which no decoded value may carry), and encoded records must read back to the same text.
//
// The first input byte picks the document family; the rest is the document:
//   0 presets file        -> catalogue -> model views (with and without statistics) -> JSON
//   1 gallery file        -> stored items -> the file's indented form -> read back, same items
//   2 job request body    -> validation -> Kelvo job payload -> JSON; a NUL byte in the
//                            document splits it into a preset (before) and the request (after)
//   3 publish request body-> gallery item -> JSON -> read back
//   4 Kelvo job status    -> job view -> JSON
//   5 Kelvo model statistics -> lenient numbers, statistics index -> model views -> JSON
//   6 Kelvo job creation answer -> the job endpoint's answer -> JSON
// Every family also checks that a parsed document's compact text parses to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/gallery_request.h"
#include "app/jobs.h"
#include "app/model_names.h"
#include "app/model_view.h"
#include "base/log.h"
#include "gallery/store.h"
#include "json/json.h"
#include "kelvo/types.h"
#include "models/preset.h"

namespace {

using json::Ending;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "json_fuzzer: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

template <class T>
std::string mustEncode(const T& value, const char* what) {
  auto text = json::encode(value);
  if (!text) fail("encoding failed", what);
  return *text;
}

// Any document that parses prints to compact text that parses to the same text.
void checkReparse(std::string_view text, Ending ending) {
  auto doc = json::parse(text, ending);
  if (!doc) return;
  const std::string once = doc->toJson();
  auto again = json::parse(once, Ending::OnlyBlanks);
  if (!again) fail("compact text does not parse", once);
  if (again->toJson() != once) fail("compact text changes when read again", once);
}

// A small catalogue for the families that need presets: an image model with ranges, a video
// model, and one with neither defaults nor ranges.
const std::vector<models::ModelPreset>& builtinPresets() {
  static const std::vector<models::ModelPreset> presets = [] {
    auto catalog = models::ParseCatalog(R"([
      {"id": "flux.1-krea-dev", "displayName": "FLUX.1 Krea", "type": "image",
       "tags": ["flux"], "samplers": ["k_euler"], "capabilities": ["txt2img", "img2img"],
       "defaults": {"width": 1024, "height": 1024, "steps": 28, "cfgScale": 3.5, "sampler": "k_euler"},
       "limits": {"width": {"min": 256, "max": 2048, "step": 64}, "steps": {"min": 1, "max": 50, "step": 1},
                  "cfgScale": {"min": 1, "max": 10, "step": 0.5}}},
      {"id": "wan2.2-t2v-a14b", "displayName": "WAN 2.2", "type": "video",
       "defaults": {"width": 832, "height": 480, "length": 81, "fps": 16, "steps": 20},
       "limits": {"length": {"min": 17, "max": 161, "step": 4}, "fps": {"min": 8, "max": 30, "step": 1}}},
      {"id": "bare", "type": "image"}
    ])");
    if (!catalog) fail("built-in presets", catalog.error().text());
    return catalog->List();
  }();
  return presets;
}

void presetsFile(std::string_view doc) {
  auto catalog = models::ParseCatalog(doc);
  if (!catalog) return;
  const kelvo::ModelStatus noStats;
  kelvo::ModelStatus stats;
  stats.Name = "x";
  app::ModelList list;
  for (const models::ModelPreset& preset : catalog->List()) {
    if (!catalog->Get(preset.ID)) fail("listed preset not found by id", preset.ID);
    list.Models.push_back(app::buildModelView(preset, noStats, nullptr));
    list.Models.push_back(app::buildModelView(preset, stats, nullptr));
  }
  mustEncode(list, "model list");
}

void galleryFile(std::string_view doc) {
  std::vector<gallery::GalleryItem> items;
  if (!json::decode(doc, items, Ending::OnlyBlanks)) return;
  // As the store keeps and writes them: compact text per item, the file indented.
  std::vector<gallery::StoredItem> stored;
  for (auto& item : items) stored.emplace_back(std::move(item));
  std::string file;
  {
    json::Writer w(file, json::Writer::Style::Indented);
    w.beginArray();
    for (const auto& s : stored) {
      if (s.json.empty()) fail("stored item without JSON", s.item.JobID);
      w.raw(s.json);
    }
    w.endArray();
    if (!w.ok()) fail("gallery file encoding failed");
  }
  std::vector<gallery::GalleryItem> back;
  if (auto st = json::decode(file, back, Ending::OnlyBlanks); !st) fail("gallery file unreadable", file);
  if (back.size() != stored.size()) fail("gallery file item count changed", file);
  for (std::size_t i = 0; i < back.size(); ++i) {
    if (mustEncode(back[i], "gallery item") != stored[i].json) fail("gallery item changed", stored[i].json);
  }
}

void jobRequest(std::string_view doc, std::uint8_t pick) {
  models::ModelPreset preset;
  if (std::size_t nul = doc.find('\0'); nul != std::string_view::npos) {
    if (!json::decode(doc.substr(0, nul), preset, Ending::OnlyBlanks)) return;
    doc.remove_prefix(nul + 1);
  } else {
    const auto& presets = builtinPresets();
    preset = presets[pick % presets.size()];
  }
  app::CreateJobRequest req;
  if (!json::decode(doc, req, Ending::IgnoreRest)) return;
  (void)app::Validate(req);
  const kelvo::CreateJobPayload payload = app::buildCreateJobPayload(req, preset);
  mustEncode(payload, "job payload");
  if (payload.Params) mustEncode(*payload.Params, "job params");
}

void publishRequest(std::string_view doc) {
  app::AddToGalleryRequest req;
  if (!json::decode(doc, req, Ending::IgnoreRest)) return;
  gallery::GalleryItem item;
  item.JobID = req.JobID;
  item.ModelID = req.ModelID;
  item.ModelName = req.ModelName;
  item.Prompt = req.Prompt;
  item.NegativePrompt = req.NegativePrompt;
  item.Type = req.Type;
  item.IsNSFW = req.IsNSFW;
  item.IsPublic = req.IsPublic;
  item.WalletAddress = req.WalletAddress;
  const gallery::StoredItem stored(std::move(item));
  gallery::GalleryItem back;
  if (auto st = json::decode(stored.json, back, Ending::OnlyBlanks); !st)
    fail("item unreadable", stored.json);
  if (mustEncode(back, "gallery item") != stored.json) fail("gallery item changed", stored.json);
}

void jobStatus(std::string_view doc) {
  kelvo::JobStatusResponse status;
  if (!json::decode(doc, status, Ending::OnlyBlanks)) return;
  mustEncode(app::buildJobView(status), "job view");
}

void modelStats(std::string_view doc) {
  std::vector<kelvo::ModelStatus> stats;
  if (!json::decode(doc, stats, Ending::IgnoreRest)) return;
  for (const auto& s : stats) {
    (void)kelvo::ParseCount(s);
    (void)kelvo::ParseQueued(s);
    (void)kelvo::ParseETA(s);
    mustEncode(s.Count, "raw count");
  }
  const app::StatsIndex byName = app::buildStatsIndex(stats);
  app::ModelList list;
  for (const models::ModelPreset& preset : builtinPresets())
    list.Models.push_back(app::buildModelView(preset, app::lookupModelStats(preset.ID, byName), nullptr));
  for (const auto& s : stats)
    list.Models.push_back(app::buildModelView(builtinPresets().front(), s, nullptr));
  mustEncode(list, "model list");
}

void jobCreated(std::string_view doc) {
  kelvo::CreateJobResponse created;
  if (!json::decode(doc, created, Ending::OnlyBlanks)) return;
  json::Object body;
  body.set("jobId", created.ID).set("status", "queued").set("kudos", created.Kudos);
  if (!body.ok()) fail("job answer encoding failed");
  mustEncode(body, "job answer");
}

void dropLine(std::string_view, void*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::log::setSinkForTesting(dropLine, nullptr);  // the job payload logs its choices
  builtinPresets();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t family = data[0];
  const std::string_view doc(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (family % 7) {
    case 0:
      checkReparse(doc, Ending::OnlyBlanks);
      presetsFile(doc);
      break;
    case 1:
      checkReparse(doc, Ending::OnlyBlanks);
      galleryFile(doc);
      break;
    case 2:
      jobRequest(doc, family / 7);
      break;
    case 3:
      checkReparse(doc, Ending::IgnoreRest);
      publishRequest(doc);
      break;
    case 4:
      checkReparse(doc, Ending::OnlyBlanks);
      jobStatus(doc);
      break;
    case 5:
      checkReparse(doc, Ending::IgnoreRest);
      modelStats(doc);
      break;
    case 6:
      checkReparse(doc, Ending::OnlyBlanks);
      jobCreated(doc);
      break;
  }
  return 0;
}

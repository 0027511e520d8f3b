#pragma once
// Model presets: one entry of the presets file per generation model, and the read-only
// catalogue keyed by preset id that is built from it at start-up.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace models {

struct RangeInt {
  std::int64_t Min = 0, Max = 0, Step = 0;
};

struct RangeFloat {
  double Min = 0, Max = 0, Step = 0;
};

// Parameter defaults; 0 and empty text mean "no default".
struct ModelDefaults {
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::int64_t Steps = 0;
  double CfgScale = 0;
  std::string Sampler;
  std::string Scheduler;
  double Denoise = 0;
  std::int64_t Length = 0;
  std::int64_t FPS = 0;
  bool Tiling = false;
  bool HiresFix = false;
};

// Ranges that job parameters are held within; each may be absent.
struct ModelLimits {
  std::optional<RangeInt> Width;
  std::optional<RangeInt> Height;
  std::optional<RangeInt> Steps;
  std::optional<RangeFloat> CfgScale;
  std::optional<RangeInt> Length;
  std::optional<RangeInt> FPS;
};

struct ModelPreset {
  std::string ID;
  std::string DisplayName;
  std::string Type;
  std::string Description;
  // Absent when the file leaves the key out or gives null (written as null), else the list.
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::vector<std::string>> Samplers;
  std::optional<std::vector<std::string>> Schedulers;
  std::optional<std::vector<std::string>> Capabilities;
  ModelDefaults Defaults;
  ModelLimits Limits;
};

// JSON forms: ranges write all three members; defaults leave out zero members; limits leave out
// absent ranges.
constexpr auto jsonFields(json::For<RangeInt>) {
  using json::field;
  return json::fields("RangeInt", field("min", &RangeInt::Min), field("max", &RangeInt::Max),
                      field("step", &RangeInt::Step));
}

constexpr auto jsonFields(json::For<RangeFloat>) {
  using json::field;
  return json::fields("RangeFloat", field("min", &RangeFloat::Min), field("max", &RangeFloat::Max),
                      field("step", &RangeFloat::Step));
}

constexpr auto jsonFields(json::For<ModelDefaults>) {
  using json::omitEmpty;
  using D = ModelDefaults;
  return json::fields("ModelDefaults", omitEmpty("width", &D::Width), omitEmpty("height", &D::Height),
                      omitEmpty("steps", &D::Steps), omitEmpty("cfgScale", &D::CfgScale),
                      omitEmpty("sampler", &D::Sampler), omitEmpty("scheduler", &D::Scheduler),
                      omitEmpty("denoise", &D::Denoise), omitEmpty("length", &D::Length),
                      omitEmpty("fps", &D::FPS), omitEmpty("tiling", &D::Tiling),
                      omitEmpty("hiresFix", &D::HiresFix));
}

constexpr auto jsonFields(json::For<ModelLimits>) {
  using json::omitEmpty;
  using L = ModelLimits;
  return json::fields("ModelLimits", omitEmpty("width", &L::Width), omitEmpty("height", &L::Height),
                      omitEmpty("steps", &L::Steps), omitEmpty("cfgScale", &L::CfgScale),
                      omitEmpty("length", &L::Length), omitEmpty("fps", &L::FPS));
}

constexpr auto jsonFields(json::For<ModelPreset>) {
  using json::field;
  using P = ModelPreset;
  return json::fields("ModelPreset", field("id", &P::ID), field("displayName", &P::DisplayName),
                      field("type", &P::Type), field("description", &P::Description), field("tags", &P::Tags),
                      field("samplers", &P::Samplers), field("schedulers", &P::Schedulers),
                      field("capabilities", &P::Capabilities), field("defaults", &P::Defaults),
                      field("limits", &P::Limits));
}

class Catalog {
 public:
  Catalog() = default;
  explicit Catalog(std::map<std::string, ModelPreset> items) : items(std::move(items)) {}

  // The preset stored under exactly `id` (letter case counts), as a copy.
  std::optional<ModelPreset> Get(const std::string& id) const;
  // Every preset once, in no particular order, as copies.
  std::vector<ModelPreset> List() const;
  std::size_t size() const { return items.size(); }

 private:
  std::map<std::string, ModelPreset> items;
};

// Reads the presets file: "read presets: ..." or "decode presets: ..." on failure.
base::Result<Catalog> LoadCatalog(const std::string& path);
// The catalogue from the presets file's contents: "decode presets: ..." on failure.
base::Result<Catalog> ParseCatalog(std::string_view data);

}  // namespace models

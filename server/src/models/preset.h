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
#include "base/json.h"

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
base::Status readJson(const base::json::Node& n, RangeInt& out);
base::Status readJson(const base::json::Node& n, RangeFloat& out);
base::Status readJson(const base::json::Node& n, ModelDefaults& out);
base::Status readJson(const base::json::Node& n, ModelLimits& out);
base::Status readJson(const base::json::Node& n, ModelPreset& out);
void writeJson(base::json::Writer& w, const RangeInt& r);
void writeJson(base::json::Writer& w, const RangeFloat& r);
void writeJson(base::json::Writer& w, const ModelDefaults& d);
void writeJson(base::json::Writer& w, const ModelLimits& l);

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

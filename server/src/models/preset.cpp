#include "models/preset.h"

#include "base/file.h"

namespace models {

using base::json::Node;
using base::json::Writer;

base::Status readJson(const Node& n, RangeInt& out) {
  return base::json::readObject(n, "RangeInt", {{"min", out.Min}, {"max", out.Max}, {"step", out.Step}});
}

base::Status readJson(const Node& n, RangeFloat& out) {
  return base::json::readObject(n, "RangeFloat", {{"min", out.Min}, {"max", out.Max}, {"step", out.Step}});
}

base::Status readJson(const Node& n, ModelDefaults& d) {
  return base::json::readObject(n, "ModelDefaults",
                                {{"width", d.Width},
                                 {"height", d.Height},
                                 {"steps", d.Steps},
                                 {"cfgScale", d.CfgScale},
                                 {"sampler", d.Sampler},
                                 {"scheduler", d.Scheduler},
                                 {"denoise", d.Denoise},
                                 {"length", d.Length},
                                 {"fps", d.FPS},
                                 {"tiling", d.Tiling},
                                 {"hiresFix", d.HiresFix}});
}

base::Status readJson(const Node& n, ModelLimits& l) {
  return base::json::readObject(n, "ModelLimits",
                                {{"width", l.Width},
                                 {"height", l.Height},
                                 {"steps", l.Steps},
                                 {"cfgScale", l.CfgScale},
                                 {"length", l.Length},
                                 {"fps", l.FPS}});
}

base::Status readJson(const Node& n, ModelPreset& p) {
  return base::json::readObject(n, "ModelPreset",
                                {{"id", p.ID},
                                 {"displayName", p.DisplayName},
                                 {"type", p.Type},
                                 {"description", p.Description},
                                 {"tags", p.Tags},
                                 {"samplers", p.Samplers},
                                 {"schedulers", p.Schedulers},
                                 {"capabilities", p.Capabilities},
                                 {"defaults", p.Defaults},
                                 {"limits", p.Limits}});
}

void writeJson(Writer& w, const RangeInt& r) {
  w.beginObject().field("min", r.Min).field("max", r.Max).field("step", r.Step).endObject();
}

void writeJson(Writer& w, const RangeFloat& r) {
  w.beginObject().field("min", r.Min).field("max", r.Max).field("step", r.Step).endObject();
}

void writeJson(Writer& w, const ModelDefaults& d) {
  w.beginObject()
      .fieldOmitEmpty("width", d.Width)
      .fieldOmitEmpty("height", d.Height)
      .fieldOmitEmpty("steps", d.Steps)
      .fieldOmitEmpty("cfgScale", d.CfgScale)
      .fieldOmitEmpty("sampler", d.Sampler)
      .fieldOmitEmpty("scheduler", d.Scheduler)
      .fieldOmitEmpty("denoise", d.Denoise)
      .fieldOmitEmpty("length", d.Length)
      .fieldOmitEmpty("fps", d.FPS)
      .fieldOmitEmpty("tiling", d.Tiling)
      .fieldOmitEmpty("hiresFix", d.HiresFix)
      .endObject();
}

void writeJson(Writer& w, const ModelLimits& l) {
  w.beginObject()
      .fieldOmitEmpty("width", l.Width)
      .fieldOmitEmpty("height", l.Height)
      .fieldOmitEmpty("steps", l.Steps)
      .fieldOmitEmpty("cfgScale", l.CfgScale)
      .fieldOmitEmpty("length", l.Length)
      .fieldOmitEmpty("fps", l.FPS)
      .endObject();
}

std::optional<ModelPreset> Catalog::Get(const std::string& id) const {
  auto it = items.find(id);
  if (it == items.end()) return std::nullopt;
  return it->second;
}

std::vector<ModelPreset> Catalog::List() const {
  std::vector<ModelPreset> out;
  out.reserve(items.size());
  for (const auto& [id, preset] : items) out.push_back(preset);
  return out;
}

base::Result<Catalog> ParseCatalog(std::string_view data) {
  // A top-level null reads as an empty list.
  std::vector<ModelPreset> presets;
  if (auto decoded = base::json::decode(data, presets, base::json::Ending::OnlyBlanks); !decoded)
    return base::fail(base::Error::wrap("decode presets", decoded.error()));

  std::map<std::string, ModelPreset> items;
  for (ModelPreset& p : presets) {
    if (p.ID.empty()) continue;
    std::string id = p.ID;
    items.insert_or_assign(std::move(id), std::move(p));  // the last preset with an id wins
  }
  return Catalog(std::move(items));
}

base::Result<Catalog> LoadCatalog(const std::string& path) {
  auto data = base::readFile(path);
  if (!data) return base::fail(base::Error::wrap("read presets", data.error()));
  return ParseCatalog(*data);
}

}  // namespace models

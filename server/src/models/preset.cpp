/*
 * Builds the preset catalogue from the presets file. LoadCatalog reads the file and passes its
 * contents to ParseCatalog, which decodes a JSON list of presets (only blanks may follow it) and
 * keys the presets by id. Get and List then hand out copies from that map.
 */
#include "models/preset.h"

#include "base/file.h"

namespace models {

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
  if (auto decoded = json::decode(data, presets, json::Ending::OnlyBlanks); !decoded)
    return base::fail(base::Error::wrap("decode presets", decoded.error()));

  std::map<std::string, ModelPreset> items;
  for (ModelPreset& p : presets) {
    // Presets with an empty id are skipped and never reach the catalogue.
    if (p.ID.empty()) continue;
    // The id is copied first because p is moved into the map in the same call.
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

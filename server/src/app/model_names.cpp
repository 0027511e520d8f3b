#include "app/model_names.h"

#include <optional>
#include <string_view>

#include "base/text.h"

namespace app {

const std::map<std::string, std::vector<std::string>> modelNameAliases = {
    {"wan2.2_ti2v_5B", {"wan2.2_ti2v_5b", "wan2_2_ti2v_5b", "wan2.2-ti2v-5b", "wan2.2_ti2v_5B"}},
    {"wan2.2-t2v-a14b", {"wan2_2_t2v_14b", "wan2.2-t2v-14b", "wan2.2_t2v_a14b", "wan2.2-t2v-a14b"}},
    {"wan2.2-t2v-a14b-hq",
     {"wan2_2_t2v_14b_hq", "wan2.2-t2v-14b-hq", "wan2.2_t2v_a14b_hq", "wan2.2-t2v-a14b-hq"}},
    {"FLUX.1-dev", {"flux.1-dev", "flux1-dev", "flux1.dev", "flux1_dev", "FLUX.1-dev"}},
    {"flux.1-krea-dev", {"flux1-krea-dev", "flux1_krea_dev", "flux.1_krea_dev", "krea", "flux.1-krea-dev"}},
    {"FLUX.1-dev-Kontext-fp8-scaled",
     {"flux.1-dev-kontext-fp8-scaled", "flux1-dev-kontext-fp8-scaled", "flux1_dev_kontext_fp8_scaled",
      "flux_kontext_dev_basic", "FLUX.1-dev-Kontext-fp8-scaled"}},
    {"Flux.1-Schnell fp8 (Compact)",
     {"flux.1-schnell fp8 (compact)", "flux1-schnell-fp8-compact", "flux.1-schnell",
      "Flux.1-Schnell fp8 (Compact)"}},
    {"Chroma", {"chroma", "chroma_final", "Chroma"}},
    {"SDXL 1.0", {"sdxl 1.0", "sdxl1", "sdxl", "sdxl1.0", "SDXL 1.0"}},
    {"ltxv", {"ltx-video", "ltxv-13b", "ltxv"}},
    {"ICBINP - I Can't Believe It's Not Photography",
     {"icbinp", "icbinp - i can't believe it's not photography"}},
    {"ICBINP XL", {"icbinp xl", "icbinp-xl", "ICBINP XL"}},
};

const std::map<std::string, std::string> presetToKelvoName = {
    {"wan2.2_ti2v_5B", "wan2_2_ti2v_5b"},
    {"wan2.2-t2v-a14b", "wan2_2_t2v_14b"},
    {"wan2.2-t2v-a14b-hq", "wan2_2_t2v_14b_hq"},
    {"ltxv", "ltxv"},
    {"FLUX.1-dev", "FLUX.1-dev"},
    {"flux.1-krea-dev", "flux.1-krea-dev"},
    {"FLUX.1-dev-Kontext-fp8-scaled", "FLUX.1-dev-Kontext-fp8-scaled"},
    {"Flux.1-Schnell fp8 (Compact)", "Flux.1-Schnell fp8 (Compact)"},
    {"Chroma", "Chroma"},
    {"SDXL 1.0", "SDXL 1.0"},
    {"ICBINP XL", "ICBINP XL"},
    {"Juggernaut XL", "Juggernaut XL"},
    {"Animagine XL", "Animagine XL"},
    {"DreamShaper XL", "DreamShaper XL"},
    {"Stable Cascade 1.0", "Stable Cascade 1.0"},
    {"stable_diffusion", "stable_diffusion"},
    {"stable_diffusion_2.1", "stable_diffusion_2.1"},
    {"Deliberate", "Deliberate"},
    {"Realistic Vision", "Realistic Vision"},
    {"Anything v3", "Anything v3"},
    {"Epic Diffusion", "Epic Diffusion"},
    {"ICBINP - I Can't Believe It's Not Photography", "ICBINP - I Can't Believe It's Not Photography"},
    {"Movie Diffusion", "Movie Diffusion"},
};

StatsIndex buildStatsIndex(const std::vector<kelvo::ModelStatus>& stats) {
  StatsIndex byName;
  for (const kelvo::ModelStatus& s : stats) {
    byName[base::text::toLower(s.Name)] = s;
    byName[s.Name] = s;
  }
  return byName;
}

namespace {

const kelvo::ModelStatus* find(const StatsIndex& byName, const std::string& key) {
  auto it = byName.find(key);
  return it == byName.end() ? nullptr : &it->second;
}

// Tries each alias in order, lower-cased first and then as written.
const kelvo::ModelStatus* findByAliases(const StatsIndex& byName, const std::vector<std::string>& aliases) {
  for (const std::string& alias : aliases) {
    if (auto s = find(byName, base::text::toLower(alias))) return s;
    if (auto s = find(byName, alias)) return s;
  }
  return nullptr;
}

// Lower case with "-" and "." counted as "_": the Kelvo API writes the same model with any of
// the three separators.
std::string separatorFree(std::string_view name) {
  std::string out = base::text::toLower(name);
  for (char& c : out) {
    if (c == '-' || c == '.') c = '_';
  }
  return out;
}

const kelvo::ModelStatus* lookup(const std::string& presetID, const StatsIndex& byName) {
  if (auto s = find(byName, presetID)) return s;
  const std::string presetLower = base::text::toLower(presetID);
  if (auto s = find(byName, presetLower)) return s;

  if (auto own = modelNameAliases.find(presetID); own != modelNameAliases.end()) {
    if (auto s = findByAliases(byName, own->second)) return s;
  }
  // An entry that lists the id among its aliases names the same model; the entries' keys take
  // no part here.
  for (const auto& [key, aliases] : modelNameAliases) {
    for (const std::string& alias : aliases) {
      if (!base::text::equalFold(alias, presetID)) continue;
      if (auto s = findByAliases(byName, aliases)) return s;
    }
  }

  const std::string target = separatorFree(presetID);
  for (const auto& [key, stat] : byName) {
    if (separatorFree(key) == target) return &stat;
  }
  return nullptr;
}

}  // namespace

kelvo::ModelStatus lookupModelStats(const std::string& presetID, const StatsIndex& byName) {
  const kelvo::ModelStatus* found = lookup(presetID, byName);
  return found ? *found : kelvo::ModelStatus{};
}

}  // namespace app

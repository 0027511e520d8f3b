#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/model_names.h"
#include "app/model_view.h"
#include "base/text.h"
#include "json/json.h"

namespace {

using app::buildStatsIndex;
using app::lookupModelStats;
using kelvo::ModelStatus;

// A statistics record whose count tells the records apart.
ModelStatus stat(const std::string& name, int count) {
  ModelStatus s;
  s.Name = name;
  auto node = json::parse(std::to_string(count), json::Ending::OnlyBlanks);
  s.Count.node = std::make_shared<const json::Node>(*node);
  return s;
}

TEST(ModelStats, LookupFollowsTheSixSteps) {
  struct Case {
    std::string presetID;
    std::vector<std::string> kelvoNames;  // the answer, in order; record i has count i+1
    int want;                             // count of the record found; 0: the empty record
  } cases[] = {
      // 1: exact, before the later record that holds the lower-case key.
      {"FLUX.1-dev", {"FLUX.1-dev", "flux.1-dev"}, 1},
      // 2: lower case.
      {"Flux.1-Dev", {"FLUX.1-dev"}, 1},
      // 3: the preset's own aliases, in alias order (sdxl1 before sdxl).
      {"SDXL 1.0", {"sdxl"}, 1},
      {"SDXL 1.0", {"sdxl", "SDXL1"}, 2},
      {"ICBINP - I Can't Believe It's Not Photography", {"icbinp"}, 1},
      {"wan2.2-t2v-a14b", {"WAN2_2_T2V_14B"}, 1},
      // 4: an entry that lists the id; the search restarts at the entry's first alias.
      {"sdxl", {"SDXL 1.0"}, 1},
      {"KREA", {"flux1_krea_dev", "Flux1-Krea-Dev"}, 2},
      // Step 4 compares regardless of letter case.
      {"icbinp - I CAN'T believe it's not photography", {"ICBINP"}, 1},
      // 5: separators and case ignored.
      {"my-model.v2", {"My_Model_V2"}, 1},
      {"stable_diffusion_2.1", {"Stable-Diffusion-2-1"}, 1},
      // Blanks and other characters are never normalised.
      {"sdxl 1_0", {"sdxl_1_0"}, 0},
      {"Juggernaut XL", {"juggernaut_xl"}, 0},
      // 6: nothing found.
      {"Chroma", {}, 0},
      {"Chroma", {"chromatic"}, 0},
      // Unicode lower-casing: the index key and the id are lower-cased the same way.
      {"ÉCLAIR-Ω", {"éclair_ω"}, 1},
  };
  for (const Case& tc : cases) {
    std::vector<ModelStatus> answer;
    for (std::size_t i = 0; i < tc.kelvoNames.size(); ++i)
      answer.push_back(stat(tc.kelvoNames[i], int(i) + 1));
    const auto byName = buildStatsIndex(answer);
    const ModelStatus got = lookupModelStats(tc.presetID, byName);
    EXPECT_EQ(kelvo::ParseCount(got), tc.want) << tc.presetID;
    if (tc.want == 0) {
      EXPECT_EQ(got.Name, "") << tc.presetID;
      EXPECT_FALSE(got.Count.present()) << tc.presetID;
    } else {
      EXPECT_EQ(got.Name, tc.kelvoNames[tc.want - 1]) << tc.presetID;
    }
  }
}

TEST(ModelStats, RecordsDifferingOnlyInCaseKeepTheirExactKeys) {
  const auto byName = buildStatsIndex({stat("Chroma", 1), stat("CHROMA", 2)});
  // The lower-case key holds the later record; each keeps its own exact key.
  EXPECT_EQ(byName.size(), 3u);
  EXPECT_EQ(lookupModelStats("chroma", byName).Name, "CHROMA");
  EXPECT_EQ(lookupModelStats("Chroma", byName).Name, "Chroma");
  EXPECT_EQ(lookupModelStats("CHROMA", byName).Name, "CHROMA");
  EXPECT_EQ(lookupModelStats("cHROMA", byName).Name, "CHROMA");
}

TEST(ModelStats, AliasTableIsConsistent) {
  EXPECT_EQ(app::modelNameAliases.size(), 12u);
  // An alias names at most one entry, even ignoring case; step 4 relies on it.
  std::set<std::string> seen;
  for (const auto& [key, aliases] : app::modelNameAliases) {
    if (key != "ICBINP - I Can't Believe It's Not Photography") {
      EXPECT_EQ(aliases.back(), key);
    }
    std::set<std::string> own;
    for (const auto& alias : aliases) own.insert(base::text::foldCase(alias));
    for (const auto& alias : own) EXPECT_TRUE(seen.insert(alias).second) << alias;
  }
  EXPECT_EQ(app::presetToKelvoName.size(), 23u);
  int renamed = 0;
  for (const auto& [id, name] : app::presetToKelvoName) renamed += id != name;
  EXPECT_EQ(renamed, 3);
  EXPECT_EQ(app::presetToKelvoName.at("wan2.2_ti2v_5B"), "wan2_2_ti2v_5b");
}

TEST(ModelView, MergesPresetStatisticsAndRegistryRecord) {
  models::ModelPreset preset;
  preset.ID = "SDXL 1.0";
  preset.DisplayName = "SDXL <1.0>";
  preset.Type = "image";
  preset.Description = "from the presets";
  preset.Samplers = std::vector<std::string>{};
  preset.Capabilities = std::vector<std::string>{"txt2img"};
  preset.Defaults.Width = 1024;
  preset.Defaults.CfgScale = 7;
  preset.Limits.Steps = models::RangeInt{1, 50, 1};

  ModelStatus busy;
  busy.Name = "sdxl";
  busy.Count = json::Raw{std::make_shared<const json::Node>(json::Node::makeString("2.7"))};
  busy.Queued = json::Raw{std::make_shared<const json::Node>(json::Node::makeNumber("5"))};
  busy.Eta = json::Raw{std::make_shared<const json::Node>(json::Node::makeNumber("12.25"))};

  const app::ModelView online = app::buildModelView(preset, busy, nullptr);
  EXPECT_EQ(
      json::encode(online),
      R"({"id":"SDXL 1.0","displayName":"SDXL \u003c1.0\u003e","type":"image","description":"from the presets",)"
      R"("tags":null,"capabilities":["txt2img"],"samplers":[],"schedulers":null,"status":"online",)"
      R"("onlineWorkers":2,"queueLength":5,"estimatedWaitSeconds":12.25,"defaults":{"width":1024,"cfgScale":7},)"
      R"("limits":{"steps":{"min":1,"max":50,"step":1}},"onChain":false})");

  arkive::OnChainModel record;
  record.Description = "An SDXL model from the registry";
  const app::ModelView chained = app::buildModelView(preset, ModelStatus{}, &record);
  EXPECT_EQ(chained.Status, "offline");
  EXPECT_EQ(chained.OnlineWorkers, 0);
  EXPECT_TRUE(chained.OnChain);
  EXPECT_EQ(chained.Description, "An SDXL model from the registry");
  EXPECT_FALSE(chained.Constraints.has_value());
  // A record without a description leaves the preset's.
  const arkive::OnChainModel bare;
  EXPECT_EQ(app::buildModelView(preset, ModelStatus{}, &bare).Description, "from the presets");
}

TEST(ModelView, RegistryConstraintsNarrowTheViewsOwnRanges) {
  models::ModelPreset preset;
  preset.ID = "m";
  preset.Limits.Steps = models::RangeInt{1, 50, 1};
  preset.Limits.CfgScale = models::RangeFloat{1, 15, 0.5};
  preset.Limits.Width = models::RangeInt{256, 1024, 64};

  arkive::OnChainModel record;
  record.Description = "d";
  auto constraints = std::make_shared<arkive::ModelConstraints>();
  constraints->StepsMin = 4;
  constraints->StepsMax = 40;
  constraints->CfgMax = 0;  // no cfg limit: the range stays
  constraints->CfgMin = 2.5;
  constraints->ClipSkip = 2;
  record.Constraints = constraints;

  const app::ModelView v = app::buildModelView(preset, ModelStatus{}, &record);
  const std::string json = *json::encode(v);
  EXPECT_EQ(json.substr(json.find("\"limits\"")),
            R"("limits":{"width":{"min":256,"max":1024,"step":64},"steps":{"min":4,"max":40,"step":1},)"
            R"("cfgScale":{"min":1,"max":15,"step":0.5}},"onChain":true,)"
            R"("constraints":{"stepsMin":4,"stepsMax":40,"cfgMin":2.5,"clipSkip":2}})");
  // The preset keeps its own ranges.
  EXPECT_EQ(preset.Limits.Steps->Min, 1);
  EXPECT_EQ(preset.Limits.Steps->Max, 50);

  // Ranges already inside the limits stay as they are; absent ranges stay absent.
  constraints->StepsMin = 1;
  constraints->StepsMax = 80;
  constraints->CfgMin = 0.5;
  constraints->CfgMax = 7;
  preset.Limits.Steps.reset();
  const app::ModelView w = app::buildModelView(preset, ModelStatus{}, &record);
  EXPECT_FALSE(w.Limits.Steps.has_value());
  EXPECT_EQ(w.Limits.CfgScale->Min, 1);
  EXPECT_EQ(w.Limits.CfgScale->Max, 7);
}

}  // namespace

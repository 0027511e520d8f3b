// The presets file shipped with the service: it loads under the strict reader, covers every
// model the job payload can name, and its defaults sit inside their own limits.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "app/model_names.h"
#include "models/preset.h"

namespace {

template <class Range, class T>
void expectWithin(const std::optional<Range>& range, T value, const std::string& what) {
  ASSERT_TRUE(range.has_value()) << what;
  EXPECT_LE(range->Min, value) << what;
  EXPECT_GE(range->Max, value) << what;
  EXPECT_GT(range->Step, 0) << what;
}

TEST(ShippedPresets, LoadAndAgreeWithTheModelNameTable) {
  auto catalog = models::LoadCatalog(std::string(GALLERY_SOURCE_DIR) + "/server/config/model_presets.json");
  ASSERT_TRUE(catalog) << catalog.error().text();
  EXPECT_EQ(catalog->size(), app::presetToKelvoName.size());

  for (const auto& [id, kelvoName] : app::presetToKelvoName) {
    auto preset = catalog->Get(id);
    ASSERT_TRUE(preset) << id;
    const bool video = id.starts_with("wan2.2") || id == "ltxv";
    EXPECT_EQ(preset->Type, video ? "video" : "image") << id;
    EXPECT_FALSE(preset->DisplayName.empty()) << id;
    EXPECT_FALSE(preset->Description.empty()) << id;
    for (const auto* list : {&preset->Tags, &preset->Samplers, &preset->Schedulers, &preset->Capabilities}) {
      ASSERT_TRUE(list->has_value()) << id;
      EXPECT_FALSE((*list)->empty()) << id;
    }
    const auto& d = preset->Defaults;
    const auto& l = preset->Limits;
    expectWithin(l.Width, d.Width, id + " width");
    expectWithin(l.Height, d.Height, id + " height");
    expectWithin(l.Steps, d.Steps, id + " steps");
    expectWithin(l.CfgScale, d.CfgScale, id + " cfgScale");
    // The default sampler is one of those offered.
    EXPECT_NE(std::find((*preset->Samplers).begin(), (*preset->Samplers).end(), d.Sampler),
              (*preset->Samplers).end())
        << id;
    if (video) {
      expectWithin(l.Length, d.Length, id + " length");
      expectWithin(l.FPS, d.FPS, id + " fps");
    } else {
      EXPECT_EQ(d.Length, 0) << id;
      EXPECT_FALSE(l.Length.has_value()) << id;
    }
  }
}

}  // namespace

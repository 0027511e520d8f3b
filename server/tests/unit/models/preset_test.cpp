#include "models/preset.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

class PresetFile : public ::testing::Test {
 protected:
  // One file per test and process: CTest runs the tests of this suite side by side.
  std::string path_ = ::testing::TempDir() + "presets_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                      std::to_string(::getpid()) + ".json";
  void TearDown() override { std::remove(path_.c_str()); }

  base::Result<models::Catalog> load(const std::string& contents) {
    std::ofstream(path_, std::ios::binary) << contents;
    return models::LoadCatalog(path_);
  }
};

TEST_F(PresetFile, LoadsPresetsWithLenientKeysAndStrictTypes) {
  auto c = load(R"([
    {"id":"flux-dev","DisplayName":"Old","type":"image"},
    {"ID":"flux-dev","displayName":"FLUX","Type":"image","tags":["a"],"samplers":[],
     "defaults":{"width":1024,"cfgScale":7,"sampler":"euler","hiresFix":true},
     "limits":{"width":{"min":256,"max":2048,"step":64},"cfgScale":null},"unknown":{"x":[1,2]}},
    {"id":"","displayName":"nameless"},
    {"displayName":"no id"}
  ])");
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->size(), 1u);
  auto p = c->Get("flux-dev");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->DisplayName, "FLUX");  // the later preset with the same id wins
  EXPECT_EQ(p->Tags, std::vector<std::string>{"a"});
  ASSERT_TRUE(p->Samplers.has_value());
  EXPECT_TRUE(p->Samplers->empty());
  EXPECT_FALSE(p->Schedulers.has_value());
  EXPECT_EQ(p->Defaults.Width, 1024);
  EXPECT_EQ(p->Defaults.CfgScale, 7.0);
  ASSERT_TRUE(p->Limits.Width.has_value());
  EXPECT_EQ(p->Limits.Width->Max, 2048);
  EXPECT_FALSE(p->Limits.CfgScale.has_value());
  EXPECT_FALSE(c->Get("Flux-Dev").has_value());
}

TEST_F(PresetFile, EmptyAndNullFilesGiveAnEmptyCatalogue) {
  for (const char* contents : {"null", "[]", " [ ] \n"}) {
    auto c = load(contents);
    ASSERT_TRUE(c.has_value()) << contents;
    EXPECT_EQ(c->size(), 0u);
  }
}

TEST_F(PresetFile, DecodeFailures) {
  for (const char* contents :
       {"{}", R"([{"id":"a","defaults":{"steps":20.0}}])", R"([{"id":"a","defaults":{"steps":2e1}}])",
        R"([{"id":5}])", R"([{"id":"a","tags":"x"}])", "[] x", "[", ""}) {
    auto c = load(contents);
    ASSERT_FALSE(c.has_value()) << contents;
    EXPECT_TRUE(c.error().text().starts_with("decode presets: ")) << c.error().text();
  }
}

TEST(Presets, MissingFileFailsWithTheSystemText) {
  auto c = models::LoadCatalog("/nonexistent/presets.json");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), "read presets: open /nonexistent/presets.json: no such file or directory");
}

TEST(Presets, CopiesDoNotReachTheCatalogue) {
  models::ModelPreset p;
  p.ID = "x";
  p.Limits.Steps = models::RangeInt{1, 50, 1};
  models::Catalog c({{"x", p}});
  auto copy = c.Get("x");
  copy->Limits.Steps->Max = 5;
  EXPECT_EQ(c.Get("x")->Limits.Steps->Max, 50);
  EXPECT_EQ(c.List().size(), 1u);
}

TEST(Presets, DefaultsAndLimitsJson) {
  models::ModelDefaults d;
  d.Steps = 20;
  d.CfgScale = 3.5;
  EXPECT_EQ(json::encode(d).value(), R"({"steps":20,"cfgScale":3.5})");
  models::ModelLimits l;
  l.CfgScale = models::RangeFloat{1, 10, 0.5};
  l.FPS = models::RangeInt{};
  EXPECT_EQ(json::encode(l).value(),
            R"({"cfgScale":{"min":1,"max":10,"step":0.5},"fps":{"min":0,"max":0,"step":0}})");
}

TEST(Presets, ShippedPresetFileLoads) {
  auto c = models::LoadCatalog(std::string(GALLERY_SOURCE_DIR) + "/server/config/model_presets.json");
  if (!c.has_value() && c.error().text().find("no such file") != std::string::npos) GTEST_SKIP();
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_GT(c->size(), 0u);
}

}  // namespace

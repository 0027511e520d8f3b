#include "kelvo/types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

json::Raw raw(const std::string& json) {
  auto n = json::parse(json, json::Ending::OnlyBlanks);
  EXPECT_TRUE(n.has_value()) << json;
  return json::Raw{std::make_shared<const json::Node>(*n)};
}

TEST(KelvoTypes, ParseFloatIsLenient) {
  struct Case {
    const char* json;  // nullptr: member absent
    double want;
  } cases[] = {
      {"5", 5},         {"\"5\"", 5}, {"\"5.5\"", 5.5}, {"\"-2.5e-1\"", -0.25},
      {"null", 0},      {"\"\"", 0},  {"\" 5\"", 0},    {"\"abc\"", 0},
      {"true", 0},      {"[1]", 0},   {"{\"a\":1}", 0}, {"1e400", 0},
      {"\"1e400\"", 0}, {nullptr, 0}, {"-0.5", -0.5},
  };
  for (const Case& tc : cases) {
    json::Raw r = tc.json ? raw(tc.json) : json::Raw{};
    EXPECT_EQ(kelvo::parseFloat(r), tc.want) << (tc.json ? tc.json : "(absent)");
  }
}

TEST(KelvoTypes, CountsCutTowardZero) {
  struct Case {
    const char* json;
    std::int64_t want;
  } cases[] = {{"\"3.9\"", 3}, {"-0.5", 0},          {"-1.5", -1},
               {"0.9", 0},     {"1e300", INT64_MAX}, {"-1e300", INT64_MIN}};
  for (const Case& tc : cases) {
    kelvo::ModelStatus s;
    s.Count = raw(tc.json);
    s.Queued = raw(tc.json);
    EXPECT_EQ(kelvo::ParseCount(s), tc.want) << tc.json;
    EXPECT_EQ(kelvo::ParseQueued(s), tc.want) << tc.json;
  }
}

TEST(KelvoTypes, PayloadBytes) {
  kelvo::CreateJobPayload p;
  p.Prompt = "a <cat> & \"dog\"";
  p.Models = std::vector<std::string>{"FLUX.1-dev"};
  p.CensorNSFW = true;
  p.TrustedWorkers = true;
  p.R2 = true;
  p.Params = std::map<std::string, kelvo::ParamValue>{{"steps", kelvo::ParamValue::Int(20)},
                                                      {"cfg_scale", kelvo::ParamValue::Real(7)},
                                                      {"denoising_strength", kelvo::ParamValue::Real(0.75)},
                                                      {"sampler_name", kelvo::ParamValue::Text("k_euler")},
                                                      {"karras", kelvo::ParamValue::Bool(false)}};
  p.SourceProcessing = "txt2img";
  p.MediaType = "image";
  EXPECT_EQ(
      json::encode(p).value(),
      R"({"prompt":"a \u003ccat\u003e \u0026 \"dog\"","models":["FLUX.1-dev"],"nsfw":false,)"
      R"("censor_nsfw":true,"trusted_workers":true,"r2":true,"shared":false,)"
      R"("params":{"cfg_scale":7,"denoising_strength":0.75,"karras":false,"sampler_name":"k_euler","steps":20},)"
      R"("source_processing":"txt2img","media_type":"image"})");

  kelvo::CreateJobPayload empty;
  EXPECT_EQ(
      json::encode(empty).value(),
      R"({"prompt":"","models":null,"nsfw":false,"censor_nsfw":false,"trusted_workers":false,"r2":false,)"
      R"("shared":false,"params":null})");
}

TEST(KelvoTypes, StatusDecodingIsStrictAboutTypes) {
  kelvo::JobStatusResponse s;
  ASSERT_TRUE(json::decode(R"({"ID":"j","done":true,"processing":2,"wait_time":3,
      "generations":[{"id":"g","seed":123,"IMG_URL":"u"}],"extra":{}})",
                           s, json::Ending::OnlyBlanks));
  EXPECT_EQ(s.ID, "j");
  EXPECT_TRUE(s.Done);
  EXPECT_EQ(s.Processing, 2);
  EXPECT_EQ(s.WaitTime, 3.0);
  ASSERT_EQ(s.Generations.size(), 1u);
  EXPECT_EQ(s.Generations[0].ImgURL, "u");
  ASSERT_TRUE(s.Generations[0].Seed.present());
  EXPECT_EQ(s.Generations[0].Seed.node->text(), "123");

  kelvo::JobStatusResponse bad;
  EXPECT_FALSE(json::decode(R"({"processing":1.5})", bad, json::Ending::OnlyBlanks));
  EXPECT_FALSE(json::decode(R"({"id":7})", bad, json::Ending::OnlyBlanks));
}

}  // namespace

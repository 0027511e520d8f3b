/*
 * Tests the job layer in two halves. The first half decodes a create-job request from JSON with
 * keys matched in any letter case and fixed error texts, and validates required and length-limited
 * fields. It also picks each generation parameter from the user value, a preset default and a
 * range, then builds the upstream payload, whose encoded bytes and log lines are compared exactly.
 * The second half turns an upstream job-status response into the client job view: status word,
 * media kind, link versus inline data, and seed text. LogCapture takes over the log sink while
 * alive, so each payload test holds one during the build.
 */
#include "app/jobs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"

namespace {

using app::CreateJobRequest;
using app::GenerationParams;
using models::ModelPreset;

// Captures log lines (without the date prefix and the line feed) while alive.
class LogCapture {
 public:
  // Passes itself as the sink context so the static sink can append to lines; the destructor
  // resets the sink to null so later log calls do not write into a destroyed object.
  LogCapture() { base::log::setSinkForTesting(&LogCapture::sink, this); }
  ~LogCapture() { base::log::setSinkForTesting(nullptr, nullptr); }
  std::vector<std::string> lines;

 private:
  static void sink(std::string_view line, void* ctx) {
    // Drops the fixed 20-byte date and time prefix, 19 characters plus a space; every captured
    // line must be at least that long, since substr throws past the end.
    std::string s(line.substr(20));  // "2025/03/07 14:05:09 "
    // Only one trailing line feed is removed, so the expected lines hold no line ending.
    if (!s.empty() && s.back() == '\n') s.pop_back();
    static_cast<LogCapture*>(ctx)->lines.push_back(std::move(s));
  }
};

// Unwraps the encode result without a check, so an encoding failure ends the test instead of
// giving a readable mismatch.
std::string encode(const kelvo::CreateJobPayload& p) {
  return json::encode(p).value();
}

// Image preset whose defaults fill fields the request leaves zero or empty; the 2048 width limit
// is what turns a requested 4096 into 2048 in ImageJobBytes.
ModelPreset imagePreset() {
  ModelPreset p;
  p.ID = "FLUX.1-dev";
  p.Type = "image";
  p.Defaults = {.Width = 1024,
                .Height = 1024,
                .Steps = 20,
                .CfgScale = 3.5,
                .Sampler = "euler",
                .Scheduler = "simple",
                .Denoise = 1};
  p.Limits.Width = models::RangeInt{256, 2048, 64};
  p.Limits.Height = models::RangeInt{256, 2048, 64};
  p.Limits.Steps = models::RangeInt{1, 50, 1};
  p.Limits.CfgScale = models::RangeFloat{1, 10, 0.5};
  return p;
}

// Video preset with no width or height limits, so its 832x480 defaults pass through unchanged; the
// Length range 17..121 is what clamps a requested 200 to 121.
ModelPreset videoPreset() {
  ModelPreset p;
  p.ID = "wan2.2-t2v-a14b";
  p.Type = "video";
  p.Defaults = {.Width = 832,
                .Height = 480,
                .Steps = 30,
                .CfgScale = 5,
                .Sampler = "uni_pc",
                .Scheduler = "simple",
                .Length = 81,
                .FPS = 16};
  p.Limits.Steps = models::RangeInt{10, 50, 1};
  p.Limits.CfgScale = models::RangeFloat{1, 10, 0.5};
  p.Limits.Length = models::RangeInt{17, 121, 4};
  p.Limits.FPS = models::RangeInt{8, 30, 1};
  return p;
}

// IgnoreRest lets text follow the JSON value, as the trailing word in the first test shows; a
// failed decode is recorded but the partly filled request is still returned.
CreateJobRequest decodeRequest(const std::string& json) {
  CreateJobRequest r;
  auto st = json::decode(json, r, json::Ending::IgnoreRest);
  EXPECT_TRUE(st.has_value()) << json << ": " << (st ? "" : st.error().text());
  return r;
}

// A request read from the whole parsed document, every member built: what decoding, which
// skips members the request does not have, must match.
base::Status decodeWhole(std::string_view body, CreateJobRequest& out) {
  // Builds the full tree first and then reads it, giving the reference that the shaped decode,
  // which skips unknown members, must match.
  auto doc = json::parse(body, json::Ending::IgnoreRest);
  if (!doc) return base::unexpected(doc.error());
  return json::read(*doc, out);
}

// Keys match in any letter case ("ModelId", "PARAMS"), a quoted seed stays a string, and trailing
// text after the object is ignored.
TEST(JobRequest, DecodesAndRejectsWrongTypes) {
  CreateJobRequest r = decodeRequest(
      R"({"ModelId":"m","prompt":"p","PARAMS":{"width":512,"cfgScale":7,"seed":"99","hiresFix":true},"public":true} trailing)");
  EXPECT_EQ(r.ModelID, "m");
  EXPECT_EQ(r.Params.Width, 512);
  EXPECT_EQ(r.Params.CfgScale, 7.0);
  EXPECT_EQ(r.Params.Seed, "99");
  EXPECT_TRUE(r.Params.HiresFix);
  EXPECT_TRUE(r.Public);

  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"params":{"seed":42}})",
       "json: cannot unmarshal number into field GenerationParams.seed of type string"},
      {R"({"params":{"width":5.5}})",
       "json: cannot unmarshal number 5.5 into field GenerationParams.width of type int64"},
      {R"({"nsfw":"yes"})", "json: cannot unmarshal string into field CreateJobRequest.nsfw of type bool"},
      {R"([1])", "json: cannot unmarshal array into value of type CreateJobRequest"},
      {"", "EOF"},
      {"{\"prompt\":", "unexpected EOF"},
  };
  // Each failing body is run through both decode paths, so the shaped and whole-document readers
  // must give identical messages, including "EOF" for empty input and "unexpected EOF" for a
  // cut-off object.
  for (const Case& tc : cases) {
    CreateJobRequest out;
    auto st = json::decode(tc.body, out, json::Ending::IgnoreRest);
    ASSERT_FALSE(st.has_value()) << tc.body;
    EXPECT_EQ(st.error().text(), tc.error) << tc.body;
    // Reading the whole document fails the same way.
    CreateJobRequest whole;
    st = decodeWhole(tc.body, whole);
    ASSERT_FALSE(st.has_value()) << tc.body;
    EXPECT_EQ(st.error().text(), tc.error) << tc.body;
  }
}

// Every field of the request survives decoding (which builds only the request's members), under any letter
// case, and members the request does not have are skipped wherever they are.
TEST(JobRequest, ShapedReadingKeepsEveryField) {
  // "junk" nests arrays and objects at top level and "more" sits inside params, so skipping
  // unknown members is checked at both depths and for every value shape.
  const std::string body =
      R"({"MODELID":"m","prompt":"p","negativePrompt":"n","apiKey":"k","walletAddress":"0xw",)"
      R"("junk":[1,{"a":[2,3]},"x"],"params":{"width":1,"height":2,"steps":3,"cfgScale":4.5,"sampler":"s",)"
      R"("scheduler":"c","seed":"9","denoise":0.5,"length":5,"fps":6,"tiling":true,"hiresFix":true,"more":{"x":1}},)"
      R"("nsfw":true,"public":true,"sourceImage":"img","sourceMask":"mask","sourceProcessing":"sp","mediaType":"video"})";
  CreateJobRequest plain, shaped;
  ASSERT_TRUE(decodeWhole(body, plain));
  ASSERT_TRUE(json::decode(body, shaped, json::Ending::IgnoreRest));
  // Joins every field with "|" and ends with "end", so a field lost by one path changes the string
  // visibly.
  const auto text = [](const CreateJobRequest& r) {
    const GenerationParams& g = r.Params;
    return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", r.ModelID,
                       r.Prompt, r.NegativePrompt, r.APIKey, r.WalletAddress, g.Width, g.Height, g.Steps,
                       g.CfgScale, g.Sampler, g.Scheduler, g.Seed, g.Denoise, g.Length, g.FPS, g.Tiling,
                       g.HiresFix, r.NSFW, r.Public, r.SourceImage, r.SourceMask, r.SourceProcessing,
                       r.MediaType, "end");
  };
  EXPECT_EQ(text(shaped), text(plain));
  // Also pins the values themselves, so both paths being wrong in the same way still fails.
  EXPECT_EQ(text(shaped), "m|p|n|k|0xw|1|2|3|4.5|s|c|9|0.5|5|6|true|true|true|true|img|mask|sp|video|end");
}

// The prompt is checked before the model id, so an empty pair reports the prompt. A blank value
// counts as missing, including tabs, line feeds and the ideographic space U+3000. Non-blank values
// pass untrimmed, as " m" and " p " show.
TEST(JobRequest, Validate) {
  struct Case {
    const char* prompt;
    const char* model;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"", "", "prompt is required"},
      {" \t\u3000", "m", "prompt is required"},
      {"p", "", "modelId is required"},
      {"p", " \n", "modelId is required"},
      {"p", " m", nullptr},
      {" p ", "m", nullptr},
  };
  for (const Case& tc : cases) {
    CreateJobRequest r;
    r.Prompt = tc.prompt;
    r.ModelID = tc.model;
    auto st = app::Validate(r);
    if (tc.error) {
      ASSERT_FALSE(st.has_value()) << tc.prompt << "|" << tc.model;
      EXPECT_EQ(st.error().text(), tc.error);
    } else {
      EXPECT_TRUE(st.has_value()) << tc.prompt << "|" << tc.model;
    }
  }
}

// Texts sent upstream as they are have limits; the error names the field. Prompts are not
// limited here (they are cut to 512 bytes on the way).
TEST(JobRequest, ValidateLimitsTextsSentUpstream) {
  struct Case {
    std::string CreateJobRequest::*field;
    std::string GenerationParams::*param;
    std::size_t max;
    const char* error;
  } cases[] = {
      {&CreateJobRequest::ModelID, nullptr, 256, "modelId is too long (at most 256 bytes)"},
      {&CreateJobRequest::APIKey, nullptr, 256, "apiKey is too long (at most 256 bytes)"},
      {&CreateJobRequest::MediaType, nullptr, 256, "mediaType is too long (at most 256 bytes)"},
      {&CreateJobRequest::SourceProcessing, nullptr, 256, "sourceProcessing is too long (at most 256 bytes)"},
      {&CreateJobRequest::WalletAddress, nullptr, 256, "walletAddress is too long (at most 256 bytes)"},
      {nullptr, &GenerationParams::Sampler, 256, "params.sampler is too long (at most 256 bytes)"},
      {nullptr, &GenerationParams::Scheduler, 256, "params.scheduler is too long (at most 256 bytes)"},
      {nullptr, &GenerationParams::Seed, 64, "params.seed is too long (at most 64 bytes)"},
  };
  // Each field is tried exactly at its limit, which must pass, and one byte over, which must fail
  // with the named message; the 5000-byte prompt shows prompts are not length-checked here.
  for (const Case& tc : cases) {
    for (const std::size_t size : {tc.max, tc.max + 1}) {
      CreateJobRequest r;
      r.Prompt = std::string(5000, 'p');
      r.ModelID = "m";
      // Exactly one of the two member pointers is set per case; it selects a field of the request
      // or of its params.
      std::string& target = tc.field ? r.*tc.field : r.Params.*tc.param;
      target = std::string(size, '7');
      auto st = app::Validate(r);
      if (size == tc.max) {
        EXPECT_TRUE(st.has_value()) << tc.error;
      } else {
        ASSERT_FALSE(st.has_value()) << tc.error;
        EXPECT_EQ(st.error().text(), tc.error);
      }
    }
  }
}

// Covers every name the mapping knows, including upstream names that already map to themselves.
TEST(JobRequest, SamplerNames) {
  // Every entry of the table, as sent.
  const std::pair<const char*, const char*> table[] = {
      {"uni_pc", "dpmsolver"},
      {"unipc", "dpmsolver"},
      {"uni_pc_bh2", "dpmsolver"},
      {"dpm_2", "k_dpm_2"},
      {"dpm_2_ancestral", "k_dpm_2_a"},
      {"euler", "k_euler"},
      {"euler_ancestral", "k_euler_a"},
      {"heun", "k_heun"},
      {"lms", "k_lms"},
      {"dpm_fast", "k_dpm_fast"},
      {"dpm_adaptive", "k_dpm_adaptive"},
      {"dpmpp_2s_ancestral", "k_dpmpp_2s_a"},
      {"dpmpp_2m", "k_dpmpp_2m"},
      {"dpmpp_sde", "k_dpmpp_sde"},
      {"ddim", "DDIM"},
      {"k_euler", "k_euler"},
      {"k_euler_a", "k_euler_a"},
      {"k_dpm_2", "k_dpm_2"},
      {"k_dpm_2_a", "k_dpm_2_a"},
      {"k_heun", "k_heun"},
      {"k_lms", "k_lms"},
      {"k_dpm_fast", "k_dpm_fast"},
      {"k_dpm_adaptive", "k_dpm_adaptive"},
      {"k_dpmpp_2s_a", "k_dpmpp_2s_a"},
      {"k_dpmpp_2m", "k_dpmpp_2m"},
      {"k_dpmpp_sde", "k_dpmpp_sde"},
      {"DDIM", "DDIM"},
      {"dpmsolver", "dpmsolver"},
      {"lcm", "lcm"},
  };
  for (const auto& [in, want] : table) {
    EXPECT_EQ(app::mapSamplerName(in), want) << in;
  }

  // Lookup ignores letter case but not surrounding spaces; unknown, padded or empty names all fall
  // back to k_euler.
  const std::pair<const char*, const char*> cases[] = {
      {"EULER_ANCESTRAL", "k_euler_a"},
      {"Euler_Ancestral", "k_euler_a"},
      {"UNIPC", "dpmsolver"},
      {"Ddim", "DDIM"},
      {"LCM", "lcm"},
      {"K_DPMPP_SDE", "k_dpmpp_sde"},
      {"unknown", "k_euler"},
      {" euler_ancestral", "k_euler"},
      {"lcm ", "k_euler"},
      {"", "k_euler"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(app::mapSamplerName(in), want) << "[" << in << "]";
  }
}

// A user value of zero or below takes the fallback, and the result is then clamped. For example,
// -5 with fallback 0 gives 0, clamped up to 256, and 0 with fallback 4096 clamps down to 1024.
// Without a range the fallback is returned even when negative (-1 with -3 gives -3).
TEST(JobRequest, ValueChoice) {
  const models::RangeInt width{256, 1024, 64};
  struct IntCase {
    std::int64_t user, fallback;
    std::optional<models::RangeInt> range;
    std::int64_t want;
  } ints[] = {
      {2000, 512, width, 1024},
      {100, 512, width, 256},
      {0, 512, width, 512},
      {-5, 0, width, 256},
      {0, 0, width, 256},
      {0, 4096, width, 1024},
      {300, 512, width, 300},  // between steps: Step is not applied
      {0, 0, std::nullopt, 0},
      {7, 512, std::nullopt, 7},
      {-1, -3, std::nullopt, -3},
      // min above max: small values give min, large ones max.
      {5, 0, models::RangeInt{100, 10, 1}, 100},
      {50, 0, models::RangeInt{100, 10, 1}, 100},
      {500, 0, models::RangeInt{100, 10, 1}, 10},
  };
  // The lower bound is tested first and the upper only when the value is not below it. With min
  // 100 and max 10, 50 becomes 100 and 500 becomes 10.
  for (const IntCase& tc : ints) {
    EXPECT_EQ(app::pickIntInRange(tc.user, tc.fallback, tc.range), tc.want)
        << tc.user << " " << tc.fallback << " " << tc.range.has_value();
  }

  // Same rules for floats: 0.25 is positive so it is kept and raised to the minimum 1, while -1
  // takes fallback 0 and is then raised to 1. clampFloat shows the same min-first order with min 8
  // above max 2.
  const models::RangeFloat cfg{1, 10, 0.5};
  EXPECT_EQ(app::pickFloatInRange(12.5, 3, cfg), 10);
  EXPECT_EQ(app::pickFloatInRange(0.25, 3, cfg), 1);
  EXPECT_EQ(app::pickFloatInRange(0, 3.5, cfg), 3.5);
  EXPECT_EQ(app::pickFloatInRange(-1, 0, cfg), 1);
  EXPECT_EQ(app::pickFloatInRange(0, 0, std::nullopt), 0);
  EXPECT_EQ(app::clampFloat(5, 8, 2), 8);
  EXPECT_EQ(app::clampFloat(9, 8, 2), 2);
  // pickFloat has no range: any nonzero user value wins, otherwise the fallback is returned as it
  // is.
  EXPECT_EQ(app::pickFloat(0, 0), 0);  // denoise 0 takes a default of 0
  EXPECT_EQ(app::pickFloat(0, 0.6), 0.6);
  EXPECT_EQ(app::pickFloat(0.3, 0.6), 0.3);

  // A blank user string takes the fallback, while a non-blank one is kept with its spaces.
  EXPECT_EQ(app::pickString(" a ", "b"), " a ");
  EXPECT_EQ(app::pickString(" \t", "b"), "b");
  EXPECT_EQ(app::pickString("", ""), "");
}

// Traces one image request. The prompt is trimmed and given a quality suffix, and the default
// negative prompt is used. Width 4096 clamps to 2048, and the other params come from preset
// defaults, with sampler "euler" mapped to k_euler. Public sets shared, nsfw false sets
// censor_nsfw true, and the API key does not appear in the payload.
TEST(JobPayload, ImageJobBytes) {
  CreateJobRequest r;
  r.ModelID = "FLUX.1-dev";
  r.Prompt = "  a red fox <at> dawn & dusk  ";
  r.APIKey = "secret-key-123";
  r.WalletAddress = "0xAbC";
  r.Public = true;
  r.Params.Width = 4096;
  r.Params.Denoise = 0.75;
  r.Params.Seed = "42";
  r.Params.Tiling = true;

  LogCapture log;
  kelvo::CreateJobPayload p = app::buildCreateJobPayload(r, imagePreset());
  EXPECT_EQ(
      encode(p),
      R"({"prompt":"a red fox \u003cat\u003e dawn \u0026 dusk, high quality, detailed, sharp focus",)"
      R"("negative_prompt":"blurry, low quality, distorted, deformed, ugly, bad anatomy, watermark, signature, text",)"
      R"("models":["FLUX.1-dev"],"nsfw":false,"censor_nsfw":true,"trusted_workers":true,"r2":true,"shared":true,)"
      R"("params":{"cfg_scale":3.5,"denoising_strength":0.75,"height":1024,"hires_fix":false,"karras":false,)"
      R"("sampler_name":"k_euler","scheduler":"simple","seed":"42","steps":20,"tiling":true,"width":2048},)"
      R"("source_processing":"txt2img","wallet_id":"0xAbC","media_type":"image"})");
  // original counts the untrimmed prompt, 2 + 26 + 2 = 30 characters. enhanced is the trimmed 26
  // plus the 37-character suffix ", high quality, detailed, sharp focus", giving 63.
  EXPECT_EQ(log.lines, std::vector<std::string>{
                           "Prompt processing: original=30 chars, enhanced=63 chars, negative=87 chars"});
}

// Traces a video request. Length 200 clamps to 121 and is also sent as video_length, fps and steps
// take the defaults 16 and 30, and cfg 7.25 is kept because the 0.5 step is not applied. "UniPC"
// maps to dpmsolver in any letter case. "KARRAS" is sent as given but sets karras true, and a
// source image with a video type gives img2video.
TEST(JobPayload, VideoJobBytesAndLines) {
  CreateJobRequest r;
  r.ModelID = "wan2.2-t2v-a14b";
  r.Prompt = "a wave breaking on rocks";
  r.NegativePrompt = "  text, blur  ";
  r.NSFW = true;
  r.SourceImage = "data:image/png;base64,AAAA";
  r.Params.Length = 200;
  r.Params.CfgScale = 7.25;
  r.Params.Sampler = "UniPC";
  r.Params.Scheduler = "KARRAS";
  r.Params.HiresFix = true;

  LogCapture log;
  kelvo::CreateJobPayload p = app::buildCreateJobPayload(r, videoPreset());
  const std::string params =
      R"({"cfg_scale":7.25,"denoising_strength":0,"fps":16,"height":480,"hires_fix":true,"karras":true,)"
      R"("length":121,"sampler_name":"dpmsolver","scheduler":"KARRAS","steps":30,"tiling":false,)"
      R"("video_length":121,"width":832})";
  EXPECT_EQ(
      encode(p),
      R"({"prompt":"a wave breaking on rocks, smooth motion, cinematic, high quality video",)"
      R"("negative_prompt":"text, blur","models":["wan2_2_t2v_14b"],"nsfw":true,"censor_nsfw":false,)"
      R"("trusted_workers":true,"r2":true,"shared":false,"params":)" +
          params +
          R"(,"source_image":"data:image/png;base64,AAAA","source_processing":"img2video","media_type":"video"})");
  // original is 24 characters and enhanced adds the 46-character ", smooth motion, cinematic, high
  // quality video" for 70. The user negative prompt is counted after trimming (10), and the two
  // video lines show each user value with the value chosen for it.
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{
                "Prompt processing: original=24 chars, enhanced=70 chars, negative=10 chars",
                "🎬 Video params: preset=wan2.2-t2v-a14b, userLen=200→121, userFPS=0→16, userSteps=0→30, "
                "userCfg=7.25→7.25",
                "🎬 Video job payload: model=wan2_2_t2v_14b, mediaType=video, sourceProc=img2video, params=" +
                    params,
            }));
}

// The preset type must equal "video" exactly, so "Video" builds an image job; any non-empty
// request value, even a single space, overrides the derived kind.
TEST(JobPayload, KindOfJob) {
  struct Case {
    const char* type;
    const char* sourceImage;
    const char* sourceProcessing;
    const char* want;
  } cases[] = {
      {"image", "", "", "txt2img"},
      {"image", "img", "", "img2img"},
      {"video", "", "", "txt2video"},
      {"video", "img", "", "img2video"},
      {"Video", "img", "", "img2img"},
      {"", "", "", "txt2img"},
      {"video", "img", "inpainting", "inpainting"},
      {"image", "", " ", " "},
  };
  LogCapture log;
  for (const Case& tc : cases) {
    ModelPreset preset;
    preset.ID = "Chroma";
    preset.Type = tc.type;
    CreateJobRequest r;
    r.Prompt = "p";
    r.SourceImage = tc.sourceImage;
    r.SourceProcessing = tc.sourceProcessing;
    EXPECT_EQ(app::buildCreateJobPayload(r, preset).SourceProcessing, tc.want)
        << tc.type << "|" << tc.sourceImage << "|" << tc.sourceProcessing;
  }
}

// With a capitalised type no video params are chosen and only the prompt line is logged, while the
// type still goes out unchanged as the media type.
TEST(JobPayload, CapitalVideoIsNotAVideoPreset) {
  ModelPreset preset = videoPreset();
  preset.Type = "Video";
  CreateJobRequest r;
  r.Prompt = "p";
  LogCapture log;
  kelvo::CreateJobPayload p = app::buildCreateJobPayload(r, preset);
  EXPECT_EQ(p.SourceProcessing, "txt2img");
  EXPECT_EQ(p.MediaType, "Video");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.lines[0].starts_with("Prompt processing: ")) << log.lines[0];
}

// karras is set when the scheduler equals "karras" in any letter case, untrimmed. The seed key
// appears only for a non-empty seed, so " " and "0" are sent as given.
TEST(JobPayload, ParamsPresenceAndFlags) {
  struct Case {
    const char* scheduler;
    const char* seed;
    bool karras;
    bool seedPresent;
  } cases[] = {
      {"karras", "", true, false},   {"KaRRaS", "7", true, true}, {"normal", " ", false, true},
      {" karras", "", false, false}, {"", "0", false, true},
  };
  ModelPreset preset;  // no defaults, no limits
  preset.ID = "Chroma";
  preset.Type = "image";
  LogCapture log;
  for (const Case& tc : cases) {
    CreateJobRequest r;
    r.Prompt = "p";
    r.Params.Scheduler = tc.scheduler;
    r.Params.Seed = tc.seed;
    // Params is dereferenced directly, so each build must produce a params map.
    auto params = *app::buildCreateJobPayload(r, preset).Params;
    EXPECT_EQ(params.at("karras").b, tc.karras) << tc.scheduler;
    ASSERT_EQ(params.count("seed"), tc.seedPresent ? 1u : 0u) << "[" << tc.seed << "]";
    if (tc.seedPresent) {
      EXPECT_EQ(params.at("seed").s, tc.seed);
    }
  }

  // Nothing chosen: zero values where always present, no size or video keys; the empty default
  // sampler still maps to k_euler; nsfw true turns censoring off.
  CreateJobRequest r;
  r.Prompt = "p";
  r.NSFW = true;
  r.Params.Width = 7;
  // With a preset holding no defaults or limits, cfg, steps and denoise stay 0. Width 7 passes
  // unclamped, height is left out, and the empty sampler maps to k_euler.
  kelvo::CreateJobPayload p = app::buildCreateJobPayload(r, preset);
  EXPECT_EQ(
      json::encode(p.Params).value(),
      R"({"cfg_scale":0,"denoising_strength":0,"hires_fix":false,"karras":false,"sampler_name":"k_euler",)"
      R"("scheduler":"","steps":0,"tiling":false,"width":7})");
  EXPECT_TRUE(p.NSFW);
  EXPECT_FALSE(p.CensorNSFW);
  EXPECT_EQ(p.MediaType, "image");
  EXPECT_EQ(*p.Models, std::vector<std::string>{"Chroma"});
}

TEST(JobPayload, UnknownPresetNameAndByteCut) {
  ModelPreset preset;
  preset.ID = "my-own model";  // not in the name table: sent as it is
  preset.Type = "image";
  CreateJobRequest r;
  r.Prompt = "a";
  for (int i = 0; i < 300; ++i) r.Prompt += "\xc3\xa9";  // é: the cut at 512 bytes splits one
  LogCapture log;
  kelvo::CreateJobPayload p = app::buildCreateJobPayload(r, preset);
  EXPECT_EQ(app::getKelvoModelName("my-own model"), "my-own model");
  std::string want = "a";
  for (int i = 0; i < 255; ++i) want += "\xc3\xa9";
  const std::string json = encode(p);
  EXPECT_TRUE(json.starts_with(R"({"prompt":")" + want + R"(\ufffd","negative_prompt":)")) << json;
  EXPECT_NE(json.find(R"("models":["my-own model"])"), std::string::npos);
}

// Model names are looked up by exact, case-sensitive match; names not in the table pass through
// unchanged.
TEST(JobPayload, KelvoModelNames) {
  EXPECT_EQ(app::getKelvoModelName("wan2.2_ti2v_5B"), "wan2_2_ti2v_5b");
  EXPECT_EQ(app::getKelvoModelName("wan2.2-t2v-a14b"), "wan2_2_t2v_14b");
  EXPECT_EQ(app::getKelvoModelName("wan2.2-t2v-a14b-hq"), "wan2_2_t2v_14b_hq");
  EXPECT_EQ(app::getKelvoModelName("FLUX.1-dev"), "FLUX.1-dev");
  EXPECT_EQ(app::getKelvoModelName("WAN2.2-T2V-A14B"), "WAN2.2-T2V-A14B");  // exact match only
}

// ---------------------------------------------------------------------------------------------
// Job views

kelvo::JobStatusResponse decodeStatus(const std::string& json) {
  kelvo::JobStatusResponse s;
  auto st = json::decode(json, s, json::Ending::OnlyBlanks);
  EXPECT_TRUE(st.has_value()) << json;
  return s;
}

// Wraps one generation in a status response, runs it through the view builder and returns that
// single generation, or an empty view after a recorded failure.
app::GenerationView viewOf(const std::string& generationJson) {
  auto view = app::buildJobView(decodeStatus(R"({"generations":[)" + generationJson + "]}"));
  EXPECT_EQ(view.Generations.size(), 1u);
  return view.Generations.empty() ? app::GenerationView{} : view.Generations[0];
}

// done gives "completed", and a video field sets the kind to video whatever the mime says. A
// string seed is kept, while the number 1234567 is printed in exponent form. worker_id is dropped,
// and the empty object shows every summary field with zero values and an empty generations array.
TEST(JobView, ExactBytes) {
  auto view = app::buildJobView(decodeStatus(
      R"({"id":"job-1","done":true,"finished":2,"wait_time":1.5,"queue_position":0,"message":"ok","generations":[)"
      R"({"id":"g1","img":"https://x/a.webp?a=1&b=2","mime":"image/webp","seed":"12345","worker_id":"w"},)"
      R"({"id":"g2","video":"https://x/b.mp4","mime":"image/png","seed":1234567}]})"));
  EXPECT_EQ(
      json::encode(view).value(),
      R"({"jobId":"job-1","status":"completed","faulted":false,"waitTime":1.5,"queuePosition":0,)"
      R"("processing":0,"finished":2,"waiting":0,"generations":[)"
      R"({"id":"g1","seed":"12345","kind":"image","mimeType":"image/webp","url":"https://x/a.webp?a=1\u0026b=2"},)"
      R"({"id":"g2","seed":"1.234567e+06","kind":"video","mimeType":"image/png","url":"https://x/b.mp4"}]})");

  EXPECT_EQ(json::encode(app::buildJobView(decodeStatus("{}"))).value(),
            R"({"jobId":"","status":"queued","faulted":false,"waitTime":0,"queuePosition":0,)"
            R"("processing":0,"finished":0,"waiting":0,"generations":[]})");
}

// Precedence is faulted, then done, then a positive processing count, else queued; a negative
// count therefore reads as queued.
TEST(JobView, StatusWord) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"done":true,"faulted":true})", "faulted"},
      {R"({"faulted":true,"processing":2})", "faulted"},
      {R"({"done":true,"processing":1})", "completed"},
      {R"({"processing":1})", "processing"},
      {R"({"waiting":3})", "queued"},
      {R"({"processing":-1})", "queued"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(app::buildJobView(decodeStatus(tc.json)).Status, tc.want) << tc.json;
  }
}

// Bare inline data is kept only with more than 50 characters after trimming (b51 kept, b50
// dropped). Under a video kind the inline image is dropped, and only the exact lower-case "data:"
// prefix counts as a data URL.
TEST(JobView, MediaKinds) {
  const std::string b51(51, 'A');
  const std::string b50(50, 'A');
  struct Case {
    std::string generation;
    const char* kind;
    std::string url;
    std::string base64;
  } cases[] = {
      // A video link wins whatever the mime says; blanks count as a link here.
      {R"({"video":"https://v","img_url":"https://i","mime":"image/png"})", "video", "https://v", ""},
      {R"({"video":" ","img_url":"https://i"})", "video", " ", ""},
      // A video mime takes the first usable link.
      {R"({"mime":"Video/MP4","img_url":"https://i","img":"https://j"})", "video", "https://i", ""},
      {R"({"mime":"video/mp4","img_url":"  ","img":"https://j"})", "video", "https://j", ""},
      {R"({"mime":"video/mp4","image":")" + b51 + R"("})", "video", "", ""},
      // Images: link from img_url, else img; inline data as a data URL.
      {R"({"img_url":" \t","img":" https://j "})", "image", " https://j ", ""},
      {R"({"img":"https://j","image":")" + b51 + R"("})", "image", "https://j",
       "data:image/webp;base64," + b51},
      {R"({"img":"https://j","image":" )" + b50 + R"( "})", "image", "https://j", ""},
      {R"({"image":"data:image/png;base64,AA"})", "image", "", "data:image/png;base64,AA"},
      {R"({"image":"Data:image/png;base64,AA"})", "image", "", ""},
      // A data URL given as the link moves to base64.
      {R"({"img":"data:image/png;base64,QQ"})", "image", "", "data:image/png;base64,QQ"},
      {R"({"img":"data:image/png;base64,QQ","image":"data:image/gif;base64,R0"})", "image",
       "data:image/png;base64,QQ", "data:image/gif;base64,R0"},
      {R"({"img":"DATA:image/png;base64,QQ"})", "image", "DATA:image/png;base64,QQ", ""},
      {R"({})", "image", "", ""},
  };
  for (const Case& tc : cases) {
    app::GenerationView v = viewOf(tc.generation);
    EXPECT_EQ(v.Kind, tc.kind) << tc.generation;
    EXPECT_EQ(v.URL, tc.url) << tc.generation;
    EXPECT_EQ(v.Base64, tc.base64) << tc.generation;
  }
  // Only url and base64 are left out; mimeType stays even when empty.
  EXPECT_EQ(
      json::encode(viewOf(R"({"img":"data:image/png;base64,QQ"})")).value(),
      R"({"id":"","seed":"\u003cnil\u003e","kind":"image","mimeType":"","base64":"data:image/png;base64,QQ"})");
}

// Trims surrounding whitespace, including U+2003. A value starting with "data:" is kept whatever
// its length, and any other text needs at least 51 characters and is wrapped as a webp data URL.
// firstNonEmpty returns the first non-blank entry untrimmed, or an empty string.
TEST(JobView, NormalizeBase64) {
  EXPECT_EQ(app::normalizeBase64(std::string(50, 'x')), "");
  EXPECT_EQ(app::normalizeBase64(std::string(51, 'x')), "data:image/webp;base64," + std::string(51, 'x'));
  EXPECT_EQ(app::normalizeBase64("\n " + std::string(51, 'x') + "\u2003"),
            "data:image/webp;base64," + std::string(51, 'x'));
  EXPECT_EQ(app::normalizeBase64("data:image"), "data:image");
  EXPECT_EQ(app::normalizeBase64("  data:image/jpeg;base64,/9j/  "), "data:image/jpeg;base64,/9j/");
  EXPECT_EQ(app::normalizeBase64("   "), "");
  EXPECT_EQ(app::firstNonEmpty({" ", "", "\t b"}), "\t b");
  EXPECT_EQ(app::firstNonEmpty({" ", ""}), "");
}

// Strings are kept untrimmed and booleans print as words, while null or a missing member gives
// "<nil>". Numbers print plainly up to six digits and in exponent form from seven digits or below
// 1e-4, and the 20-digit integer loses precision as a double. Arrays and objects are re-encoded
// compactly with member order kept.
TEST(JobView, SeedForms) {
  struct Case {
    const char* seed;  // nullptr: member absent
    const char* want;
  } cases[] = {
      {R"("12345")", "12345"},
      {"12345", "12345"},
      {"1234567", "1.234567e+06"},
      {"0.00001", "1e-05"},
      {"123456", "123456"},
      {"-2.5", "-2.5"},
      {"1e2", "100"},
      {"18446744073709551615", "1.8446744073709552e+19"},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {nullptr, "<nil>"},
      {R"(" 7 ")", " 7 "},
      {R"([1,"a"])", R"([1,"a"])"},
      {R"({"b":1, "a":2})", R"({"b":1,"a":2})"},
  };
  for (const Case& tc : cases) {
    const std::string gen = tc.seed ? std::string(R"({"seed":)") + tc.seed + "}" : "{}";
    EXPECT_EQ(viewOf(gen).Seed, tc.want) << gen;
  }
}

}  // namespace

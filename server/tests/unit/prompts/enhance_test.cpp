#include "prompts/enhance.h"

#include <gtest/gtest.h>

#include <string>

namespace prompts {
namespace {

std::string rep(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

TEST(PromptsDetectCategory, FirstMatchingSubstringWinsRegardlessOfCase) {
  struct Case {
    const char* id;
    ModelCategory want;
  };
  const Case cases[] = {
      {"FLUX.1-dev", CategoryFluxImage},
      {"flux.1-krea-dev", CategoryFluxImage},
      {"wan-flux-mix", CategoryFluxImage},  // "flux" is tested before "wan"
      {"SDXL 1.0", CategorySDXLImage},
      {"Stable-Diffusion-XL-base", CategorySDXLImage},
      {"sdxl-wan", CategorySDXLImage},
      {"wan2.2-t2v-a14b", CategoryWANVideo},
      {"swan-ltx", CategoryWANVideo},  // letters anywhere, "wan" before "ltx"
      {"ltxv", CategoryLTXVideo},
      {"LTX-Video", CategoryLTXVideo},
      {"Juggernaut XL", CategoryGeneric},
      {"Chroma", CategoryGeneric},
      {"stable_diffusion", CategoryGeneric},
      {"stable-diffusion-x", CategoryGeneric},
      {"", CategoryGeneric},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectCategory(c.id), c.want) << c.id;
}

TEST(PromptsTables, SuffixesAndDefaultNegativesPerCategory) {
  struct Case {
    ModelCategory category;
    const char* suffix;
    const char* negative;
  };
  const Case cases[] = {
      {CategoryFluxImage, "high quality, detailed, sharp focus",
       "blurry, low quality, distorted, deformed, ugly, bad anatomy, watermark, signature, text"},
      {CategorySDXLImage, "masterpiece, best quality, highly detailed",
       "blurry, low quality, distorted, deformed, ugly, bad anatomy, bad hands, watermark, signature, "
       "text, cropped"},
      {CategoryWANVideo, "smooth motion, cinematic, high quality video",
       "static, frozen, blurry, low quality, distorted, jittery, flickering, watermark"},
      {CategoryLTXVideo, "smooth motion, high quality, detailed",
       "static, blurry, low quality, distorted, artifacts, flickering, watermark, text"},
      {CategoryGeneric, "high quality", "blurry, low quality, distorted, watermark"},
      {static_cast<ModelCategory>(9), "high quality", "blurry, low quality, distorted, watermark"},
      {static_cast<ModelCategory>(-1), "high quality", "blurry, low quality, distorted, watermark"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getEnhancements(c.category), c.suffix) << int(c.category);
    EXPECT_EQ(DefaultNegativePrompt(c.category), c.negative) << int(c.category);
    EXPECT_LT(DefaultNegativePrompt(c.category).size(), MaxPromptLength);
  }
}

TEST(PromptsEnhance, TrimsAndAddsTheSuffixWhenItFits) {
  EXPECT_EQ(EnhancePrompt("  \t\n ", CategoryFluxImage), "");
  EXPECT_EQ(EnhancePrompt("", CategoryGeneric), "");
  // U+00A0 and U+3000 are Unicode white space too.
  EXPECT_EQ(EnhancePrompt("\u00a0 a cat \u3000\n", CategoryFluxImage),
            "a cat, high quality, detailed, sharp focus");
  // The suffix is added even when the prompt already says the same.
  EXPECT_EQ(EnhancePrompt("high quality", CategoryGeneric), "high quality, high quality");
  EXPECT_EQ(EnhancePrompt("a dog", static_cast<ModelCategory>(7)), "a dog, high quality");
}

TEST(PromptsEnhance, LengthBoundariesWithTheGenericSuffix) {
  // 498 + ", " + "high quality" is exactly 512 bytes.
  const std::string p498 = rep("x", 498);
  EXPECT_EQ(EnhancePrompt(" " + p498 + "\n", CategoryGeneric), p498 + ", high quality");
  EXPECT_EQ(EnhancePrompt(p498, CategoryGeneric).size(), 512u);

  // One more byte and the suffix no longer fits: nothing is added, nothing is cut.
  const std::string p499 = rep("x", 497) + ",.";
  EXPECT_EQ(EnhancePrompt(p499, CategoryGeneric), p499);

  // A longer suffix stops fitting earlier (flux: 35 bytes, so 475 is the last that fits).
  EXPECT_EQ(EnhancePrompt(rep("y", 475), CategoryFluxImage).size(), 512u);
  EXPECT_EQ(EnhancePrompt(rep("y", 476), CategoryFluxImage), rep("y", 476));

  // Exactly 512 bytes: unchanged, no suffix, even with a trailing comma.
  const std::string p512 = rep("ab ", 170) + "c,";
  ASSERT_EQ(p512.size(), 512u);
  EXPECT_EQ(EnhancePrompt(p512, CategoryGeneric), p512);

  // 513 bytes: cut at the last blank within the first 512 (position 509 here).
  const std::string p513 = rep("ab ", 170) + "cde";
  ASSERT_EQ(p513.size(), 513u);
  EXPECT_EQ(EnhancePrompt(p513, CategoryGeneric), rep("ab ", 169) + "ab");
}

TEST(PromptsEnhance, SixHundredBytePromptCutPoints) {
  struct Case {
    const char* name;
    std::string prompt;
    std::string want;
  };
  const Case cases[] = {
      // Last blank at 400 (> 341): cut there, then strip ",. ," at the end of the 400 bytes.
      {"blank at 400", rep("a", 396) + ",. , " + rep("b", 199), rep("a", 396)},
      // Last blank at 342, the first position past two thirds.
      {"blank at 342", rep("a", 342) + " " + rep("b", 257), rep("a", 342)},
      // Last blank at 341: the hard cut at 512 stands; the ",.," ending there is stripped.
      {"blank at 341", rep("a", 341) + " " + rep("b", 167) + ",.," + rep("c", 88),
       rep("a", 341) + " " + rep("b", 167)},
      // A blank after byte 512 does not count.
      {"blank after 512", rep("a", 100) + " " + rep("b", 420) + " " + rep("c", 78),
       rep("a", 100) + " " + rep("b", 411)},
      // No blank at all: hard cut, trailing commas and full stops removed.
      {"no blank", rep("x", 509) + ".,." + rep("y", 88), rep("x", 509)},
      // Tabs and line feeds are not blanks for the cut.
      {"tab is no blank", rep("a", 400) + "\t" + rep("b", 199), rep("a", 400) + "\t" + rep("b", 111)},
      {"only commas", rep(",", 600), ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.prompt.size(), 600u) << c.name;
    EXPECT_EQ(EnhancePrompt(c.prompt, CategoryGeneric), c.want) << c.name;
  }
}

TEST(PromptsTruncate, TwoThirdsRuleUsesTheWholeNumberPart) {
  // maxLen 10: 10*2/3 = 6, so a blank must lie at 7 or later.
  EXPECT_EQ(truncatePrompt("aaaaaaa bbbb", 10), "aaaaaaa");
  EXPECT_EQ(truncatePrompt("aaaaaa bbbbb", 10), "aaaaaa bbb");
  // Text that fits is returned as it is, trailing commas and blanks included.
  EXPECT_EQ(truncatePrompt(" a, . ", 10), " a, . ");
  EXPECT_EQ(truncatePrompt("abc", 0), "");
  EXPECT_EQ(truncatePrompt(" . , .. ,,", 5), "");
}

TEST(PromptsTruncate, CountsBytesNotCharacters) {
  // 200 three-byte characters: the 512-byte cut falls inside the 171st character.
  const std::string euros = rep("\u20ac", 200);
  const std::string got = EnhancePrompt(euros, CategoryGeneric);
  ASSERT_EQ(got.size(), 512u);
  EXPECT_EQ(got, euros.substr(0, 512));
  EXPECT_EQ(got.substr(510), "\xE2\x82");

  // Two-byte characters: 300 of them are 600 bytes, the cut keeps 256.
  EXPECT_EQ(truncatePrompt(rep("\u00e9", 300), MaxPromptLength), rep("\u00e9", 256));
}

TEST(PromptsProcess, PromptAndNegativePromptRules) {
  struct Case {
    const char* name;
    std::string prompt, negative, model;
    std::string wantPrompt, wantNegative;
  };
  const std::string neg512 = rep("n", 510) + ".,";
  const Case cases[] = {
      {"blank negative gets the category default", "a fox", " \t\n ", "FLUX.1-dev",
       "a fox, high quality, detailed, sharp focus",
       "blurry, low quality, distorted, deformed, ugly, bad anatomy, watermark, signature, text"},
      {"empty negative, generic model", "", "", "Chroma", "", "blurry, low quality, distorted, watermark"},
      {"user negative trimmed, never suffixed", "a fox", "  ugly hands \n", "sdxl",
       "a fox, masterpiece, best quality, highly detailed", "ugly hands"},
      {"512-byte negative kept whole", "p", neg512, "wan2.1",
       "p, smooth motion, cinematic, high quality video", neg512},
      {"700-byte negative cut like a prompt", "p", rep("n", 450) + ", " + rep("m", 248), "ltxv",
       "p, smooth motion, high quality, detailed", rep("n", 450)},
      {"513-byte negative without blanks", "p", rep("n", 513), "x", "p, high quality", rep("n", 512)},
  };
  for (const auto& c : cases) {
    const ProcessedPrompts got = ProcessPrompts(c.prompt, c.negative, c.model);
    EXPECT_EQ(got.Prompt, c.wantPrompt) << c.name;
    EXPECT_EQ(got.NegativePrompt, c.wantNegative) << c.name;
  }
}

}  // namespace
}  // namespace prompts

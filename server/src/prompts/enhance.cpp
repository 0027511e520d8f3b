#include "prompts/enhance.h"

#include <string>

#include "base/text.h"

namespace prompts {

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

ModelCategory DetectCategory(std::string_view modelID) {
  const std::string id = base::text::toLower(modelID);
  if (contains(id, "flux")) return CategoryFluxImage;
  if (contains(id, "sdxl") || contains(id, "stable-diffusion-xl")) return CategorySDXLImage;
  if (contains(id, "wan")) return CategoryWANVideo;
  if (contains(id, "ltxv") || contains(id, "ltx")) return CategoryLTXVideo;
  return CategoryGeneric;
}

std::string_view getEnhancements(ModelCategory category) {
  switch (category) {
    case CategoryFluxImage:
      return "high quality, detailed, sharp focus";
    case CategorySDXLImage:
      return "masterpiece, best quality, highly detailed";
    case CategoryWANVideo:
      return "smooth motion, cinematic, high quality video";
    case CategoryLTXVideo:
      return "smooth motion, high quality, detailed";
    default:
      return "high quality";
  }
}

std::string_view DefaultNegativePrompt(ModelCategory category) {
  switch (category) {
    case CategoryFluxImage:
      return "blurry, low quality, distorted, deformed, ugly, bad anatomy, watermark, signature, text";
    case CategorySDXLImage:
      return "blurry, low quality, distorted, deformed, ugly, bad anatomy, bad hands, watermark, "
             "signature, text, cropped";
    case CategoryWANVideo:
      return "static, frozen, blurry, low quality, distorted, jittery, flickering, watermark";
    case CategoryLTXVideo:
      return "static, blurry, low quality, distorted, artifacts, flickering, watermark, text";
    default:
      return "blurry, low quality, distorted, watermark";
  }
}

std::string truncatePrompt(std::string_view text, std::size_t maxLen) {
  if (text.size() <= maxLen) return std::string(text);
  std::string_view cut = text.substr(0, maxLen);
  // Only cut at a word boundary that keeps most of the text; an early blank would throw away
  // too much, so then the hard byte cut stands.
  const std::size_t blank = cut.rfind(' ');
  if (blank != std::string_view::npos && blank > maxLen * 2 / 3) cut = cut.substr(0, blank);
  const std::size_t end = cut.find_last_not_of(" ,.");
  return std::string(end == std::string_view::npos ? std::string_view() : cut.substr(0, end + 1));
}

std::string EnhancePrompt(std::string_view prompt, ModelCategory category) {
  const std::string_view trimmed = base::text::trim(prompt);
  if (trimmed.empty()) return std::string();
  if (trimmed.size() >= MaxPromptLength) return truncatePrompt(trimmed, MaxPromptLength);
  const std::string_view suffix = getEnhancements(category);
  std::string out(trimmed);
  // The suffix goes in whole or not at all.
  if (out.size() + 2 + suffix.size() <= MaxPromptLength) {
    out += ", ";
    out += suffix;
  }
  return truncatePrompt(out, MaxPromptLength);
}

ProcessedPrompts ProcessPrompts(std::string_view prompt, std::string_view negativePrompt,
                                std::string_view modelID) {
  const ModelCategory category = DetectCategory(modelID);
  ProcessedPrompts out;
  out.Prompt = EnhancePrompt(prompt, category);
  std::string_view negative = base::text::trim(negativePrompt);
  if (negative.empty()) negative = DefaultNegativePrompt(category);
  out.NegativePrompt =
      negative.size() > MaxPromptLength ? truncatePrompt(negative, MaxPromptLength) : std::string(negative);
  return out;
}

}  // namespace prompts

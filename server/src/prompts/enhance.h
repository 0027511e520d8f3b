#pragma once
// Prompt preparation for generation jobs: sorts a model into a category by its identifier,
// adds a short quality phrase to the prompt when there is room, supplies a default negative
// prompt, and keeps both prompts within MaxPromptLength bytes. Every function is pure.
//
// Lengths are bytes of UTF-8, not characters: a cut may fall inside a multi-byte character.

#include <cstddef>
#include <string>
#include <string_view>

namespace prompts {

// Whole-number category; values outside 0..4 behave like CategoryGeneric.
enum ModelCategory : int {
  CategoryFluxImage = 0,
  CategorySDXLImage = 1,
  CategoryWANVideo = 2,
  CategoryLTXVideo = 3,
  CategoryGeneric = 4,
};

inline constexpr std::size_t MaxPromptLength = 512;

struct ProcessedPrompts {
  std::string Prompt;
  std::string NegativePrompt;
};

// Entry point: the processed prompt and the final negative prompt for one job.
ProcessedPrompts ProcessPrompts(std::string_view prompt, std::string_view negativePrompt,
                                std::string_view modelID);

// Category by case-insensitive substring tests on the identifier, first match wins.
ModelCategory DetectCategory(std::string_view modelID);

// Trims the prompt and appends ", " + the category's suffix when the whole fits in
// MaxPromptLength; a prompt that is already too long is cut instead.
std::string EnhancePrompt(std::string_view prompt, ModelCategory category);

// Text of at most maxLen bytes, cut at the last blank when that blank lies beyond two thirds of
// maxLen, with trailing blanks, commas and full stops removed after a cut. A text that already
// fits is returned unchanged.
std::string truncatePrompt(std::string_view text, std::size_t maxLen);

// The category's quality suffix (never empty).
std::string_view getEnhancements(ModelCategory category);

// The category's negative prompt for jobs whose user gave none.
std::string_view DefaultNegativePrompt(ModelCategory category);

}  // namespace prompts

#pragma once
// The body of a publish request (POST /api/gallery), as the handler reads it.

#include <string>

#include "base/error.h"
#include "json/json.h"

namespace app {

struct AddToGalleryRequest {
  std::string JobID;
  std::string ModelID;
  std::string ModelName;
  std::string Prompt;
  std::string NegativePrompt;
  std::string Type;
  bool IsNSFW = false;
  bool IsPublic = false;
  std::string WalletAddress;
};

// Decoding builds only these members; anything else in the body is skipped unread.
constexpr auto jsonFields(json::For<AddToGalleryRequest>) {
  using json::field;
  using R = AddToGalleryRequest;
  return json::fields("AddToGalleryRequest", field("jobId", &R::JobID), field("modelId", &R::ModelID),
                      field("modelName", &R::ModelName), field("prompt", &R::Prompt),
                      field("negativePrompt", &R::NegativePrompt), field("type", &R::Type),
                      field("isNsfw", &R::IsNSFW), field("isPublic", &R::IsPublic),
                      field("walletAddress", &R::WalletAddress));
}

}  // namespace app

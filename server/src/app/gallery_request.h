#pragma once
// The body of a publish request (POST /api/gallery), as the handler reads it.

#include <string>

#include "base/error.h"
#include "base/json.h"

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

base::Status readJson(const base::json::Node& n, AddToGalleryRequest& r);

}  // namespace app

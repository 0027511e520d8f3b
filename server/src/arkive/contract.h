#pragma once
// The registry contract's interface, in the JSON ABI form contract tooling emits. The client
// parses it at set-up; selectors are computed from it, never written down.

#include <string_view>

namespace arkive {

inline constexpr std::string_view kRegistryABI = R"([
  {"type": "function", "name": "isModelExists", "stateMutability": "view",
   "inputs": [{"name": "modelId", "type": "uint256"}],
   "outputs": [{"name": "", "type": "bool"}]},
  {"type": "function", "name": "getModel", "stateMutability": "view",
   "inputs": [{"name": "modelId", "type": "uint256"}],
   "outputs": [{"name": "", "type": "tuple", "components": [
     {"name": "modelHash", "type": "bytes32"},
     {"name": "modelType", "type": "uint8"},
     {"name": "fileName", "type": "string"},
     {"name": "name", "type": "string"},
     {"name": "version", "type": "string"},
     {"name": "ipfsCid", "type": "string"},
     {"name": "downloadUrl", "type": "string"},
     {"name": "sizeBytes", "type": "uint256"},
     {"name": "quantization", "type": "string"},
     {"name": "format", "type": "string"},
     {"name": "vramMB", "type": "uint32"},
     {"name": "baseModel", "type": "string"},
     {"name": "inpainting", "type": "bool"},
     {"name": "img2img", "type": "bool"},
     {"name": "controlnet", "type": "bool"},
     {"name": "lora", "type": "bool"},
     {"name": "isActive", "type": "bool"},
     {"name": "isNSFW", "type": "bool"},
     {"name": "timestamp", "type": "uint256"},
     {"name": "creator", "type": "address"}]}]},
  {"type": "function", "name": "getModelCount", "stateMutability": "view",
   "inputs": [],
   "outputs": [{"name": "", "type": "uint256"}]},
  {"type": "function", "name": "getConstraints", "stateMutability": "view",
   "inputs": [{"name": "modelHash", "type": "bytes32"}],
   "outputs": [{"name": "", "type": "tuple", "components": [
     {"name": "stepsMin", "type": "uint16"},
     {"name": "stepsMax", "type": "uint16"},
     {"name": "cfgMinTenths", "type": "uint16"},
     {"name": "cfgMaxTenths", "type": "uint16"},
     {"name": "clipSkip", "type": "uint8"},
     {"name": "allowedSamplers", "type": "bytes32[]"},
     {"name": "allowedSchedulers", "type": "bytes32[]"},
     {"name": "exists", "type": "bool"}]}]}
])";

}  // namespace arkive

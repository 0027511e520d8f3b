#pragma once
// What the model endpoints show of one model: the preset merged with its live statistics and,
// when the registry knows the model, with the registry record.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arkive/client.h"
#include "json/json.h"
#include "kelvo/types.h"
#include "models/preset.h"

namespace app {

using RegistryRecord = arkive::OnChainModel;
using RegistryRef = arkive::ModelRef;
using RegistryMap = arkive::ModelMap;

// Registry limits of one model; each member is left out when 0.
struct ChainConstraintsView {
  std::int64_t StepsMin = 0;
  std::int64_t StepsMax = 0;
  double CfgMin = 0;
  double CfgMax = 0;
  std::int64_t ClipSkip = 0;
};

struct ModelView {
  std::string ID;
  std::string DisplayName;
  std::string Type;
  std::string Description;
  std::optional<std::vector<std::string>> Tags;  // null when the preset has none
  std::optional<std::vector<std::string>> Capabilities;
  std::optional<std::vector<std::string>> Samplers;
  std::optional<std::vector<std::string>> Schedulers;
  std::string Status;  // "online" or "offline"
  std::int64_t OnlineWorkers = 0;
  std::int64_t QueueLength = 0;
  double EstimatedWaitSeconds = 0;
  models::ModelDefaults Defaults;
  models::ModelLimits Limits;
  bool OnChain = false;
  std::optional<ChainConstraintsView> Constraints;  // left out when absent
};

// The list answer of GET /api/models.
struct ModelList {
  bool ChainSource = false;
  std::vector<ModelView> Models;
};

// `chain` is the registry record matched to the preset, or null.
ModelView buildModelView(const models::ModelPreset& preset, const kelvo::ModelStatus& stat,
                         const RegistryRecord* chain);

constexpr auto jsonFields(json::For<ChainConstraintsView>) {
  using json::omitEmpty;
  using C = ChainConstraintsView;
  return json::fields("ChainConstraintsView", omitEmpty("stepsMin", &C::StepsMin),
                      omitEmpty("stepsMax", &C::StepsMax), omitEmpty("cfgMin", &C::CfgMin),
                      omitEmpty("cfgMax", &C::CfgMax), omitEmpty("clipSkip", &C::ClipSkip));
}

constexpr auto jsonFields(json::For<ModelView>) {
  using json::field;
  using V = ModelView;
  return json::fields("ModelView", field("id", &V::ID), field("displayName", &V::DisplayName),
                      field("type", &V::Type), field("description", &V::Description), field("tags", &V::Tags),
                      field("capabilities", &V::Capabilities), field("samplers", &V::Samplers),
                      field("schedulers", &V::Schedulers), field("status", &V::Status),
                      field("onlineWorkers", &V::OnlineWorkers), field("queueLength", &V::QueueLength),
                      field("estimatedWaitSeconds", &V::EstimatedWaitSeconds),
                      field("defaults", &V::Defaults), field("limits", &V::Limits),
                      field("onChain", &V::OnChain), json::omitEmpty("constraints", &V::Constraints));
}

constexpr auto jsonFields(json::For<ModelList>) {
  using json::field;
  return json::fields("ModelList", field("chainSource", &ModelList::ChainSource),
                      field("models", &ModelList::Models));
}

}  // namespace app

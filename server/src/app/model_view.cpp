#include "app/model_view.h"

namespace app {

namespace {

// Holds a range within the registry's limits for the model; a registry maximum of 0 means the
// registry sets no limit.
template <class Range, class T>
void narrow(std::optional<Range>& range, T min, T max) {
  if (!range || max <= 0) return;
  if (range->Max > max) range->Max = max;
  if (range->Min < min) range->Min = min;
}

void applyConstraints(ModelView& v, const arkive::ModelConstraints& c) {
  v.Constraints = ChainConstraintsView{.StepsMin = c.StepsMin,
                                       .StepsMax = c.StepsMax,
                                       .CfgMin = c.CfgMin,
                                       .CfgMax = c.CfgMax,
                                       .ClipSkip = c.ClipSkip};
  narrow(v.Limits.Steps, std::int64_t{c.StepsMin}, std::int64_t{c.StepsMax});
  narrow(v.Limits.CfgScale, c.CfgMin, c.CfgMax);
}

}  // namespace

ModelView buildModelView(const models::ModelPreset& preset, const kelvo::ModelStatus& stat,
                         const arkive::OnChainModel* chain) {
  ModelView v;
  v.ID = preset.ID;
  v.DisplayName = preset.DisplayName;
  v.Type = preset.Type;
  v.Description = preset.Description;
  v.Tags = preset.Tags;
  v.Capabilities = preset.Capabilities;
  v.Samplers = preset.Samplers;
  v.Schedulers = preset.Schedulers;
  v.OnlineWorkers = kelvo::ParseCount(stat);
  v.QueueLength = kelvo::ParseQueued(stat);
  v.EstimatedWaitSeconds = kelvo::ParseETA(stat);
  v.Status = v.OnlineWorkers > 0 ? "online" : "offline";
  v.Defaults = preset.Defaults;
  v.Limits = preset.Limits;
  v.OnChain = chain != nullptr;
  // The registry's description is written for the model itself, so it wins over the preset's.
  if (chain && !chain->Description.empty()) v.Description = chain->Description;
  // Registry records read today carry no limits; one that does narrows the view's own ranges.
  if (chain && chain->Constraints) applyConstraints(v, *chain->Constraints);
  return v;
}

}  // namespace app

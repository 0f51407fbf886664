/*
 * Stateless helpers that build a placeholder provider snapshot, test a snapshot's state text, and
 * carry a target's provider, model and default effort into a selection.
 */
#include "bridge/provider_records.h"

#include <algorithm>

namespace pellix::bridge {

ProviderSnapshot unreported_provider(std::string id, std::string name) {
  ProviderSnapshot snapshot;
  snapshot.id = std::move(id);
  snapshot.name = std::move(name);
  snapshot.state = "not_configured";
  snapshot.usage_availability = UsageAvailability::not_fetched;
  return snapshot;
}

bool provider_available(const ProviderSnapshot& snapshot) { return snapshot.state == "available"; }

std::string target_id(const InferenceTarget& target) {
  return target.provider_id + ":" + target.model.id;
}

InferenceSelection target_selection(const InferenceTarget& target) {
  return {target.provider_id, target.model.id, target.default_effort, InferenceSpeed::standard};
}

bool apply(InferenceSelection& selection, const InferenceTarget& target) {
  selection.provider = target.provider_id;
  selection.model = target.model.id;
  selection.effort = target.default_effort;
  // The selection and the target use different speed enumerations, so the speed is translated
  // before the search.
  const records::InferenceSpeed wanted = selection.speed == InferenceSpeed::fast
                                             ? records::InferenceSpeed::fast
                                             : records::InferenceSpeed::standard;
  const auto& speeds = target.model.supported_speeds;
  // With fast wanted and only standard listed, the speed becomes standard and the answer is false.
  // An empty list gives false even for standard.
  if (std::find(speeds.begin(), speeds.end(), wanted) != speeds.end()) return true;
  selection.speed = InferenceSpeed::standard;
  return false;
}

}  // namespace pellix::bridge

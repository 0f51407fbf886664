/*
 * Builds provider snapshots in their starting states and judges usage figures against a time the
 * caller passes in, so nothing here reads a clock or keeps state. New snapshots start as not
 * fetched or not applicable, and the staleness check leaves both alone.
 */
#include "core/providers/provider_snapshot_rules.h"

#include <algorithm>
#include <string>

namespace pellix::providers {

records::ProviderSnapshot new_snapshot(std::string_view id, std::string_view name) {
  records::ProviderSnapshot snapshot;
  snapshot.id = std::string(id);
  snapshot.name = std::string(name);
  snapshot.state = std::string(kNotConfiguredState);
  snapshot.usage_availability = records::UsageAvailability::not_fetched;
  return snapshot;
}

records::ProviderSnapshot local_snapshot() {
  auto snapshot = new_snapshot("apple", "Apple");
  snapshot.state = std::string(kAvailableState);
  snapshot.usage_availability = records::UsageAvailability::not_applicable;
  return snapshot;
}

records::ProviderSnapshot observed(records::ProviderSnapshot snapshot, std::uint64_t now_ms) {
  if (snapshot.usage_availability != records::UsageAvailability::available) return snapshot;
  // An update time in the future counts as just now.
  const bool old = snapshot.usage_updated_at_ms && now_ms > *snapshot.usage_updated_at_ms &&
                   now_ms - *snapshot.usage_updated_at_ms > kUsageFreshnessMs;
  // One window whose reset time has come, even at exactly now_ms, makes the whole snapshot stale
  // however recent its update; windows without a reset time don't count.
  const bool reset = std::any_of(snapshot.usage.begin(), snapshot.usage.end(), [&](const auto& w) {
    return w.resets_at_ms && *w.resets_at_ms <= now_ms;
  });
  if (old || reset) snapshot.usage_availability = records::UsageAvailability::stale;
  return snapshot;
}

bool applies_to(const records::ProviderUsageWindow& window,
                const std::optional<std::string>& model) {
  if (std::holds_alternative<records::UsageScope::Account>(window.scope.value)) return true;
  const auto* models = std::get_if<records::UsageScope::Models>(&window.scope.value);
  // A scope that is neither account nor models limits nothing, and a model list limits nothing
  // when no model is given.
  if (models == nullptr || !model) return false;
  return std::find(models->models.begin(), models->models.end(), *model) != models->models.end();
}

}  // namespace pellix::providers

/*
 * Builds a fixed set of AI providers from a list of entries and answers lookups, snapshots, limits
 * and checks from it. Registration puts both sides of an entry into two tables under one id, or
 * into neither. Lookups copy a shared pointer out under that table's lock and call the provider
 * after the lock is released, so a slow provider does not block other lookups. The selection
 * checks combine these lookups with the core model rules, and shutdown walks the control side
 * alone.
 */
#include "inference/provider_registry.h"

#include <algorithm>
#include <utility>

#include "core/inference/inference_selection.h"
#include "core/inference/model_availability.h"
#include "core/models/executor_binding.h"
#include "core/models/known_model.h"
#include "core/providers/provider_snapshot_rules.h"
#include "inference/provider_failure.h"

namespace pellix::inference {

bool provider_backed(records::RuntimeBindingId binding) {
  return binding == records::RuntimeBindingId::codex ||
         binding == records::RuntimeBindingId::registered_text;
}

// The length is counted in bytes: 80 pass, 81 do not. The id also names the provider's state
// directory, so "." and ".." are refused, as they would point at the parent folders, while "a.b"
// is fine.
bool valid_provider_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxProviderIdBytes) return false;
  if (id == "." || id == ".." || id == models::kAppleProvider) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

// The first refused entry ends the loop, and the runtime is dropped together with the entries
// registered before it, so a caller never gets a partly filled registry.
std::expected<std::shared_ptr<InferenceRuntime>, engine::EngineError> InferenceRuntime::create(
    std::vector<ProviderEntry> entries) {
  std::shared_ptr<InferenceRuntime> runtime(new InferenceRuntime());
  for (auto& entry : entries) {
    if (auto registered = runtime->register_provider(std::move(entry)); !registered) {
      return std::unexpected(std::move(registered.error()));
    }
  }
  return runtime;
}

std::expected<void, engine::EngineError> InferenceRuntime::register_provider(ProviderEntry entry) {
  const auto refused = [] {
    return std::unexpected(
        engine::EngineError::InvalidInput{std::string(kInvalidProviderRegistrationText)});
  };
  // Both pointers are dereferenced below, so an entry with an empty side is refused first.
  if (!entry.generator || !entry.provider) return refused();
  std::lock_guard generators(generators_mutex_);
  std::lock_guard providers(providers_mutex_);
  // The generator's id becomes the key. The provider is asked for its id while both locks are
  // held, so neither call may come back into this registry.
  const std::string id = entry.generator->capabilities().generator_id;
  if (!valid_provider_id(id)) return refused();
  // Looking in one table is enough, because an id is added to both or to none.
  if (generators_.contains(id)) return refused();
  if (entry.provider->id() != id) return refused();
  generators_.emplace(id, std::move(entry.generator));
  providers_.emplace(id, std::move(entry.provider));
  return {};
}

std::expected<std::shared_ptr<InferenceProvider>, core::AnalysisError> InferenceRuntime::provider(
    std::string_view id) const {
  std::lock_guard lock(providers_mutex_);
  auto found = providers_.find(id);
  if (found == providers_.end()) return std::unexpected(unavailable(kProviderNotRegistered));
  return found->second;
}

std::expected<std::shared_ptr<GenerationProvider>, core::AnalysisError>
InferenceRuntime::generator(std::string_view id) const {
  std::lock_guard lock(generators_mutex_);
  // This table has no transparent hash, so the lookup needs a real string; the ordered table above
  // compares the view directly.
  auto found = generators_.find(std::string(id));
  if (found == generators_.end()) return std::unexpected(unavailable(kProviderNotRegistered));
  return found->second;
}

std::vector<std::shared_ptr<InferenceProvider>> InferenceRuntime::providers() const {
  std::lock_guard lock(providers_mutex_);
  std::vector<std::shared_ptr<InferenceProvider>> copies;
  copies.reserve(providers_.size());
  for (const auto& [id, provider] : providers_) copies.push_back(provider);
  return copies;
}

std::vector<records::ProviderSnapshot> InferenceRuntime::snapshots() const {
  std::vector<records::ProviderSnapshot> list{providers::local_snapshot()};
  // Each provider answers outside the registry's lock.
  for (const auto& provider : providers()) list.push_back(provider->snapshot());
  return list;
}

ProviderPolicy InferenceRuntime::policy(const records::InferenceSelection& selection) const {
  auto found = provider(selection.provider);
  if (!found) return ProviderPolicy{};
  return (*found)->policy();
}

std::uint32_t InferenceRuntime::input_characters(
    const records::InferenceSelection& selection) const {
  // The copy lives here because the budget call below gets only a pointer to it; null means no
  // generator is registered.
  std::optional<TextGenerationCapabilities> capabilities;
  if (auto found = generator(selection.provider)) capabilities = (*found)->capabilities();
  const auto budget = input_budget(selection, capabilities ? &*capabilities : nullptr);
  // Clamps instead of wrapping: a budget of 4294967296 gives 4294967295, not 0.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(budget, UINT32_MAX));
}

std::expected<void, engine::EngineError> InferenceRuntime::validate(
    const records::InferenceSelection& selection) const {
  if (auto valid = inference::validate(selection); !valid) {
    return std::unexpected(analysis_failure(std::move(valid.error())));
  }
  auto bound = models::declared_executor(selection, records::AIKind::summary);
  if (!bound) return std::unexpected(analysis_failure(std::move(bound.error())));
  if (provider_backed(bound->model.binding)) {
    if (auto found = generator(selection.provider); !found) {
      return std::unexpected(analysis_failure(std::move(found.error())));
    }
  }
  // Only a selection that needs no registered provider gets here without one, such as "apple"; the
  // checks above are then all there is.
  auto control = provider(selection.provider);
  if (!control) return {};
  if (auto checked = (*control)->validate_model(selection); !checked) {
    return std::unexpected(analysis_failure(std::move(checked.error())));
  }
  return {};
}

asio::awaitable<void> InferenceRuntime::shutdown() const {
  // The loop owns a copy of the list, so no lock is held across the wait and each provider stays
  // alive until it has ended. They are shut down one after another, so the waits add up.
  for (const auto& provider : providers()) {
    auto ended = provider->shutdown();
    co_await std::move(ended);
  }
}

}  // namespace pellix::inference

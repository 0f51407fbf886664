#pragma once

// The registry of the engine's AI providers. Each provider is held twice under its id: as its
// generation side and as its control side, both the same object. The on-device models ("apple")
// are never registered: they live in the UI layer and are reached through its callbacks.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/engine_error.h"
#include "core/errors/analysis_error.h"
#include "inference/generation_provider.h"
#include "inference/inference_provider.h"
#include "records/inference_records.h"

namespace pellix::inference {

inline constexpr std::string_view kInvalidProviderRegistrationText =
    "Invalid provider registration";
inline constexpr std::size_t kMaxProviderIdBytes = 80;

// One provider, both sides; the two pointers name the same object.
struct ProviderEntry {
  std::shared_ptr<GenerationProvider> generator;
  std::shared_ptr<InferenceProvider> provider;
};

// 1 to 80 bytes of "a"-"z", "0"-"9", "-", "." and "_"; not "." or ".." and not "apple".
bool valid_provider_id(std::string_view id);

// Whether a model of this binding runs on a registered provider (Codex or a text service) rather
// than on a built-in engine.
bool provider_backed(records::RuntimeBindingId binding);

// Each table has its own mutex, held for the lookup or the copy of references only, never while
// a provider works; registration takes the generators' lock before the providers'.
class InferenceRuntime {
 public:
  // Registers the providers in order. A provider that breaks a rule (its id, a second provider
  // of one id, two sides reporting different ids) is refused with InvalidInput "Invalid provider
  // registration" and the registry is not made.
  static std::expected<std::shared_ptr<InferenceRuntime>, engine::EngineError> create(
      std::vector<ProviderEntry> entries);

  // Unavailable "provider_not_registered" for an id not registered; ids compare byte for byte.
  std::expected<std::shared_ptr<InferenceProvider>, core::AnalysisError> provider(
      std::string_view id) const;
  std::expected<std::shared_ptr<GenerationProvider>, core::AnalysisError> generator(
      std::string_view id) const;
  // Every registered provider, in byte order of their ids.
  std::vector<std::shared_ptr<InferenceProvider>> providers() const;

  // The on-device provider's fixed snapshot, then each registered provider's, in id order.
  std::vector<records::ProviderSnapshot> snapshots() const;
  // The provider's policy; both flags false for an id not registered (so for "apple").
  ProviderPolicy policy(const records::InferenceSelection& selection) const;
  // Characters of input one request may carry: the built-in model row's, else the registered
  // generator's, else 24000.
  std::uint32_t input_characters(const records::InferenceSelection& selection) const;
  // The check of a selection saved in settings: the core rule, the catalogue binding for
  // summaries, a registered generator for provider-backed models, and the provider's own check.
  std::expected<void, engine::EngineError> validate(
      const records::InferenceSelection& selection) const;

  // Shuts every provider down and returns once each has ended its work.
  asio::awaitable<void> shutdown() const;

 private:
  InferenceRuntime() = default;
  std::expected<void, engine::EngineError> register_provider(ProviderEntry entry);

  mutable std::mutex generators_mutex_;
  std::unordered_map<std::string, std::shared_ptr<GenerationProvider>>
      generators_;  // guarded by generators_mutex_
  mutable std::mutex providers_mutex_;
  std::map<std::string, std::shared_ptr<InferenceProvider>, std::less<>>
      providers_;  // guarded by providers_mutex_
};

}  // namespace pellix::inference

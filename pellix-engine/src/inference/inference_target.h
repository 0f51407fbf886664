#pragma once

// A selection (provider, model, effort, speed) turned into a target the engine can use: the
// selection as the core normalises it and the catalogue description of its model, corrected by
// what the provider reports now and by the on-device services installed, with an availability
// state and reason. Nothing is kept: every call reads the registry and the services anew, so a
// provider that just signed in is seen by the next resolution.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "inference/native_providers.h"
#include "inference/provider_registry.h"
#include "records/analysis_enums.h"
#include "records/inference_records.h"
#include "records/model_records.h"

namespace pellix::inference {

inline constexpr std::string_view kAdapterNotRegistered = "adapter_not_registered";
inline constexpr std::string_view kProviderUnavailable = "provider_unavailable";

// Where resolution looks: the registry and the on-device services.
struct Providers {
  const InferenceRuntime& registry;
  const NativeProviders& natives;
};

struct ResolvedTarget {
  records::InferenceSelection selection;
  records::ModelRuntimeInfo model;
  // A provider-backed target: whether the provider's model list, as read to build it, was empty.
  bool provider_listed_none = false;
};

std::expected<ResolvedTarget, engine::EngineError> executor(
    const Providers& providers, const records::InferenceSelection& selection,
    records::AIKind kind);

// The reason the selection cannot be used now; none when it can, and none when it cannot even be
// resolved (the failure shows where the work runs).
std::optional<std::string> require_available(const Providers& providers,
                                             const records::InferenceSelection& selection,
                                             records::AIKind kind);

// What a queued job over the selection does now: it may run; it waits for setup with `reason`;
// or it stays queued, undecided, because its provider has not reported any model yet. Until
// then "declared_catalogue_missing" and "provider_model_unavailable" say nothing about the
// model (the provider's catalogue and list are still to come), and parking the job on them
// would strand it: neither is a setup error that lets it start again by itself.
struct QueuedJobReadiness {
  enum class Verdict { runs, awaits_setup, undecided };
  Verdict verdict = Verdict::runs;
  std::string reason;
};
QueuedJobReadiness queued_job_readiness(const Providers& providers,
                                        const records::InferenceSelection& selection,
                                        records::AIKind kind);

// The selection with its model's default effort filled in where it names none. Never fails.
records::InferenceSelection resolve_default_model(const InferenceRuntime& registry,
                                                  const records::InferenceSelection& selection);

// Whether a job waiting for its provider may be tried again: a rate-limited job once its retry
// time has come (never without one), a job awaiting setup once its provider reports "available"
// and its error is none or a setup error; any other state always.
bool wait_condition_met(const InferenceRuntime& registry, std::string_view provider_id,
                        records::AnalysisJobState state, std::optional<std::uint64_t> retry_at_ms,
                        const std::optional<std::string>& error, std::uint64_t now_ms);

// Every selectable target: the four on-device ones (recognition, transcription, translation,
// summary), then each model of each registered provider, resolved for summaries. The first
// resolution failure is the result.
std::expected<std::vector<records::InferenceTarget>, engine::EngineError> inference_targets(
    const Providers& providers);

}  // namespace pellix::inference

#pragma once

// The failures of AI providers, of the on-device callbacks and of the dispatch around them. Each
// is one core::AnalysisError; the engine carries it out of its operations as
// EngineError::Analysis, and its display text is what a job stores as its error. The codes below
// are compared by the engine and the UI layer, so each is written once, here.

#include <optional>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "core/errors/analysis_error.h"
#include "core/inference/model_availability.h"

namespace pellix::inference {

using core::AnalysisError;

// Unavailable: the registry, the dispatch and the on-device paths.
inline constexpr std::string_view kProviderNotRegistered = "provider_not_registered";
inline constexpr std::string_view kImageInputNotSupported = "image_input_not_supported";
inline constexpr std::string_view kAppleSummaryUnavailable = "apple_summary_unavailable";
inline constexpr std::string_view kProviderApiKeyRequired = "provider_api_key_required";
// Failed: provider control.
inline constexpr std::string_view kProviderUsesApiKey = "provider_uses_api_key";
inline constexpr std::string_view kProviderInvalidApiKey = "provider_invalid_api_key";
inline constexpr std::string_view kProviderBusy = "provider_busy";
inline constexpr std::string_view kProviderCredentialStoreMissing =
    "provider_credential_store_missing";
inline constexpr std::string_view kProviderCredentialStoreFailed =
    "provider_credential_store_failed";
inline constexpr std::string_view kProviderClosed = "provider_closed";
// Unavailable codes of the agents that mean "set the provider up first".
inline constexpr std::string_view kCodexRuntimeMissing = "codex_runtime_missing";
inline constexpr std::string_view kClaudeRuntimeMissing = "claude_runtime_missing";

inline AnalysisError unavailable(std::string_view code) {
  return AnalysisError::unavailable(std::string(code));
}

// As the engine's error, for operations that leave the engine.
inline engine::EngineError analysis_failure(AnalysisError error) {
  return engine::EngineError::Analysis{std::move(error)};
}

// Whether a stored job error says the provider needed setup (a sign-in, a runtime), so the job
// may run again once the provider reports itself available. Any other error keeps it waiting
// until the user retries it.
bool is_setup_error(std::string_view error_text);

}  // namespace pellix::inference
